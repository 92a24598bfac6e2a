#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "computers/UsbDiveComputers.h"
#include "TestPaths.h"

// The package's udev rule must open every USB dive computer the agent knows, over the node the
// library uses (hidraw for HID, the USB device otherwise); a model added to one and not the other
// fails here.
TEST(UsbDiveComputersTest, UdevRuleOpensEveryKnownComputer) {
    std::ifstream in(TestPaths::udevRules);
    ASSERT_TRUE(in) << TestPaths::udevRules;
    std::stringstream text;
    text << in.rdbuf();
    const std::string rules = text.str();
    for (const UsbDiveComputers::Known& k : UsbDiveComputers::known()) {
        char ids[128];
        std::snprintf(ids, sizeof ids, "ATTR{idVendor}==\"%04x\", ATTR{idProduct}==\"%04x\", TAG+=\"uaccess\"", k.vid, k.pid);
        EXPECT_NE(rules.find(ids), std::string::npos) << k.model << " (usb)";
        std::snprintf(ids, sizeof ids, "SUBSYSTEM==\"hidraw\", ATTRS{idVendor}==\"%04x\", ATTRS{idProduct}==\"%04x\", TAG+=\"uaccess\"",
                      k.vid, k.pid);
        EXPECT_EQ(rules.find(ids) != std::string::npos, k.hid) << k.model << " (hidraw)";
    }
}
