#pragma once
#include <deque>
#include <string>

#include "native/Device.h"

// A Mares M2 answering memory reads from an image held in memory, so the Mares driver runs
// without a cable. Commands that are not memory reads are accepted and left unanswered.
class DeviceMaresEmu : public Device {
public:
    // The emulated memory: 45000 bytes as two hexadecimal characters each.
    static constexpr int IMAGE_CHARS = 90000;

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

    // The canned memory text, IMAGE_CHARS characters.
    static std::string canned_image();

private:
    void init_hex_value();
    // The memory character at a character offset; erased memory past the image.
    char image_char(long offset) const;

    int address;
    std::string memory_image;
    unsigned char hex_value[256];
    std::deque<unsigned char> answer_queue;
};
