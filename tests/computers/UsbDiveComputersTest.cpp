#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "computers/DevicePort.h"
#include "computers/UsbDiveComputers.h"
#include "core/NRException.h"

// The package's udev rule must open every USB dive computer the agent knows, over the node the
// library uses (hidraw for HID, the USB device otherwise); a model added to one and not the other
// fails here.
TEST(UsbDiveComputersTest, UdevRuleOpensEveryKnownComputer) {
    std::ifstream in(UDEV_RULES);
    ASSERT_TRUE(in) << UDEV_RULES;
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

TEST(DevicePortTest, TextFormsReadBackAndBadOnesAreRefused) {
    struct Case {
        std::string text;
        DevicePort::Kind kind;
        std::string canonical;  // "" when refused
    } cases[] = {
        {"/dev/ttyUSB0", DevicePort::Kind::Serial, "/dev/ttyUSB0"},
        {"", DevicePort::Kind::Serial, ""},
        {"usbhid:1493:0030", DevicePort::Kind::UsbHid, "usbhid:1493:0030"},
        {"usbhid:1493:30", DevicePort::Kind::UsbHid, "usbhid:1493:0030"},
        {"usb:0471:0888", DevicePort::Kind::Usb, "usb:0471:0888"},
        {"irda:0x1234abcd", DevicePort::Kind::Irda, "irda:0x1234abcd"},
        {"irda:1234ABCD", DevicePort::Kind::Irda, "irda:0x1234abcd"},
        {"bluetooth:00:80:25:4a:0b:1c", DevicePort::Kind::Bluetooth, "bluetooth:00:80:25:4A:0B:1C"},
        {"ble:D4:CA:6E:00:12:34", DevicePort::Kind::Ble, "ble:D4:CA:6E:00:12:34"},
        {"usbhid:1493", DevicePort::Kind::UsbHid, ""},
        {"usb:10000:0001", DevicePort::Kind::Usb, ""},
        {"irda:0x123456789", DevicePort::Kind::Irda, ""},
        {"irda:", DevicePort::Kind::Irda, ""},
        {"ble:D4:CA:6E:00:12", DevicePort::Kind::Ble, ""},
        {"ble:D4-CA-6E-00-12-34", DevicePort::Kind::Ble, ""},
        {"bluetooth:G4:CA:6E:00:12:34", DevicePort::Kind::Bluetooth, ""},
    };
    for (const Case& c : cases) {
        if (c.canonical.empty() && !c.text.empty()) {
            EXPECT_THROW(DevicePort::parse(c.text), NRException) << c.text;
            continue;
        }
        DevicePort port = DevicePort::parse(c.text);
        EXPECT_EQ(port.kind(), c.kind) << c.text;
        EXPECT_EQ(port.str(), c.canonical) << c.text;
        EXPECT_EQ(DevicePort::parse(port.str()).str(), port.str()) << c.text;
    }
    DevicePort ble = DevicePort::parse("ble:D4:CA:6E:00:12:34");
    EXPECT_EQ(ble.address(), 0xD4CA6E001234ull);
    EXPECT_EQ(ble.transport(), 32u);
    EXPECT_EQ(DevicePort::parse("usbhid:1493:0030").vid(), 0x1493u);
}
