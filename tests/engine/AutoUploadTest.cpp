#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "engine/AutoUpload.h"
#include "engine/KnownDives.h"
#include "engine/Pelagor.h"

namespace {

std::vector<std::string> ids(const std::vector<AutoUpload::Computer>& computers) {
    std::vector<std::string> out;
    for (const AutoUpload::Computer& c : computers)
        out.push_back(c.type + "/" + c.serial + (c.on ? " on" : " off") + (c.device.empty() ? "" : " " + c.device));
    return out;
}

class AutoUploadTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* type : {"MARES", "SUUNTO", "LDC Shearwater_Perdix", "LDC Scubapro G2"}) {
            KnownDives::forget(type);
            AutoUpload::setType(type, false);
        }
        for (const std::string& name : Pelagor::profile().names())
            if (name.compare(0, 11, "autoUpload_") == 0) Pelagor::profile().remove(name);
    }
    void remember(const std::string& type, const std::string& serial) {
        KnownDives::store(type, serial, {"\x01\x02", "2024-05-01 10:00"});
    }
};

TEST_F(AutoUploadTest, KnownComputersAreOffUntilChosenOneByOneOrByModel) {
    remember("MARES", "8013");
    remember("MARES", "77");
    // A type key with a blank and an underscore reads back as it was.
    remember("LDC Shearwater_Perdix", "A1_2");
    EXPECT_EQ(ids(AutoUpload::known()),
              (std::vector<std::string>{"MARES/8013 off", "MARES/77 off", "LDC Shearwater_Perdix/A1_2 off"}));
    EXPECT_FALSE(AutoUpload::anyOn("MARES"));

    AutoUpload::set("MARES", "77", true);
    EXPECT_TRUE(AutoUpload::isOn("MARES", "77"));
    EXPECT_FALSE(AutoUpload::isOn("MARES", "8013"));
    EXPECT_TRUE(AutoUpload::anyOn("MARES"));
    EXPECT_FALSE(AutoUpload::anyOn("LDC Shearwater_Perdix"));

    // A whole model, and a model with no known computer, which changes nothing.
    EXPECT_EQ(AutoUpload::setType("MARES", true), 2);
    EXPECT_TRUE(AutoUpload::isOn("MARES", "8013"));
    EXPECT_EQ(AutoUpload::setType("SUUNTO", true), 0);
    EXPECT_FALSE(AutoUpload::anyOn("SUUNTO"));
    EXPECT_EQ(AutoUpload::setType("MARES", false), 2);
    EXPECT_FALSE(AutoUpload::anyOn("MARES"));

    // A computer whose dives were forgotten stays listed while it has it on.
    AutoUpload::set("MARES", "77", true);
    KnownDives::forget("MARES");
    EXPECT_EQ(ids(AutoUpload::known()),
              (std::vector<std::string>{"LDC Shearwater_Perdix/A1_2 off", "MARES/77 on"}));
    EXPECT_TRUE(AutoUpload::anyOn("MARES"));
    EXPECT_EQ((AutoUpload::Computer{"MARES", "77", "", true}.label()), "Mares M2, serial 77");
}

TEST_F(AutoUploadTest, BluetoothComputersWithItOnAreWhatAScanLooksFor) {
    remember("LDC Shearwater_Perdix", "1");
    remember("LDC Scubapro G2", "2");
    remember("MARES", "3");
    // Devices are kept; a serial cable's path is not (the cable moves between ports).
    AutoUpload::rememberDevice("LDC Shearwater_Perdix", "1", "ble:D4:CA:6E:00:12:34");
    AutoUpload::rememberDevice("LDC Scubapro G2", "2", "usbhid:2E6C:3201");
    AutoUpload::rememberDevice("MARES", "3", "/dev/ttyUSB0");
    EXPECT_TRUE(AutoUpload::bluetoothOn().empty());

    for (const char* type : {"LDC Shearwater_Perdix", "LDC Scubapro G2", "MARES"}) AutoUpload::setType(type, true);
    EXPECT_EQ(ids(AutoUpload::bluetoothOn()),
              (std::vector<std::string>{"LDC Shearwater_Perdix/1 on ble:D4:CA:6E:00:12:34"}));
    EXPECT_EQ(ids(AutoUpload::known())[1], "LDC Scubapro G2/2 on usbhid:2E6C:3201");
    EXPECT_EQ(ids(AutoUpload::known())[2], "MARES/3 on");

    // A new device replaces the old one; the choice stays.
    AutoUpload::rememberDevice("LDC Shearwater_Perdix", "1", "ble:D4:CA:6E:00:99:99");
    EXPECT_EQ(ids(AutoUpload::bluetoothOn()),
              (std::vector<std::string>{"LDC Shearwater_Perdix/1 on ble:D4:CA:6E:00:99:99"}));
    AutoUpload::set("LDC Shearwater_Perdix", "1", false);
    EXPECT_TRUE(AutoUpload::bluetoothOn().empty());
}

// Whoever keeps what known() said asks again when the count moves: on every change of the
// choices, here or by another program, and not while they only are read.
TEST_F(AutoUploadTest, ChangesCountMovesWithEveryChangeOfTheChoices) {
    remember("MARES", "8013");
    const std::string settings = Pelagor::profile().path();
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
        {"read", [] { AutoUpload::known(); }, false},
        {"asked", [] { AutoUpload::isOn("MARES", "8013"); }, false},
        {"set", [] { AutoUpload::set("MARES", "8013", true); }, true},
        {"a model set", [] { AutoUpload::setType("MARES", false); }, true},
        {"a device remembered", [] { AutoUpload::rememberDevice("MARES", "8013", "usbhid:2E6C:3201"); }, true},
        {"the same device again", [] { AutoUpload::rememberDevice("MARES", "8013", "usbhid:2E6C:3201"); }, false},
        {"another program", rewrittenElsewhere, true},
        {"read after it", [] { AutoUpload::known(); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const unsigned long before = AutoUpload::changes();
        c.step();
        EXPECT_EQ(AutoUpload::changes() != before, c.moves);
    }
    EXPECT_TRUE(AutoUpload::isOn("SUUNTO", "1"));
}

}  // namespace
