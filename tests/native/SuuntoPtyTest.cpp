/*
 * Runs the ComputerSuunto driver over the real serial port, against a computer that a
 * SerialSimulator serves on a pseudo-terminal. The computer is either the emulator or a
 * ScriptedDevice with answers set per command. downloadThrough builds the simulator and driver,
 * runs one download and gives back the thrown message, or an empty string after checking the final
 * state. SetUp sets the pause between commands to zero. The line-speed cases unset it and also
 * pass the Suunto pacing to the simulator. The parameterised suite feeds one broken answer to the
 * first command and expects the exact protocol message, thrown and logged at ERROR.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <chrono>
#include <thread>

#include "ScriptedDevice.h"
#include "core/Logger.h"
#include "native/ComputerSuunto.h"
#include "native/DeviceSuuntoEmu.h"
#include "native/SerialSimulator.h"

namespace {

class SuuntoPtyTest : public ::testing::Test {
protected:
    void SetUp() override {
        Logger::clear();
        Logger::binData.clear();
        Logger::setLogLevel("DEBUG");
        // What crosses the line is the point, not the computer's pace between commands; the
        // line-speed cases keep that pace.
        setenv("NERELIO_SUUNTO_COMMAND_PAUSE_MS", "0", 1);
    }
    void TearDown() override { unsetenv("NERELIO_SUUNTO_COMMAND_PAUSE_MS"); }
    // Runs a download through the real serial port against the simulator; returns the error.
    std::string downloadThrough(Device* computer, std::string& xml, LinePacing pacing = {}) {
        SerialSimulator simulator(computer, 20, pacing);
        std::string path = simulator.start();
        ComputerSuunto driver(path);
        try {
            driver.get_all_dives(xml);
        } catch (const NRException& e) {
            return e.what();
        }
        // Only reached when the download did not throw; a failing download returns before its
        // state is checked.
        EXPECT_EQ(driver.get_status().state, 2);
        return "";
    }
};

TEST_F(SuuntoPtyTest, FullDownloadMatchesTheEmulatedOne) {
    std::string expected;
    // The driver built on an empty path gives the reference XML that the download through the line
    // must match exactly.
    ComputerSuunto("").get_all_dives(expected);

    std::string xml;
    EXPECT_EQ(downloadThrough(new DeviceSuuntoEmu(), xml), "");
    EXPECT_EQ(xml, expected);
    EXPECT_TRUE(logHas("Sending command to Suunto :  08 A5 AD"));
    EXPECT_TRUE(logHas("Sending command to Suunto :  09 A5 AC"));
    EXPECT_TRUE(logHas("Found 5 dives"));
    // Every byte that crossed the line was recorded: the five dives' 597 bytes in 20 packets of
    // 3 bytes' framing each, and the end packet.
    size_t reads = 0;
    for (const BinaryData& b : Logger::binData) reads += b.name == "READ";
    // Each READ entry is one byte, as the Suunto port reads one per call: 597 + 20 × 3 + 3 = 660,
    // the 3 being the empty end packet of command, length and checksum.
    EXPECT_EQ(reads, 597u + 20u * 3u + 3u);
}

TEST_F(SuuntoPtyTest, SilentComputer) {
    std::string xml;
    // A ScriptedDevice with no answers stays silent, so the first read finds no start of packet
    // and the logged read data is empty.
    EXPECT_EQ(downloadThrough(new ScriptedDevice(), xml),
              "The dive computer does not answer. Check the cable and put the computer in "
              "transfer mode.");
    EXPECT_TRUE(logHas("Illegal start of packet. --- Read data : ", "ERROR"));
}

TEST_F(SuuntoPtyTest, DiveOfWholePacketsEndsOnSilence) {
    // 64 bytes: two full packets, then nothing until the next command.
    const Bytes dive = makeDive(Bytes(45, 0x01));
    ASSERT_EQ(dive.size(), 64u);
    auto* computer = new ScriptedDevice();
    computer->answer(0x08, diveAnswer(0x08, dive));
    computer->answer(0x09, packet(0x09, {}));
    std::string xml;
    EXPECT_EQ(downloadThrough(computer, xml), "");
    EXPECT_NE(xml.find("<DIVE><DATE>2010-07-31</DATE><TIME>14:34:00</TIME>"), std::string::npos);
    EXPECT_TRUE(logHas("Found 1 dives"));
}

TEST_F(SuuntoPtyTest, LineSpeedDownloadMatchesTheEmulatedOne) {
    std::string expected;
    ComputerSuunto("").get_all_dives(expected);
    std::string xml;
    // Unset after the reference download, so the driver's default pause between commands applies
    // on the line.
    unsetenv("NERELIO_SUUNTO_COMMAND_PAUSE_MS");
    EXPECT_EQ(downloadThrough(new DeviceSuuntoEmu(), xml, LinePacing::suunto()), "");
    EXPECT_EQ(xml, expected);
}

TEST_F(SuuntoPtyTest, CancelFromAnotherThreadWhileADiveArrives) {
    unsetenv("NERELIO_SUUNTO_COMMAND_PAUSE_MS");
    SerialSimulator simulator(new DeviceSuuntoEmu(), 20, LinePacing::suunto());
    ComputerSuunto driver(simulator.start());
    std::atomic<bool> finished{false};
    bool cancelled = false;
    std::string error;
    std::thread download([&] {
        std::string xml;
        try {
            driver.get_all_dives(xml);
        } catch (const DownloadCancelled&) {
            cancelled = true;
        } catch (const std::exception& e) {
            error = e.what();
        }
        finished = true;
    });
    // Once the first packets are in, the dive is still on its way at 2400 baud.
    while (!finished && driver.get_status().percent == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    driver.cancel();
    const bool runningAfterCancel = !finished;
    download.join();

    EXPECT_TRUE(runningAfterCancel);
    EXPECT_TRUE(cancelled) << error;
    const ComputerStatus s = driver.get_status();
    EXPECT_EQ(s.state, 2);
    EXPECT_GT(s.percent, 0);
    EXPECT_LT(s.percent, 100);
    // No dive is complete and only the first command was served, so the cancel stopped the
    // download inside the first answer.
    EXPECT_EQ(s.dives_read, 0);
    EXPECT_EQ(simulator.commands_served(), 1);
    EXPECT_TRUE(logHas("Download cancelled", "INFO"));
    EXPECT_TRUE(logHas("Closing handle", "INFO"));
}

// Each answer is broken in one way; the serial port reports missing bytes as -3.
struct Corruption {
    const char* name;
    Bytes answer;
    const char* message;
};

// Lets googletest show the case's name instead of a dump of the struct.
void PrintTo(const Corruption& c, std::ostream* out) { *out << c.name; }

class SuuntoPtyCorruptionTest : public SuuntoPtyTest,
                                public ::testing::WithParamInterface<Corruption> {};

TEST_P(SuuntoPtyCorruptionTest, GivesTheProtocolMessage) {
    auto* computer = new ScriptedDevice();
    computer->answer(0x08, GetParam().answer);
    std::string xml;
    EXPECT_EQ(downloadThrough(computer, xml), GetParam().message);
    EXPECT_TRUE(logHas(GetParam().message, "ERROR"));
}

INSTANTIATE_TEST_SUITE_P(
    Answers, SuuntoPtyCorruptionTest,
    ::testing::Values(
        Corruption{"BadChecksum", {0x08, 0x02, 0x10, 0x20, 0x00},
                   "CRC check failure. --- Read data :  08 02 10 20 00"},
        Corruption{"BadLength", {0x08, 0x30, 0x10}, "Illegal packet length. --- Read data :  08 30"},
        Corruption{"TruncatedPacket", {0x08, 0x05, 0x10, 0x20},
                   "Unexpected end of packet --- Read data :  08 05 10 20"},
        Corruption{"WrongCommand", {0x09, 0x00, 0x09}, "Illegal start of packet. --- Read data :  09"}),
    [](const ::testing::TestParamInfo<Corruption>& info) { return info.param.name; });

}  // namespace
