#pragma once
#include <string>

// A dive computer found on a transport other than a serial cable, for the diver to pick.
struct FoundDevice {
    std::string port;   // DevicePort text, e.g. "ble:D4:CA:6E:00:12:34"
    std::string label;  // what the diver sees, e.g. "Perdix 2 (D4:CA:6E:00:12:34)"
    // Found as a device of the chosen model's family that does not say it is that model; the
    // list puts these after the model's own.
    bool otherModel = false;
};
