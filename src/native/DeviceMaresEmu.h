#pragma once
#include <deque>
#include <string>

#include "native/Device.h"

// An emulated Mares M2: 16 KB of memory laid out as the real computer's (serial number, the
// end-of-profile pointer and newest logbook slot, 50 logbook slots and the profile ring),
// answering every memory read as the real computer does. Commands that are not memory reads
// are accepted and left unanswered.
class DeviceMaresEmu : public Device {
public:
    static constexpr int MEMORY_SIZE = 0x4000;
    // The memory as text: two hexadecimal characters per byte.
    static constexpr int IMAGE_CHARS = 2 * MEMORY_SIZE;
    static constexpr int SERIAL_ADDRESS = 0x0008;
    static constexpr int END_POINTER_ADDRESS = 0x008A;
    static constexpr int NEWEST_INDEX_ADDRESS = 0x008C;
    static constexpr int LOGBOOK_ADDRESS = 0x0100;
    static constexpr int LOGBOOK_SLOTS = 50;
    static constexpr int SLOT_SIZE = 52;
    static constexpr int RING_START = 0x0B30;
    static constexpr int RING_END = MEMORY_SIZE;

    // The canned computer: 41 dives from 2006 to 2010.
    DeviceMaresEmu();
    // A computer with the given memory text (two characters per byte from address 0); a shorter
    // text leaves the rest of the memory erased (FF), a longer one is cut at IMAGE_CHARS.
    explicit DeviceMaresEmu(const std::string& image);
    ~DeviceMaresEmu() override;

    int open() override;
    void close() override;
    int write_serial(const unsigned char* bytes, int length) override;
    int read_serial(unsigned char* buffer, unsigned int length, int timeout) override;

    // Logs one more dive after the newest, as the computer does after a dive: the next logbook
    // slot and its samples at the end of the profile ring. Returns its date and time
    // ("YYYY-MM-DD HH:MM").
    std::string add_dive();
    // The serial number, as the computer keeps it.
    void set_serial(unsigned serial);

    // The canned memory text, IMAGE_CHARS characters.
    static std::string canned_image();
    const std::string& image() const { return memory_image; }

private:
    // The memory character at a character offset; erased memory past the image.
    char image_char(long offset) const;
    int byte_at(int address) const;
    void set_byte(int address, int value);

    int address;
    std::string memory_image;
    std::deque<unsigned char> answer_queue;
    int added = 0;
};
