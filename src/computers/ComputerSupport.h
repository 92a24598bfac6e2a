#pragma once
#include <string>
#include <vector>

// One supported dive computer model: what the user picks and how to reach it.
struct ComputerSupport {
    // The port value of models reached without a serial port.
    static constexpr const char* NO_PORT_NEEDED = "NO PORT NEEDED";

    std::string make;
    std::string model;
    std::string type;                // driver type key, e.g. "SUUNTO EMU"
    std::vector<std::string> ports;  // /dev entry names ("tty....") or NO_PORT_NEEDED
    // How the model is reached, in the library's transport bits (1 serial, 2 USB, 4 USB HID,
    // 8 IrDA, 16 Bluetooth serial, 32 Bluetooth LE).
    unsigned int transports = 1;

    ComputerSupport() = default;
    ComputerSupport(std::string make_, std::string model_, std::string type_,
                    std::vector<std::string> ports_);

    std::string label() const;
};

typedef std::vector<ComputerSupport> ComputerSupportList;
