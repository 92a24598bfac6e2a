#pragma once
#include <deque>
#include <vector>

#include "native/Device.h"

// An emulated Suunto Vyper holding one dive; answers the driver's commands from memory.
class DeviceSuuntoEmu : public Device {
public:
    DeviceSuuntoEmu();

    int open() override;
    void close() override;
    int write_serial(const unsigned char* bytes, int length) override;
    // Never waits: moves up to length queued bytes, or returns -1 when none are queued.
    int read_serial(unsigned char* buffer, unsigned int length, int timeout) override;

    // The canned dive's 220 bytes, in the order the computer sends them.
    static const std::vector<unsigned char>& canned_dive();
    // The answer to the first-dive command: the dive in packets, then an empty next-dive packet.
    static const std::vector<unsigned char>& first_dive_answer();

    std::deque<unsigned char> answer_queue;
};
