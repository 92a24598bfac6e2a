#pragma once
#include <string>
#include <vector>

// The dive computers that plug in as USB devices of their own (not through a serial cable), known
// by their vendor and product ids.
class UsbDiveComputers {
public:
    struct Known {
        unsigned int vid, pid;
        bool hid;           // reached over USB HID rather than plain USB
        const char* model;  // what the diver calls it
    };
    static const std::vector<Known>& known();

    // The known dive computers plugged in now, as DevicePort texts ("usbhid:1493:0030"), read
    // from sysfs (the setting SYS_DIR) so no permission on the device is needed.
    static std::vector<std::string> plugged();
};
