#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "engine/AutoUpload.h"
#include "engine/KnownDives.h"
#include "OwnStores.h"

namespace {

std::vector<std::string> ids(const std::vector<AutoUpload::Computer>& computers) {
    std::vector<std::string> out;
    for (const AutoUpload::Computer& c : computers)
        out.push_back(c.type + "/" + c.serial + (c.on ? " on" : " off") + (c.device.empty() ? "" : " " + c.device));
    return out;
}

// Each case works on a settings file of its own, so nothing of the user's profile is read or left.
class AutoUploadTest : public ::testing::Test {
protected:
    void remember(const std::string& type, const std::string& serial) {
        KnownDives::store(type, serial, {"\x01\x02", "2024-05-01 10:00"}, own.settings);
    }
    OwnStores own;
};

TEST_F(AutoUploadTest, KnownComputersAreOffUntilChosenOneByOneOrByModel) {
    remember("MARES", "8013");
    remember("MARES", "77");
    // A type key with a blank and an underscore reads back as it was.
    remember("LDC Shearwater_Perdix", "A1_2");
    EXPECT_EQ(ids(AutoUpload::known(own.settings)),
              (std::vector<std::string>{"MARES/8013 off", "MARES/77 off", "LDC Shearwater_Perdix/A1_2 off"}));
    EXPECT_FALSE(AutoUpload::anyOn("MARES", own.settings));

    AutoUpload::set("MARES", "77", true, own.settings);
    EXPECT_TRUE(AutoUpload::isOn("MARES", "77", own.settings));
    EXPECT_FALSE(AutoUpload::isOn("MARES", "8013", own.settings));
    EXPECT_TRUE(AutoUpload::anyOn("MARES", own.settings));
    EXPECT_FALSE(AutoUpload::anyOn("LDC Shearwater_Perdix", own.settings));

    // A whole model, and a model with no known computer, which changes nothing.
    EXPECT_EQ(AutoUpload::setType("MARES", true, own.settings), 2);
    EXPECT_TRUE(AutoUpload::isOn("MARES", "8013", own.settings));
    EXPECT_EQ(AutoUpload::setType("SUUNTO", true, own.settings), 0);
    EXPECT_FALSE(AutoUpload::anyOn("SUUNTO", own.settings));
    EXPECT_EQ(AutoUpload::setType("MARES", false, own.settings), 2);
    EXPECT_FALSE(AutoUpload::anyOn("MARES", own.settings));

    // A computer whose dives were forgotten stays listed while it has it on.
    AutoUpload::set("MARES", "77", true, own.settings);
    KnownDives::forget("MARES", own.settings);
    EXPECT_EQ(ids(AutoUpload::known(own.settings)),
              (std::vector<std::string>{"LDC Shearwater_Perdix/A1_2 off", "MARES/77 on"}));
    EXPECT_TRUE(AutoUpload::anyOn("MARES", own.settings));
    EXPECT_EQ((AutoUpload::Computer{"MARES", "77", "", true}.label()), "Mares M2, serial 77");
}

TEST_F(AutoUploadTest, BluetoothComputersWithItOnAreWhatAScanLooksFor) {
    remember("LDC Shearwater_Perdix", "1");
    remember("LDC Scubapro G2", "2");
    remember("MARES", "3");
    // Devices are kept; a serial cable's path is not (the cable moves between ports).
    AutoUpload::rememberDevice("LDC Shearwater_Perdix", "1", "ble:D4:CA:6E:00:12:34", own.settings);
    AutoUpload::rememberDevice("LDC Scubapro G2", "2", "usbhid:2E6C:3201", own.settings);
    AutoUpload::rememberDevice("MARES", "3", "/dev/ttyUSB0", own.settings);
    EXPECT_TRUE(AutoUpload::bluetoothOn(own.settings).empty());

    for (const char* type : {"LDC Shearwater_Perdix", "LDC Scubapro G2", "MARES"})
        AutoUpload::setType(type, true, own.settings);
    EXPECT_EQ(ids(AutoUpload::bluetoothOn(own.settings)),
              (std::vector<std::string>{"LDC Shearwater_Perdix/1 on ble:D4:CA:6E:00:12:34"}));
    EXPECT_EQ(ids(AutoUpload::known(own.settings))[1], "LDC Scubapro G2/2 on usbhid:2E6C:3201");
    EXPECT_EQ(ids(AutoUpload::known(own.settings))[2], "MARES/3 on");

    // A new device replaces the old one; the choice stays.
    AutoUpload::rememberDevice("LDC Shearwater_Perdix", "1", "ble:D4:CA:6E:00:99:99", own.settings);
    EXPECT_EQ(ids(AutoUpload::bluetoothOn(own.settings)),
              (std::vector<std::string>{"LDC Shearwater_Perdix/1 on ble:D4:CA:6E:00:99:99"}));
    AutoUpload::set("LDC Shearwater_Perdix", "1", false, own.settings);
    EXPECT_TRUE(AutoUpload::bluetoothOn(own.settings).empty());
}

// Whoever keeps what known() said asks again when the count moves: on every change of the
// choices, here or by another program, and not while they only are read.
TEST_F(AutoUploadTest, ChangesCountMovesWithEveryChangeOfTheChoices) {
    remember("MARES", "8013");
    const std::string settings = own.settings.path();
    // Another program's write: a new file in place of the one the agent read.
    auto rewrittenElsewhere = [&settings] {
        std::stringstream text;
        text << std::ifstream(settings).rdbuf();
        std::ofstream(settings + ".new") << text.str() << "autoUpload_SUUNTO_1 = \"on\";\n";
        ASSERT_EQ(rename((settings + ".new").c_str(), settings.c_str()), 0);
    };
    struct Case {
        const char* what;
        std::function<void()> step;
        bool moves;
    };
    const Case cases[] = {
        {"read", [this] { AutoUpload::known(own.settings); }, false},
        {"asked", [this] { AutoUpload::isOn("MARES", "8013", own.settings); }, false},
        {"set", [this] { AutoUpload::set("MARES", "8013", true, own.settings); }, true},
        {"a model set", [this] { AutoUpload::setType("MARES", false, own.settings); }, true},
        {"a device remembered",
         [this] { AutoUpload::rememberDevice("MARES", "8013", "usbhid:2E6C:3201", own.settings); },
         true},
        {"the same device again",
         [this] { AutoUpload::rememberDevice("MARES", "8013", "usbhid:2E6C:3201", own.settings); },
         false},
        {"another program", rewrittenElsewhere, true},
        {"read after it", [this] { AutoUpload::known(own.settings); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const unsigned long before = AutoUpload::changes(own.settings);
        c.step();
        EXPECT_EQ(AutoUpload::changes(own.settings) != before, c.moves);
    }
    EXPECT_TRUE(AutoUpload::isOn("SUUNTO", "1", own.settings));
}

}  // namespace
