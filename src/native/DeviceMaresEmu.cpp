/*
 * Emulates the Mares memory as a text image of two upper-case hex characters per byte, built from
 * canned blocks or from given text. A write of a well-formed memory-read command queues an echo of
 * the command, then the requested characters and their checksum between angle brackets;
 * read_serial hands out that queue in order. add_dive changes the image the way a logged dive
 * would, so a later download sees one more dive. Bytes are read through image_char, which treats
 * anything outside the image as erased FF.
 */
#include "native/DeviceMaresEmu.h"

#include <algorithm>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "core/Encoding.h"
#include "core/Logger.h"

namespace {
#include "native/DeviceMaresEmuData.inc"

// Where the canned blocks sit in the memory, as byte addresses.
constexpr int SYSTEM_ADDRESS = 0x0000;
constexpr int HEADERS_ADDRESS = 0x0100;
constexpr int PROFILE_1_ADDRESS = 0x0B30;
constexpr int PROFILE_2_ADDRESS = 0x22A0;

// Numbers are in upper-case hex; any other character, lower case too, reads as 0.
int digit(unsigned char c) { return std::islower(c) ? 0 : std::max(hex_digit(c), 0); }
}  // namespace

DeviceMaresEmu::DeviceMaresEmu() : DeviceMaresEmu(canned_image()) {}

DeviceMaresEmu::DeviceMaresEmu(const std::string& image)
    : address(0), memory_image(image.substr(0, IMAGE_CHARS)) {
    // Pads with F so every byte address below MEMORY_SIZE is backed by two characters.
    memory_image.resize(IMAGE_CHARS, 'F');
}

DeviceMaresEmu::~DeviceMaresEmu() {}

std::string DeviceMaresEmu::canned_image() {
    std::string image(IMAGE_CHARS, 'F');
    // Each block goes at twice its byte address because the image holds two characters per byte;
    // the gaps stay FF.
    image.replace(2 * SYSTEM_ADDRESS, std::strlen(MARES_EMU_SYSTEM), MARES_EMU_SYSTEM);
    image.replace(2 * HEADERS_ADDRESS, std::strlen(MARES_EMU_HEADERS), MARES_EMU_HEADERS);
    image.replace(2 * PROFILE_1_ADDRESS, std::strlen(MARES_EMU_PROFILE_1), MARES_EMU_PROFILE_1);
    image.replace(2 * PROFILE_2_ADDRESS, std::strlen(MARES_EMU_PROFILE_2), MARES_EMU_PROFILE_2);
    return image;
}

char DeviceMaresEmu::image_char(long offset) const {
    // The memory ends with the image; anything past it reads as erased.
    if (offset < 0 || offset >= static_cast<long>(memory_image.size())) return 'F';
    return memory_image[static_cast<size_t>(offset)];
}

// Combines the high character, then the low one, so "3A" gives 3*16+10 = 58.
int DeviceMaresEmu::byte_at(int at) const {
    return digit(static_cast<unsigned char>(image_char(2L * at))) * 16 +
           digit(static_cast<unsigned char>(image_char(2L * at + 1)));
}

// Only the low 8 bits of value count, so 0x1C8 stores "C8"; the address must be below MEMORY_SIZE
// because the image is indexed directly.
void DeviceMaresEmu::set_byte(int at, int value) {
    char text[3];
    std::snprintf(text, sizeof text, "%02X", value & 0xFF);
    memory_image[2 * static_cast<size_t>(at)] = text[0];
    memory_image[2 * static_cast<size_t>(at) + 1] = text[1];
}

// Stored high byte first, so 0x1234 writes 12 at SERIAL_ADDRESS and 34 after it.
void DeviceMaresEmu::set_serial(unsigned serial) {
    set_byte(SERIAL_ADDRESS, static_cast<int>(serial >> 8));
    set_byte(SERIAL_ADDRESS + 1, static_cast<int>(serial));
}

std::string DeviceMaresEmu::add_dive() {
    // Every six hours from 2010-07-01 09:30 on, each dive a little different.
    ++added;
    const std::tm t = addedDiveTime(6, added);

    // Down at 12 m a minute, a bottom that drifts up, 3 minutes at 5 m, the surface.
    const int deepest = 150 + 20 * (added % 8);  // tenths of a metre
    std::vector<int> depths;
    for (int d = 40; d < deepest; d += 40) depths.push_back(d);
    for (int i = 0; i < 30 + added % 10; ++i) depths.push_back(deepest - i * 2);
    for (int d = depths.back() - 25; d > 50; d -= 25) depths.push_back(d);
    for (int i = 0; i < 9; ++i) depths.push_back(50);
    depths.push_back(28);
    depths.push_back(6);
    int maxDepth = 0;
    for (int d : depths) maxDepth = std::max(maxDepth, d);

    // The end pointer is stored big-endian; an erased or out-of-range value restarts writing at
    // RING_START.
    int pointer = byte_at(END_POINTER_ADDRESS) << 8 | byte_at(END_POINTER_ADDRESS + 1);
    if (pointer < RING_START || pointer >= RING_END) pointer = RING_START;
    // Each sample takes two bytes, low byte first, and wraps from RING_END back to RING_START, so
    // a long history overwrites the oldest samples.
    for (int d : depths) {
        set_byte(pointer, d & 0xFF);
        pointer = pointer + 1 >= RING_END ? RING_START : pointer + 1;
        set_byte(pointer, d >> 8);
        pointer = pointer + 1 >= RING_END ? RING_START : pointer + 1;
    }
    int index = byte_at(NEWEST_INDEX_ADDRESS);
    // An erased index (FF) or any value of 50 or more selects slot 0; otherwise the next slot is
    // used, wrapping from 49 to 0.
    index = index >= LOGBOOK_SLOTS ? 0 : (index + 1) % LOGBOOK_SLOTS;
    const int slot = LOGBOOK_ADDRESS + index * SLOT_SIZE;
    // The slot is zeroed first and then filled big-endian with year, month, day, hour, minute,
    // sample count and maximum depth, with fixed values at bytes 10 and 27–28.
    for (int i = 0; i < SLOT_SIZE; ++i) set_byte(slot + i, 0);
    set_byte(slot, (t.tm_year + 1900) >> 8);
    set_byte(slot + 1, t.tm_year + 1900);
    set_byte(slot + 2, t.tm_mon + 1);
    set_byte(slot + 3, t.tm_mday);
    set_byte(slot + 4, t.tm_hour);
    set_byte(slot + 5, t.tm_min);
    set_byte(slot + 6, static_cast<int>(depths.size()) >> 8);
    set_byte(slot + 7, static_cast<int>(depths.size()));
    set_byte(slot + 8, maxDepth >> 8);
    set_byte(slot + 9, maxDepth);
    set_byte(slot + 10, 23);
    set_byte(slot + 27, 200 >> 8);
    set_byte(slot + 28, 200 & 0xFF);
    // The pointer and index are stored only after the samples and slot are written, and the
    // pointer points just past the last sample.
    set_byte(END_POINTER_ADDRESS, pointer >> 8);
    set_byte(END_POINTER_ADDRESS + 1, pointer);
    set_byte(NEWEST_INDEX_ADDRESS, index);

    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d", t.tm_year + 1900, t.tm_mon + 1,
                  t.tm_mday, t.tm_hour, t.tm_min);
    return text;
}

int DeviceMaresEmu::open() { return 0; }

void DeviceMaresEmu::close() {}

int DeviceMaresEmu::write_serial(const unsigned char* bytes, int length) {
    // A memory read: "<51", address (low byte first) and count, the sum of those 8 characters,
    // ">". Anything else is not one.
    if (bytes == nullptr || length != 12 || bytes[0] != '<' || bytes[1] != '5' || bytes[2] != '1' ||
        bytes[11] != '>')
        return length;
    unsigned int commandSum = 0;
    for (int i = 1; i < 9; ++i) commandSum += bytes[i];
    // The checksum is two hex characters of the sum of characters 1–8, modulo 256; a mismatch is
    // ignored like any other non-read.
    if (digit(bytes[9]) * 16u + digit(bytes[10]) != commandSum % 256) return length;

    // The address characters come low byte first, so "<51" followed by "3412" reads at 0x1234.
    address = digit(bytes[5]) * 4096 + digit(bytes[6]) * 256 + digit(bytes[3]) * 16 +
              digit(bytes[4]);
    LOG_INFO("Reading memory at 0x%.1s%.1s%.1s%.1s : %d", reinterpret_cast<const char*>(bytes + 5),
             reinterpret_cast<const char*>(bytes + 6), reinterpret_cast<const char*>(bytes + 3),
             reinterpret_cast<const char*>(bytes + 4), address);
    // The count is in bytes, and the answer carries twice as many characters.
    const int chars = (digit(bytes[7]) * 16 + digit(bytes[8])) * 2;

    const long first = 2L * address;
    unsigned int sum = 0;
    // The answer's checksum is the sum of the data characters, modulo 256.
    for (int i = 0; i < chars; ++i) sum += static_cast<unsigned char>(image_char(first + i));
    char crc[3];
    std::snprintf(crc, sizeof(crc), "%02X", sum % 256);

    // The command itself is queued first, as its echo.
    answer_queue.insert(answer_queue.end(), bytes, bytes + length);
    answer_queue.push_back('<');
    for (int i = 0; i < chars; ++i) answer_queue.push_back(image_char(first + i));
    answer_queue.push_back(crc[0]);
    answer_queue.push_back(crc[1]);
    answer_queue.push_back('>');
    return length;
}

int DeviceMaresEmu::read_serial(unsigned char* buffer, unsigned int length, int /*timeout*/) {
    // An empty queue reads as -1; otherwise up to length queued characters are handed out in
    // order.
    if (answer_queue.empty()) return -1;
    unsigned int moved = 0;
    while (moved < length && !answer_queue.empty()) {
        buffer[moved++] = answer_queue.front();
        answer_queue.pop_front();
    }
    return static_cast<int>(moved);
}
