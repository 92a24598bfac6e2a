#pragma once
#include <ctime>

// The byte device a native driver talks through: a serial port or an emulator.
class Device {
public:
    // 0 on success, -1 when the port could not be configured.
    virtual int open() = 0;
    virtual void close() = 0;
    // The number of bytes written, as the system reports it.
    virtual int write_serial(const unsigned char* bytes, int length) = 0;
    // Bytes read (> 0), 0, or a negative code; timeout in seconds.
    virtual int read_serial(unsigned char* buffer, unsigned int length, int timeout) = 0;
    // Drops input that arrived but was not read; nothing to do for an emulator.
    virtual void flush_input() {}
    virtual ~Device();

protected:
    // When the emulators log their n-th new dive (n from 1): every six hours from the first of
    // the month (0-11) of 2010 at 09:30, UTC.
    static std::tm addedDiveTime(int month, int n);
};
