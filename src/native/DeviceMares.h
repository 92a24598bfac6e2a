#pragma once
#include <string>

#include "native/ComDevice.h"

// The Mares cable: 9600 baud 8N1; reads what is there within 500 ms and raises otherwise.
class DeviceMares : public ComDevice {
public:
    explicit DeviceMares(const std::string& path);
    ~DeviceMares() override;

    int open() override;
    int write_serial(const unsigned char* bytes, int length) override;
    // Up to length bytes; the timeout argument is not used (the wait is always 500 ms).
    int read_serial(unsigned char* buffer, unsigned int length, int timeout) override;
};
