// The Mares driver through the real serial class, against the emulated computer served on a
// pseudo-terminal. Runs with the modem-line preload of the test tree.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "LogLines.h"
#include "core/Logger.h"
#include "native/ComputerMares.h"
#include "native/DeviceMaresEmu.h"
#include "native/SerialSimulator.h"

namespace {

// Passes the emulator's answers through a function that may damage them.
class DamagingDevice : public Device {
public:
    explicit DamagingDevice(std::function<std::string(const std::string&)> damage_)
        : damage(std::move(damage_)) {}
    int open() override { return 0; }
    void close() override {}
    int write_serial(const unsigned char* bytes, int length) override {
        emu.write_serial(bytes, length);
        std::string answer;
        unsigned char buf[512];
        int n;
        while ((n = emu.read_serial(buf, sizeof buf, 0)) > 0) answer.append(buf, buf + n);
        queue += damage(answer);
        return length;
    }
    int read_serial(unsigned char* buffer, unsigned int length, int) override {
        if (queue.empty()) return -1;
        const size_t n = std::min<size_t>(length, queue.size());
        queue.copy(reinterpret_cast<char*>(buffer), n);
        queue.erase(0, n);
        return static_cast<int>(n);
    }

private:
    DeviceMaresEmu emu;
    std::function<std::string(const std::string&)> damage;
    std::string queue;
};

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

class MaresPtyTest : public ::testing::Test {
protected:
    void SetUp() override { Logger::clear(); }
    void TearDown() override { Logger::clear(); }

    // Serves the device on a fresh pseudo-terminal and returns its path.
    std::string serve(Device* device) {
        simulator = std::make_unique<SerialSimulator>(device);
        return simulator->start();
    }
    std::unique_ptr<SerialSimulator> simulator;
};

TEST_F(MaresPtyTest, FullDownloadMatchesTheEmulatedComputer) {
    std::string direct;
    {
        ComputerMares emulated("");
        emulated.get_all_dives(direct);
    }
    ComputerMares mares(serve(new DeviceMaresEmu()));
    std::string xml;
    ASSERT_EQ(mares.get_all_dives(xml), 0);
    EXPECT_EQ(xml, direct);
    EXPECT_EQ(mares.get_status().dives_total, 41);
    EXPECT_EQ(mares.get_status().state, 2);
    EXPECT_EQ(loggedCount("Read attempt #1"), 0);
    EXPECT_EQ(loggedCount("CRC Error"), 0);
}

TEST_F(MaresPtyTest, SilentComputerIsRetriedFiveTimesThenTimesOut) {
    // Accepts every command and answers none.
    ComputerMares mares(serve(new DamagingDevice([](const std::string&) { return ""; })));
    Logger::clear();
    unsigned char header[104];
    const auto start = std::chrono::steady_clock::now();
    try {
        mares.read(0x0100, header, 52);
        FAIL() << "a silent computer must end the read";
    } catch (const NRException& e) {
        EXPECT_STREQ(e.what(), "Timeout while reading Mares device");
    }
    // Each attempt: the 300 ms after sending and the 500 ms wait for an answer.
    EXPECT_GE(secondsSince(start), 5 * 0.8);
    EXPECT_EQ(loggedCount("Error while reading"), 5);
    EXPECT_EQ(loggedCount("Timeout while reading Mares device"), 5 + 4);  // 4 more: reopen drains
    EXPECT_EQ(loggedCount("Closing handle"), 4);
    EXPECT_EQ(simulator->commands_served(), 5);
}

TEST_F(MaresPtyTest, DamagedAnswersFailTheirRead) {
    struct Case {
        const char* name;
        std::function<std::string(const std::string&)> damage;
        int expected;  // the read's result; 1 for "raises after five attempts"
        const char* log;
    };
    const Case cases[] = {
        {"wrong checksum",
         [](const std::string& a) {
             std::string d = a;
             d[d.size() - 2] = d[d.size() - 2] == '0' ? '1' : '0';
             return d;
         },
         -4, "CRC Error -- "},
        {"damaged data character",
         [](const std::string& a) {
             std::string d = a;
             d[20] = d[20] == '0' ? '1' : '0';
             return d;
         },
         -4, "CRC Error -- "},
        {"longer than asked",
         [](const std::string& a) { return a.substr(0, 13) + "00" + a.substr(13); }, -4,
         "CRC Error -- "},
        {"cut after the data", [](const std::string& a) { return a.substr(0, a.size() - 3); }, 1,
         "Timeout while reading Mares device"},
        {"echo only", [](const std::string& a) { return a.substr(0, 12); }, 1,
         "Timeout while reading Mares device"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ComputerMares mares(serve(new DamagingDevice(c.damage)));
        Logger::clear();
        unsigned char header[104];
        if (c.expected == 1) {
            EXPECT_THROW(mares.read(0x0100, header, 52), NRException);
            EXPECT_EQ(simulator->commands_served(), 5);
        } else {
            EXPECT_EQ(mares.read(0x0100, header, 52), c.expected);
            EXPECT_EQ(simulator->commands_served(), 1);
        }
        EXPECT_GE(loggedCount(c.log), 1);
        simulator.reset();
    }
}

}  // namespace
