#pragma once
#include <atomic>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/AutoUpload.h"

class ComputerFactory;

// Uploads the new dives of a computer the diver chose (see AutoUpload) by itself when its cable or
// the USB computer is plugged in: one background job with no window, once per connection. What
// needs the diver becomes a desktop notification; the tray tooltip says what it does.
class AutoUploadWatch {
public:
    AutoUploadWatch();
    ~AutoUploadWatch();
    AutoUploadWatch(const AutoUploadWatch&) = delete;
    AutoUploadWatch& operator=(const AutoUploadWatch&) = delete;

    // From the device watch's tick. True when a plugged-in device belongs to a computer
    // with automatic upload on: that connection is this watch's, and no window comes forward.
    // The choices are read again only when the settings changed, the devices only when the
    // device folders did: a tick with neither is a stat and a non-blocking read, no allocation.
    bool tick(ComputerFactory& factory);
    // How many times the choices were read or the devices looked at (a test hook).
    unsigned long looks() const { return m_looks; }
    // A job this watch started runs and is still its own.
    bool running() const { return m_running; }
    // The diver asked for the upload window while an automatic job runs: the job becomes theirs
    // and the progress dialog follows it (no second job, nothing read twice). True when there was
    // one to hand over.
    bool handOver();
    // For a watch of another transport (the Bluetooth scan): a chosen computer's device (its port
    // text, "ble:...") was seen. Starts its automatic job unless one runs, the diver's job is under
    // way, or this device was read since it was last gone; true when it started.
    bool deviceSeen(const std::string& type, const std::string& device);
    // The device is no longer seen: the next sighting is a new connection.
    void deviceGone(const std::string& device);

    // The Bluetooth scan reported a watched address advertising (upper case "AA:BB:...").
    void bluetoothSeen(const std::string& address);

    // What the tray tooltip says.
    std::string status() const { return m_status; }

    static const char* const checkLabel;
    static const char* const idleStatus;

private:
    struct Trigger {
        std::string device;  // what is plugged in: a port path or a USB device text
        std::string type;
    };
    static std::vector<Trigger> presentTriggers(ComputerFactory& factory, const std::vector<AutoUpload::Computer>& chosen);

    void start(const std::string& type, const std::string& port);
    void finish();
    // The job sent the dives: listed in the tray menu, the diver told.
    void finishSent(const std::string& name);
    void setStatus(const std::string& text);
    void restorePinPrompt();
    // Hands the Bluetooth scan the chosen Bluetooth computers when they changed.
    void followBluetooth(const std::vector<AutoUpload::Computer>& chosen);
    // Starts a sighting that had to wait for a job to end.
    void startWaitingBluetooth();

    // Devices (port paths or USB device texts) present and already read in this connection.
    std::set<std::string> m_handled;
    // The same for the devices another transport's watch reports.
    std::set<std::string> m_seenElsewhere;
    // What the Bluetooth scan watches: address -> (type key, device text).
    std::map<std::string, std::pair<std::string, std::string>> m_bluetooth;
    // Sightings reported while a job ran: the scan reports each appearance once, so they wait.
    std::set<std::string> m_bluetoothWaiting;
    // The computers with it on and their plugged-in devices as last read, with the change counts
    // they were read at.
    std::vector<AutoUpload::Computer> m_chosen;
    bool m_chosenRead = false;
    unsigned long m_choiceChanges = 0;
    std::vector<Trigger> m_present;
    bool m_presentRead = false;
    const ComputerFactory* m_presentFactory = nullptr;
    unsigned long m_deviceChanges = 0;
    unsigned long m_looks = 0;
    bool m_running = false;
    std::string m_type;
    std::string m_port;
    std::string m_status;
    // Set by the job's PIN prompt, which declines on the download's thread: no window pops up.
    std::shared_ptr<std::atomic<bool>> m_pinAsked;
};
