/*
 * Tests the emulated Mares device, which takes ASCII commands in angle brackets. It echoes each
 * command and then sends '<', the memory as two hex characters per byte, a two-character checksum
 * and '>'. The send helper writes a command and collects reads until one returns nothing, so each
 * test sees the whole reply at once. Memory outside the canned data, or past the end of the image,
 * reads as erased 'F' characters. Any command it does not answer leaves nothing to read.
 */
#include <gtest/gtest.h>

#include <string>

#include "LogLines.h"
#include "core/Logger.h"
#include "native/ComputerMares.h"
#include "native/DeviceMaresEmu.h"

namespace {

// Stops on the first read returning 0 or less, which the emulator does once its queue is empty.
std::string send(DeviceMaresEmu& emu, const std::string& command) {
    emu.write_serial(reinterpret_cast<const unsigned char*>(command.data()),
                     static_cast<int>(command.size()));
    std::string answer;
    unsigned char buf[600];
    int n;
    while ((n = emu.read_serial(buf, sizeof buf, 0)) > 0) answer.append(buf, buf + n);
    return answer;
}

// Sums the character codes modulo 256 as two uppercase hex digits; for example "11" gives
// 0x31+0x31 = 0x62, "62".
std::string checksum(const std::string& text) {
    unsigned sum = 0;
    for (unsigned char c : text) sum += c;
    char out[3];
    std::snprintf(out, sizeof out, "%02X", sum % 256);
    return out;
}

class DeviceMaresEmuTest : public ::testing::Test {
protected:
    void SetUp() override { Logger::clear(); }
};

TEST_F(DeviceMaresEmuTest, HeaderReadEchoesCommandAndFramesMemoryWithChecksum) {
    DeviceMaresEmu emu;
    const std::string command = "<510001348E>";
    const std::string answer = send(emu, command);
    // 12 echoed characters, '<', 52 bytes as 104 hex characters, 2 checksum characters and '>'
    // make 120.
    ASSERT_EQ(answer.size(), 12u + 1 + 104 + 2 + 1);
    EXPECT_EQ(answer.substr(0, 13), command + "<");
    const std::string data = answer.substr(13, 104);
    EXPECT_EQ(data.substr(0, 4), "07D6");
    EXPECT_EQ(answer.substr(117, 2), checksum(data));
    EXPECT_EQ(answer.back(), '>');
    EXPECT_TRUE(logged("Reading memory at 0x0100 : 256"));
}

TEST_F(DeviceMaresEmuTest, MemoryOutsideTheCannedBlocksReadsErased) {
    DeviceMaresEmu emu;
    // Below the headers, the gap after them, and past the end of the samples.
    for (int address : {0x0000, 0x0B28, 0x2A70, 0xAF00}) {
        SCOPED_TRACE(address);
        const std::string answer = send(emu, ComputerMares::read_command(address, 8));
        // Characters 13 onward are the data, after the 12-character echo and the '<'; 8 erased
        // bytes give 16 'F'.
        EXPECT_EQ(answer.substr(13, 16), std::string(16, 'F'));
    }
}

TEST_F(DeviceMaresEmuTest, ReadsReachingPastTheImageAnswerErasedMemory) {
    // 16 KB of memory: a read straddling its end, and one far past it.
    DeviceMaresEmu emu(std::string(DeviceMaresEmu::IMAGE_CHARS, '1'));
    // Of the 8 bytes asked for, 4 lie inside the image ('1' characters) and 4 past its end (erased
    // 'F').
    std::string answer = send(emu, ComputerMares::read_command(DeviceMaresEmu::MEMORY_SIZE - 4, 8));
    EXPECT_EQ(answer.substr(13, 16), "11111111FFFFFFFF");
    EXPECT_EQ(answer.substr(29, 2), checksum("11111111FFFFFFFF"));

    answer = send(emu, ComputerMares::read_command(0xFFFF, 255));
    ASSERT_EQ(answer.size(), 12u + 1 + 510 + 2 + 1);
    EXPECT_EQ(answer.substr(13, 510), std::string(510, 'F'));
}

TEST_F(DeviceMaresEmuTest, OtherCommandsAreAcceptedWithoutAnswer) {
    DeviceMaresEmu emu;
    for (const std::string command : {"<520001348F>", "<51", "", "hello world!"}) {
        SCOPED_TRACE(command);
        const int length = static_cast<int>(command.size());
        EXPECT_EQ(emu.write_serial(reinterpret_cast<const unsigned char*>(command.data()), length),
                  length);
        unsigned char byte;
        EXPECT_EQ(emu.read_serial(&byte, 1, 10), -1);
    }
}

// Doubling the address gives the index into the canned hex image, at two characters per byte. The
// third piece of 4 holds the last data character, the checksum and '>'.
TEST_F(DeviceMaresEmuTest, ReadsTakeTheQueueInPiecesThenReportEmpty) {
    DeviceMaresEmu emu;
    EXPECT_EQ(emu.open(), 0);
    const std::string command = ComputerMares::read_command(0x0B30, 4);
    emu.write_serial(reinterpret_cast<const unsigned char*>(command.data()), 12);
    // 12 echo + '<' + 8 data + 2 checksum + '>' = 24 characters.
    unsigned char buf[10];
    EXPECT_EQ(emu.read_serial(buf, 10, 0), 10);
    EXPECT_EQ(emu.read_serial(buf, 10, 0), 10);
    EXPECT_EQ(emu.read_serial(buf, 10, 0), 4);
    const std::string data = DeviceMaresEmu::canned_image().substr(2 * 0x0B30, 8);
    EXPECT_EQ(std::string(buf, buf + 4), data.substr(7) + checksum(data) + ">");
    EXPECT_EQ(emu.read_serial(buf, 10, 0), -1);
    emu.close();
}

}  // namespace
