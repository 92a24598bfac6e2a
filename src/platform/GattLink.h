#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/GattChooser.h"
#include "platform/GlibHandles.h"

typedef struct _GDBusConnection GDBusConnection;

// A connected device's data link: writes go to the chosen characteristic, notifications are
// queued one packet each as their PropertiesChanged signals arrive (on the bus's own thread, so
// nothing waits on a main loop). The device vanishing (Connected false, its object or bluetoothd
// gone) ends every wait at once.
class GattLink {
public:
    // Overrun: more notifications came than may wait unread, and the link was given up.
    enum class Wait { Packet, Timeout, Lost, Cancelled, Overrun };

    // What may wait unread. A dive computer sends what it was asked for and the library reads
    // it as it comes, so a real backlog is a few kilobytes; these are far above that, and keep
    // a device (or anyone posing as bluetoothd) that floods the link from filling memory.
    static constexpr size_t maxQueuedPackets = 16384;
    static constexpr size_t maxQueuedBytes = size_t(4) << 20;

    // Listens for the device's signals from now on; the connection is shared.
    GattLink(GDBusConnection* connection, std::string devicePath, GattChoice choice);
    ~GattLink();
    GattLink(const GattLink&) = delete;
    GattLink& operator=(const GattLink&) = delete;

    // Subscribes to the notify characteristic (notify, else indicate), with the credit
    // handshake when the service uses credits. Three attempts; throws BluezError.
    void startNotify(int attemptMs = 12000);

    // The next packet, waiting up to timeoutMs (negative: no limit, 0: only what is queued).
    Wait next(std::vector<uint8_t>& packet, int timeoutMs, const std::function<bool()>& cancelled);
    // Waits like next() without taking the packet.
    Wait waitReady(int timeoutMs, const std::function<bool()>& cancelled);
    size_t queuedBytes() const;
    void purge();

    // One GATT write of the whole buffer. Throws BluezError (Lost once the device is gone).
    void write(const uint8_t* data, size_t size);
    // Reads a characteristic of the chosen service by UUID. Throws BluezError: NotFound when
    // the service has no such characteristic.
    std::vector<uint8_t> read(const std::string& uuid);

    bool lost() const;
    // Stops notifications and disconnects; safe to call twice.
    void close();

    const GattChoice& choice() const { return m_choice; }
    const std::string& devicePath() const { return m_devicePath; }

    struct State;

private:
    void writeTo(const std::string& path, const std::vector<uint8_t>& data, bool command);
    void grantCredits();

    GObjectPtr<GDBusConnection> m_connection;
    std::string m_devicePath;
    GattChoice m_choice;
    std::shared_ptr<State> m_state;
    unsigned m_filter = 0;
    std::vector<std::string> m_matches;
    bool m_notifying = false;
    bool m_closed = false;
    int m_credits = 0;
};
