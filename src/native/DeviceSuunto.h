#pragma once
#include <string>

#include "native/ComDevice.h"

// The Suunto interface cable: 2400 baud 8O1, one byte per read, RTS raised while sending.
class DeviceSuunto : public ComDevice {
public:
    explicit DeviceSuunto(const std::string& path);
    ~DeviceSuunto() override;

    // Opens the port and drops what the computer sent before we listened.
    int open() override;
    int write_serial(const unsigned char* bytes, int length) override;
    // Reads one byte whatever length is; -3 when nothing arrives within timeout s + 500 ms.
    int read_serial(unsigned char* buffer, unsigned int length, int timeout) override;

    // The line counts as quiet at open after this long without a byte.
    static constexpr int STALE_QUIET_MS = 2500;
};
