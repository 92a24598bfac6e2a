// The background watch against the fake bluetoothd: short windows, the same rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "FakeBluez.h"
#include "platform/BluetoothWatch.h"
#include "platform/BluezClient.h"

namespace {

const char* const kComputer = "D4:CA:6E:00:12:34";
const char* const kNeighbour = "D4:CA:6E:00:56:78";
const char* const kAdapter = "/org/bluez/hci0";

// Windows of a second every second and a half: several ticks of the fake's advertising each.
const BluetoothWatch::Timing kTiming{1000, 1500, 300};

bool waitFor(const std::function<bool()>& condition, int ms = 15000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return condition();
}

class BluetoothWatchTest : public ::testing::Test {
protected:
    void SetUp() override {
        bluez.addAdapter();
        // Remembered, in the object tree, not advertising yet.
        bluez.addDiveComputer(kComputer, "Perdix 2", R"({"visible": true, "advertising": false})");
    }

    std::vector<std::string> reports() {
        std::lock_guard<std::mutex> g(lock);
        return seen;
    }
    // Waits until the watch has completed n more windows.
    bool windowsPass(int n) {
        const int target = watch.windows() + n;
        return waitFor([&] { return watch.windows() >= target; });
    }
    int adapterCalls(const std::string& method) {
        auto calls = bluez.calls(kAdapter);
        return int(std::count_if(calls.begin(), calls.end(), [&](const auto& c) { return c.method == method; }));
    }

    FakeBluez bluez;
    std::mutex lock;
    std::vector<std::string> seen;
    BluetoothWatch watch{[this](const std::string& address) {
                             std::lock_guard<std::mutex> g(lock);
                             seen.push_back(address);
                         },
                         kTiming};
};

TEST_F(BluetoothWatchTest, ReportsEachAppearanceOnce) {
    // An advertising neighbour that is not watched is never reported.
    bluez.addDiveComputer(kNeighbour, "Teric", R"({"visible": true})");
    watch.watch({"d4:ca:6e:00:12:34"});
    ASSERT_TRUE(windowsPass(2));
    EXPECT_TRUE(reports().empty());

    bluez.advertise(kComputer, true);
    ASSERT_TRUE(waitFor([&] { return reports().size() == 1; }));
    EXPECT_EQ(reports(), std::vector<std::string>{kComputer});

    // Staying in range is no new appearance.
    ASSERT_TRUE(windowsPass(3));
    EXPECT_EQ(reports().size(), 1u);

    // Gone for a whole window, then back: reported again.
    bluez.advertise(kComputer, false);
    ASSERT_TRUE(windowsPass(2));
    EXPECT_EQ(reports().size(), 1u);
    bluez.advertise(kComputer, true);
    ASSERT_TRUE(waitFor([&] { return reports().size() == 2; }));
    EXPECT_EQ(reports(), (std::vector<std::string>{kComputer, kComputer}));
}

TEST_F(BluetoothWatchTest, ScansOnlyWhileSomethingIsWatched) {
    // Nothing watched: no discovery at all.
    std::this_thread::sleep_for(std::chrono::milliseconds(2 * kTiming.periodMs));
    EXPECT_EQ(adapterCalls("StartDiscovery"), 0);

    watch.watch({kComputer});
    ASSERT_TRUE(waitFor([&] { return watch.scanning(); }));
    watch.watch({});
    ASSERT_TRUE(waitFor([&] { return !watch.scanning() && adapterCalls("StopDiscovery") >= 1; }));
    const int started = adapterCalls("StartDiscovery");
    std::this_thread::sleep_for(std::chrono::milliseconds(2 * kTiming.periodMs));
    EXPECT_EQ(adapterCalls("StartDiscovery"), started);
    EXPECT_FALSE(watch.scanning());

    // A device that advertised while it was not watched is reported once watched again.
    bluez.advertise(kComputer, true);
    watch.watch({kComputer});
    EXPECT_TRUE(waitFor([&] { return reports().size() == 1; }));
}

TEST_F(BluetoothWatchTest, KeepsOutOfTheDiversDeviceSearch) {
    watch.watch({kComputer});
    ASSERT_TRUE(waitFor([&] { return watch.scanning(); }));
    {
        BluezClient search;
        search.scan(0, {}, {});  // discovery started and left running, as a search does
        ASSERT_TRUE(waitFor([&] { return !watch.scanning(); }));
        const int windows = watch.windows();
        bluez.advertise(kComputer, true);
        std::this_thread::sleep_for(std::chrono::milliseconds(2 * kTiming.periodMs));
        // Nothing opened or reported under the diver's search.
        EXPECT_EQ(watch.windows(), windows);
        EXPECT_FALSE(watch.scanning());
        EXPECT_TRUE(reports().empty());
    }
    // The search ended: the watch comes back after a period.
    EXPECT_TRUE(waitFor([&] { return reports().size() == 1; }));
}

TEST_F(BluetoothWatchTest, SurvivesBluetoothdRestart) {
    watch.watch({kComputer});
    ASSERT_TRUE(windowsPass(1));
    bluez.stopBluez();
    std::this_thread::sleep_for(std::chrono::milliseconds(kTiming.periodMs));
    EXPECT_FALSE(watch.scanning());

    // A fresh bluetoothd: adapter and device announced anew; the watch scans again and hears it.
    bluez.startBluez();
    bluez.addAdapter();
    bluez.addDiveComputer(kComputer, "Perdix 2", R"({"advertising": true})");
    EXPECT_TRUE(waitFor([&] { return reports().size() == 1; }));
    EXPECT_EQ(reports(), std::vector<std::string>{kComputer});
}

}  // namespace
