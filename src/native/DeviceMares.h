#pragma once
#include <string>

#include "native/ComDevice.h"

// The Mares cable: 9600 baud 8N1.
class DeviceMares : public ComDevice {
public:
    explicit DeviceMares(const std::string& path);
    ~DeviceMares() override;

    // Opens the port and drops what the computer sent before we listened.
    int open() override;
    int write_serial(const unsigned char* bytes, int length) override;
    // Reads until length bytes came or READ_DEADLINE_MS passed (the timeout argument is not
    // used); returns what came, and raises when nothing did.
    int read_serial(unsigned char* buffer, unsigned int length, int timeout) override;
    void flush_input() override;

    static constexpr int READ_DEADLINE_MS = 1000;
    // The line counts as quiet at open after this long without a byte.
    static constexpr int STALE_QUIET_MS = 500;
};
