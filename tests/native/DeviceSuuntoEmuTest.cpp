#include <gtest/gtest.h>

#include "ScriptedDevice.h"
#include "native/DeviceSuuntoEmu.h"

namespace {

TEST(DeviceSuuntoEmuTest, AnswersEachCommandFromItsCannedData) {
    struct Case {
        Bytes command;
        Bytes answer;
    };
    const Case cases[] = {
        {{0x05, 0x00, 0x24, 0x01, 0x20}, {0x05, 0x00, 0x24, 0x01, 0x0A, 0x2A}},
        {{0x05, 0x7F, 0x24, 0x09, 0x00}, {0x05, 0x00, 0x24, 0x01, 0x0A, 0x2A}},
        {{0x05, 0x00, 0x16, 0x02, 0x11}, {}},
        {{0x09, 0xA5, 0xAC}, {0x09, 0x00, 0x09}},
        {{0x42}, {}},
        {{0x08, 0xA5, 0xAD}, DeviceSuuntoEmu::first_dive_answer()},
    };
    for (const Case& c : cases) {
        DeviceSuuntoEmu emu;
        EXPECT_EQ(emu.open(), 0);
        EXPECT_EQ(emu.write_serial(c.command.data(), static_cast<int>(c.command.size())),
                  static_cast<int>(c.command.size()));
        Bytes got;
        unsigned char buffer[2];
        int n;
        while ((n = emu.read_serial(buffer, 2, 5)) > 0) {
            EXPECT_LE(n, 2);
            got.insert(got.end(), buffer, buffer + n);
        }
        EXPECT_EQ(n, -1);
        EXPECT_EQ(got, c.answer);
    }
}

TEST(DeviceSuuntoEmuTest, FirstDiveAnswerIsSevenPacketsAndTheEnd) {
    const Bytes& answer = DeviceSuuntoEmu::first_dive_answer();
    ASSERT_EQ(answer.size(), 244u);
    const Bytes& dive = DeviceSuuntoEmu::canned_dive();
    ASSERT_EQ(dive.size(), 220u);
    Bytes expected;
    for (size_t at = 0; at < 220; at += 32) {
        Bytes p = packet(0x08, Bytes(dive.begin() + at, dive.begin() + std::min<size_t>(at + 32, 220)));
        expected.insert(expected.end(), p.begin(), p.end());
    }
    expected.insert(expected.end(), {0x09, 0x00, 0x09});
    EXPECT_EQ(answer, expected);
}

}  // namespace
