#include "native/DeviceMaresEmu.h"

#include <cstdio>
#include <cstring>

#include "core/Logger.h"

namespace {
#include "native/DeviceMaresEmuData.inc"

// Where the canned blocks sit in the memory, as byte addresses.
constexpr int HEADERS_ADDRESS = 0x0100;
constexpr int PROFILE_1_ADDRESS = 0x0B30;
constexpr int PROFILE_2_ADDRESS = 0x22A0;
}  // namespace

DeviceMaresEmu::DeviceMaresEmu() : DeviceMaresEmu(canned_image()) {}

DeviceMaresEmu::DeviceMaresEmu(const std::string& image)
    : address(0), memory_image(image.substr(0, IMAGE_CHARS)) {
    memory_image.resize(IMAGE_CHARS, 'F');
    init_hex_value();
}

DeviceMaresEmu::~DeviceMaresEmu() {}

std::string DeviceMaresEmu::canned_image() {
    std::string image(IMAGE_CHARS, 'F');
    image.replace(2 * HEADERS_ADDRESS, std::strlen(MARES_EMU_HEADERS), MARES_EMU_HEADERS);
    image.replace(2 * PROFILE_1_ADDRESS, std::strlen(MARES_EMU_PROFILE_1), MARES_EMU_PROFILE_1);
    image.replace(2 * PROFILE_2_ADDRESS, std::strlen(MARES_EMU_PROFILE_2), MARES_EMU_PROFILE_2);
    return image;
}

void DeviceMaresEmu::init_hex_value() {
    std::memset(hex_value, 0, sizeof(hex_value));
    for (int c = '0'; c <= '9'; ++c) hex_value[c] = static_cast<unsigned char>(c - '0');
    for (int c = 'A'; c <= 'F'; ++c) hex_value[c] = static_cast<unsigned char>(c - 'A' + 10);
}

char DeviceMaresEmu::image_char(long offset) const {
    // The memory ends with the image; anything past it reads as erased.
    if (offset < 0 || offset >= static_cast<long>(memory_image.size())) return 'F';
    return memory_image[static_cast<size_t>(offset)];
}

int DeviceMaresEmu::open() { return 0; }

void DeviceMaresEmu::close() {}

int DeviceMaresEmu::write_serial(const unsigned char* bytes, int length) {
    // A memory read carries "51", the address and the count in its first nine characters;
    // anything shorter is not one.
    if (bytes == nullptr || length < 9 || bytes[1] != '5' || bytes[2] != '1') return length;

    address = hex_value[bytes[5]] * 4096 + hex_value[bytes[6]] * 256 + hex_value[bytes[3]] * 16 +
              hex_value[bytes[4]];
    LOG_INFO("Reading memory at 0x%.1s%.1s%.1s%.1s : %d", reinterpret_cast<const char*>(bytes + 5),
             reinterpret_cast<const char*>(bytes + 6), reinterpret_cast<const char*>(bytes + 3),
             reinterpret_cast<const char*>(bytes + 4), address);
    const int chars = (hex_value[bytes[7]] * 16 + hex_value[bytes[8]]) * 2;

    const long first = 2L * address;
    unsigned int sum = 0;
    for (int i = 0; i < chars; ++i) sum += static_cast<unsigned char>(image_char(first + i));
    char crc[3];
    std::snprintf(crc, sizeof(crc), "%02X", sum % 256);

    answer_queue.insert(answer_queue.end(), bytes, bytes + length);
    answer_queue.push_back('<');
    for (int i = 0; i < chars; ++i) answer_queue.push_back(image_char(first + i));
    answer_queue.push_back(crc[0]);
    answer_queue.push_back(crc[1]);
    answer_queue.push_back('>');
    return length;
}

int DeviceMaresEmu::read_serial(unsigned char* buffer, unsigned int length, int /*timeout*/) {
    if (answer_queue.empty()) return -1;
    unsigned int moved = 0;
    while (moved < length && !answer_queue.empty()) {
        buffer[moved++] = answer_queue.front();
        answer_queue.pop_front();
    }
    return static_cast<int>(moved);
}
