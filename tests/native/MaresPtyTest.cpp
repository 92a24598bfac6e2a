// The Mares driver through the real serial class, against the emulated computer served on a
// pseudo-terminal. Runs with the modem-line preload of the test tree.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>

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
    void SetUp() override {
        Logger::clear();
        // The answers are the point, not the pause after each command; the cases about time keep it.
        setenv("NERELIO_MARES_WRITE_PAUSE_MS", "0", 1);
    }
    void TearDown() override {
        Logger::clear();
        unsetenv("NERELIO_MARES_WRITE_PAUSE_MS");
    }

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
    unsetenv("NERELIO_MARES_WRITE_PAUSE_MS");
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
    // Only the reads time out: the stale-input discard of each reopening waits quietly.
    EXPECT_EQ(loggedCount("Timeout while reading Mares device"), 5);
    EXPECT_EQ(loggedCount("Closing handle"), 4);
    EXPECT_EQ(simulator->commands_served(), 5);
}

TEST_F(MaresPtyTest, AnswersDamagedEveryTimeFailTheReadAfterFiveAttempts) {
    const std::string damaged =
        "The dive computer sent damaged data several times at address 0x0100; check the cable "
        "and try again.";
    const std::string timeout = "Timeout while reading Mares device";
    struct Case {
        const char* name;
        std::function<std::string(const std::string&)> damage;
        std::string message;
    };
    const Case cases[] = {
        {"wrong checksum",
         [](const std::string& a) {
             std::string d = a;
             d[d.size() - 2] = d[d.size() - 2] == '0' ? '1' : '0';
             return d;
         },
         damaged},
        {"damaged data character",
         [](const std::string& a) {
             std::string d = a;
             d[20] = d[20] == '0' ? '1' : '0';
             return d;
         },
         damaged},
        {"longer than asked",
         [](const std::string& a) { return a.substr(0, 13) + "00" + a.substr(13); }, damaged},
        {"cut after the data", [](const std::string& a) { return a.substr(0, a.size() - 3); },
         timeout},
        {"cut inside the data", [](const std::string& a) { return a.substr(0, 40); }, timeout},
        {"echo only", [](const std::string& a) { return a.substr(0, 12); }, timeout},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ComputerMares mares(serve(new DamagingDevice(c.damage)));
        Logger::clear();
        unsigned char header[104];
        try {
            mares.read(0x0100, header, 52);
            ADD_FAILURE() << "no error";
        } catch (const NRException& e) {
            EXPECT_EQ(e.what(), c.message);
        }
        EXPECT_EQ(simulator->commands_served(), 5);
        simulator.reset();
    }
}

TEST_F(MaresPtyTest, AnswerDamagedOnceIsReadAgain) {
    int answers = 0;
    ComputerMares mares(serve(new DamagingDevice([&answers](const std::string& a) {
        // The first answer comes with two characters too many.
        return ++answers == 1 ? a.substr(0, 13) + "00" + a.substr(13) : a;
    })));
    unsigned char header[104];
    EXPECT_EQ(mares.read(0x0100, header, 52), 0);
    EXPECT_EQ(std::string(header, header + 4), "07D6");
    EXPECT_EQ(simulator->commands_served(), 2);
}

TEST_F(MaresPtyTest, LineSpeedDownloadShowsProgressAndStopsOnCancel) {
    unsetenv("NERELIO_MARES_WRITE_PAUSE_MS");
    simulator = std::make_unique<SerialSimulator>(new DeviceMaresEmu(), 20, LinePacing::mares());
    ComputerMares mares(simulator->start());
    std::atomic<bool> finished{false};
    std::string error;
    bool cancelled = false;
    std::thread download([&] {
        std::string xml;
        try {
            mares.get_all_dives(xml);
        } catch (const DownloadCancelled&) {
            cancelled = true;
        } catch (const std::exception& e) {
            error = e.what();
        }
        finished = true;
    });
    // Watch the progress as a window would, and give up once it has visibly moved.
    std::set<int> percents;
    while (!finished && percents.size() < 5) {
        percents.insert(mares.get_status().percent);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    mares.cancel();
    // The request only leaves a note for the download: it is still busy on the line.
    const bool runningAfterCancel = !finished;
    download.join();

    EXPECT_GE(percents.size(), 5u);
    EXPECT_TRUE(runningAfterCancel);
    EXPECT_TRUE(cancelled) << error;
    const ComputerStatus s = mares.get_status();
    EXPECT_EQ(s.state, 2);
    EXPECT_LT(s.percent, 100);
    // Stopped early: far fewer exchanges than the 50 headers of a whole download.
    EXPECT_LT(simulator->commands_served(), 50);
    EXPECT_TRUE(logged("Download cancelled"));
    EXPECT_TRUE(logged("Closing handle"));
    // Answers trickling in at 9600 baud still frame on the first attempt.
    EXPECT_EQ(loggedCount("CRC Error"), 0);
    EXPECT_EQ(loggedCount("Read attempt #1"), 0);
}

}  // namespace
