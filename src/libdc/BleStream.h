#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "computers/Computer.h"
#include "libdc/LibdcTypes.h"

class BluezClient;
class GattLink;

// A Bluetooth LE dive computer as a library stream (dc_custom_open with the BLE transport):
// each read returns one notification, each write is one GATT write, and the BLE requests
// (name, PIN, access code, characteristic read) are answered here.
class BleStream {
public:
    struct Options {
        std::string address;  // "AA:BB:CC:DD:EE:FF"
        std::string product;  // for messages
        Computer::DeviceSecrets secrets;
        std::function<bool()> cancelled;
        int scanMs = 10000;  // how long to look for a device BlueZ does not know yet
        int connectAttemptMs = 12000;
    };

    // Finds the device, connects, picks the data characteristics and subscribes. Throws
    // NRException with the diver's message.
    static std::unique_ptr<BleStream> connect(const Options& options);

    BleStream(std::unique_ptr<BluezClient> client, std::unique_ptr<GattLink> link,
              std::string name, Options options);
    ~BleStream();

    // The callback table; userdata is the BleStream. Its close deletes the stream.
    static const dc_custom_cbs_t callbacks;

    dc_status_t setTimeout(int ms);
    dc_status_t poll(int ms);
    dc_status_t read(void* data, size_t size, size_t* actual);
    dc_status_t write(const void* data, size_t size, size_t* actual);
    dc_status_t ioctl(unsigned int request, void* data, size_t size);
    dc_status_t purge(dc_direction_t direction);
    dc_status_t available(size_t* value);
    dc_status_t sleep(unsigned int ms);
    void close();

    const std::string& name() const { return m_name; }
    // Whether the device went away while in use (reads then fail with NODEVICE).
    bool lost() const;
    // The secret store's key for the device's access code.
    static std::string accessCodeKey(const std::string& address);

private:
    // Picks the data characteristics of a connected device and subscribes.
    static std::unique_ptr<GattLink> openLink(BluezClient& client, const std::string& devicePath,
                                              const std::string& product);
    dc_status_t waitStatus(int wait) const;

    std::unique_ptr<BluezClient> m_client;
    std::unique_ptr<GattLink> m_link;
    std::string m_name;
    Options m_options;
    int m_timeout = 12000;  // until the protocol sets its own
    std::vector<uint8_t> m_rest;  // the unread tail of a notification larger than a read
};
