#pragma once
#include <deque>
#include <string>
#include <vector>

#include "native/Device.h"

// An emulated Suunto Vyper: 8 KB of memory laid out as the real computer's (model, firmware and
// serial number, the end-of-profile pointer and the profile ring), answering the memory reads
// and writes and the dive-by-dive commands as the real computer does.
class DeviceSuuntoEmu : public Device {
public:
    static constexpr int MEMORY_SIZE = 0x2000;
    static constexpr int MODEL_ADDRESS = 0x0024;
    static constexpr int SERIAL_ADDRESS = 0x0026;
    static constexpr int END_POINTER_ADDRESS = 0x0051;
    static constexpr int RING_START = 0x0071;
    static constexpr int RING_SIZE = MEMORY_SIZE - RING_START;
    static constexpr unsigned DEFAULT_SERIAL = 1234405;

    // The canned computer with its five dives, the 2010-07-31 dive the newest. serial is the
    // decimal serial number (each pair of digits one byte, as the computer keeps it).
    explicit DeviceSuuntoEmu(unsigned serial = DEFAULT_SERIAL);

    int open() override;
    void close() override;
    int write_serial(const unsigned char* bytes, int length) override;
    // Never waits: moves up to length queued bytes, or returns -1 when none are queued.
    int read_serial(unsigned char* buffer, unsigned int length, int timeout) override;

    // Logs one more dive after the newest, as the computer does after a dive; returns its date
    // and time ("YYYY-MM-DD HH:MM").
    std::string add_dive();
    // Logs a dive given in its stored order (header first); older dives may be overwritten.
    void log_dive(const std::vector<unsigned char>& record);

    const std::vector<unsigned char>& memory() const { return mem; }

    // The canned 2010-07-31 dive's 220 bytes, in the order the computer sends them.
    static const std::vector<unsigned char>& canned_dive();

private:
    int end_pointer() const;
    void answer_dive(unsigned char command);
    void queue_packet(unsigned char command, const unsigned char* data, int length);

    std::vector<unsigned char> mem;
    std::deque<unsigned char> answer_queue;
    // The dive-by-dive walk: the next byte to send (going down the ring), the bytes sent so far.
    int walk = -1;
    int walked = 0;
    bool walk_ended = false;
    bool write_enabled = false;
    int added = 0;
};
