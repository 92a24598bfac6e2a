#include <gtest/gtest.h>

#include "ScriptedDevice.h"
#include "native/DeviceSuuntoEmu.h"

namespace {

Bytes talk(DeviceSuuntoEmu& emu, const Bytes& command) {
    EXPECT_EQ(emu.write_serial(command.data(), static_cast<int>(command.size())),
              static_cast<int>(command.size()));
    Bytes got;
    unsigned char buffer[7];
    int n;
    while ((n = emu.read_serial(buffer, sizeof buffer, 5)) > 0) got.insert(got.end(), buffer, buffer + n);
    EXPECT_EQ(n, -1);
    return got;
}

Bytes readCommand(int address, int count) {
    Bytes c{0x05, static_cast<unsigned char>(address >> 8), static_cast<unsigned char>(address),
            static_cast<unsigned char>(count)};
    c.push_back(c[0] ^ c[1] ^ c[2] ^ c[3]);
    return c;
}

// Joins the payloads of a dive answer; false at the zero-length packet that ends the ring.
bool payload(const Bytes& answer, unsigned char command, Bytes& dive, size_t* packets = nullptr) {
    dive.clear();
    size_t at = 0, count = 0;
    bool end = false;
    while (at < answer.size()) {
        EXPECT_EQ(answer[at], command);
        const unsigned char length = answer[at + 1];
        EXPECT_LE(length, 32);
        unsigned char crc = command ^ length;
        for (size_t i = 0; i < length; ++i) crc ^= answer[at + 2 + i];
        EXPECT_EQ(answer[at + 2 + length], crc);
        if (length == 0) end = true;
        dive.insert(dive.end(), answer.begin() + static_cast<long>(at) + 2,
                    answer.begin() + static_cast<long>(at) + 2 + length);
        at += 3 + length;
        ++count;
    }
    if (packets) *packets = count;
    return !end;
}

// The dives, newest first, each in the order the computer sends it.
std::vector<Bytes> walk(DeviceSuuntoEmu& emu) {
    std::vector<Bytes> dives;
    Bytes dive;
    for (Bytes command = {0x08, 0xA5, 0xAD}; payload(talk(emu, command), command[0], dive);
         command = {0x09, 0xA5, 0xAC}) {
        dives.push_back(dive);
        if (dives.size() > 200) break;
    }
    return dives;
}

// Year, month, day, hour, minute of a dive sent last byte first.
std::string dateOf(const Bytes& dive) {
    const size_t L = dive.size() - 1;
    char text[32];
    std::snprintf(text, sizeof text, "%02d-%02d-%02d %02d:%02d", dive[L - 9], dive[L - 10],
                  dive[L - 11], dive[L - 12], dive[L - 13]);
    return text;
}

TEST(DeviceSuuntoEmuTest, MemoryReadsAnswerWithinTheMemoryOnly) {
    struct Case {
        const char* name;
        Bytes command;
        Bytes data;  // empty: no answer
    };
    const Case cases[] = {
        {"model byte", readCommand(0x0024, 1), {0x0A}},
        {"identity as the library reads it", readCommand(0x0016, 20),
         {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x0A, 15, 0x01, 0x17, 0x2C, 0x05}},
        // Five dives of 597 bytes in all from the ring's start: the pointer addresses the
        // end-of-profile marker after the newest.
        {"end-of-profile pointer", readCommand(0x0051, 2), {0x02, 0xC6}},
        {"last bytes of the memory", readCommand(0x1FFE, 2), {0x82, 0x82}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DeviceSuuntoEmu emu;
        Bytes expected(c.command.begin(), c.command.begin() + 4);
        expected.insert(expected.end(), c.data.begin(), c.data.end());
        unsigned char crc = 0;
        for (unsigned char b : expected) crc ^= b;
        expected.push_back(crc);
        EXPECT_EQ(talk(emu, c.command), expected);
    }
    const Bytes unanswered[] = {
        readCommand(0x1FFF, 2),                      // past the memory
        readCommand(0x0000, 33),                     // longer than a packet
        {0x05, 0x00, 0x24, 0x01, 0x21},              // bad checksum
        {0x05, 0x00, 0x24},                          // cut short
        {0x42},                                      // unknown command
        {0x08, 0xA5, 0xAC},                          // dive command with a bad checksum
    };
    for (const Bytes& command : unanswered) {
        DeviceSuuntoEmu emu;
        EXPECT_TRUE(talk(emu, command).empty());
    }
}

TEST(DeviceSuuntoEmuTest, DivesComeNewestFirstEachLastByteFirstThenTheEndOfTheRing) {
    DeviceSuuntoEmu emu;
    const std::vector<Bytes> dives = walk(emu);
    ASSERT_EQ(dives.size(), 5u);
    size_t bytes = 0;
    for (const Bytes& d : dives) bytes += d.size();
    EXPECT_EQ(bytes, 597u);
    EXPECT_EQ(dives[0], DeviceSuuntoEmu::canned_dive());
    const char* dates[] = {"10-07-31 14:34", "10-07-30 15:30", "10-07-30 10:05", "10-07-29 14:15",
                           "10-07-29 09:40"};
    for (size_t i = 0; i < dives.size(); ++i) {
        EXPECT_EQ(dateOf(dives[i]), dates[i]);
        // Stored header first, sent last byte first: the end marker is 5 bytes into the answer.
        EXPECT_EQ(dives[i][4], 0x80);
    }
    // A dive of whole packets ends on a full packet, with no short one after it.
    size_t packets = 0;
    Bytes dive;
    DeviceSuuntoEmu again;
    talk(again, {0x08, 0xA5, 0xAD});
    payload(talk(again, {0x09, 0xA5, 0xAC}), 0x09, dive, &packets);
    EXPECT_EQ(dive.size(), 64u);
    EXPECT_EQ(packets, 2u);
    // After the end the walk stays at the end; a first-dive command starts it again.
    EXPECT_EQ(talk(emu, {0x09, 0xA5, 0xAC}), (Bytes{0x09, 0x00, 0x09}));
    EXPECT_EQ(walk(emu).size(), 5u);
}

TEST(DeviceSuuntoEmuTest, AddedDiveIsTheNewestAndMovesTheEndPointer) {
    DeviceSuuntoEmu emu;
    EXPECT_EQ(emu.add_dive(), "2010-08-01 09:30");
    EXPECT_EQ(emu.add_dive(), "2010-08-01 15:30");
    const std::vector<Bytes> dives = walk(emu);
    ASSERT_EQ(dives.size(), 7u);
    EXPECT_EQ(dateOf(dives[0]), "10-08-01 15:30");
    EXPECT_EQ(dateOf(dives[1]), "10-08-01 09:30");
    EXPECT_EQ(dives[2], DeviceSuuntoEmu::canned_dive());
    const int pointer = emu.memory()[0x51] << 8 | emu.memory()[0x52];
    EXPECT_EQ(emu.memory()[pointer], 0x82);
    EXPECT_EQ(pointer, 0x02C6 + static_cast<int>(dives[0].size() + dives[1].size()));
}

TEST(DeviceSuuntoEmuTest, WrappedRingDropsThePartlyOverwrittenDive) {
    DeviceSuuntoEmu emu;
    for (int i = 0; i < 150; ++i) emu.add_dive();
    // Every dive the walk gives is whole; the bytes of the oldest, cut by the newest, come
    // before the end packet and the sum stays within the ring.
    Bytes dive;
    size_t total = 0, whole = 0;
    bool ended = false;
    for (Bytes command = {0x08, 0xA5, 0xAD}; !ended; command = {0x09, 0xA5, 0xAC}) {
        ended = !payload(talk(emu, command), command[0], dive);
        total += dive.size();
        if (!ended) {
            ++whole;
            EXPECT_EQ(dive[4], 0x80);
        }
        ASSERT_LT(whole, 200u);
    }
    EXPECT_GT(dive.size(), 0u);  // the partial dive
    EXPECT_LE(total, static_cast<size_t>(DeviceSuuntoEmu::RING_SIZE));
    EXPECT_GT(whole, 30u);
}

TEST(DeviceSuuntoEmuTest, MemoryWriteNeedsItsPreambleAndReadsBack) {
    DeviceSuuntoEmu emu;
    Bytes write{0x06, 0x00, 0x30, 0x02, 0xAB, 0xCD};
    write.push_back(write[0] ^ write[1] ^ write[2] ^ write[3] ^ write[4] ^ write[5]);
    EXPECT_TRUE(talk(emu, write).empty());
    EXPECT_EQ(talk(emu, {0x07, 0xA5, 0xA2}), (Bytes{0x07, 0xA5, 0xA2}));
    EXPECT_EQ(talk(emu, write), (Bytes{0x06, 0x00, 0x30, 0x02, 0x06 ^ 0x30 ^ 0x02}));
    EXPECT_EQ(talk(emu, readCommand(0x0030, 2)),
              (Bytes{0x05, 0x00, 0x30, 0x02, 0xAB, 0xCD, 0x05 ^ 0x30 ^ 0x02 ^ 0xAB ^ 0xCD}));
}

}  // namespace
