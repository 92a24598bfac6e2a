/*
 * Checks that DevicePort::parse turns port text into a kind, a transport bit, USB ids or an
 * address. The transport bits are 1, 2, 4, 8, 16 and 32 for serial, USB, USB HID, IrDA, Bluetooth
 * and BLE. It also checks that str() writes a normal form that parses back unchanged. Malformed
 * text after a known prefix throws NRException with a message that quotes the input, while text
 * with no known lower-case prefix is taken as a serial path.
 */
#include <gtest/gtest.h>

#include "computers/DevicePort.h"
#include "core/NRException.h"

namespace {

using Kind = DevicePort::Kind;

TEST(DevicePortTest, ReadsEachFormAndWritesItBack) {
    struct Case {
        const char* text;
        Kind kind;
        unsigned int transport;
        unsigned int vid, pid;
        unsigned long long address;
        const char* written;  // what str() gives back
    };
    // Output is normalised: "usbhid:0x1493:0x30" is written "usbhid:1493:0030". USB ids become
    // four lower-case hex digits, IrDA addresses become 0x plus eight digits, and Bluetooth bytes
    // become upper case.
    const Case cases[] = {
        {"/dev/ttyUSB0", Kind::Serial, 1, 0, 0, 0, "/dev/ttyUSB0"},
        {"", Kind::Serial, 1, 0, 0, 0, ""},
        {"NO PORT NEEDED", Kind::Serial, 1, 0, 0, 0, "NO PORT NEEDED"},
        {"usbhid:1493:0030", Kind::UsbHid, 4, 0x1493, 0x0030, 0, "usbhid:1493:0030"},
        {"usbhid:0x1493:0x30", Kind::UsbHid, 4, 0x1493, 0x0030, 0, "usbhid:1493:0030"},
        {"usb:0471:0888", Kind::Usb, 2, 0x0471, 0x0888, 0, "usb:0471:0888"},
        {"usb:C251:2006", Kind::Usb, 2, 0xc251, 0x2006, 0, "usb:c251:2006"},
        {"irda:0x1234abcd", Kind::Irda, 8, 0, 0, 0x1234abcd, "irda:0x1234abcd"},
        {"irda:abcd", Kind::Irda, 8, 0, 0, 0xabcd, "irda:0x0000abcd"},
        {"bluetooth:00:80:25:4a:0b:1c", Kind::Bluetooth, 16, 0, 0, 0x0080254A0B1Cull,
         "bluetooth:00:80:25:4A:0B:1C"},
        {"ble:D4:CA:6E:00:12:34", Kind::Ble, 32, 0, 0, 0xD4CA6E001234ull, "ble:D4:CA:6E:00:12:34"},
        // Only the exact lower-case prefixes are transports; anything else is a path.
        {"USB:0471:0888", Kind::Serial, 1, 0, 0, 0, "USB:0471:0888"},
    };
    for (const Case& c : cases) {
        const DevicePort p = DevicePort::parse(c.text);
        EXPECT_EQ(p.kind(), c.kind) << c.text;
        EXPECT_EQ(p.transport(), c.transport) << c.text;
        EXPECT_EQ(p.vid(), c.vid) << c.text;
        EXPECT_EQ(p.pid(), c.pid) << c.text;
        EXPECT_EQ(p.address(), c.address) << c.text;
        EXPECT_EQ(p.str(), c.written) << c.text;
        // Parsing the written form again must give the same text, so str() output is stable under
        // a second round.
        EXPECT_EQ(DevicePort::parse(p.str()).str(), p.str()) << c.text;
        if (c.kind == Kind::Serial) {
            // A serial port keeps its text exactly as typed, even when it is empty.
            EXPECT_EQ(p.path(), c.text);
        }
    }
}

TEST(DevicePortTest, MalformedPrefixedFormsAreRefused) {
    // "usb:10000:0001" fails because 0x10000 does not fit in four hex digits, and
    // "irda:0x100000000" fails because it does not fit in 32 bits.
    const std::pair<const char*, const char*> cases[] = {
        {"usbhid:1493", "The USB device \"usbhid:1493\" is not written as VID:PID in hex"},
        {"usb:10000:0001", "The USB device \"usb:10000:0001\" is not written as VID:PID in hex"},
        {"usb::", "The USB device \"usb::\" is not written as VID:PID in hex"},
        {"usbhid:12g4:0001", "The USB device \"usbhid:12g4:0001\" is not written as VID:PID in hex"},
        {"irda:", "The IrDA device \"irda:\" has no address"},
        {"irda:0x100000000", "The IrDA device \"irda:0x100000000\" has no address"},
        {"bluetooth:00:80:25:4A:0B", "The Bluetooth device \"bluetooth:00:80:25:4A:0B\" has no address of the form AA:BB:CC:DD:EE:FF"},
        {"ble:00-80-25-4A-0B-1C", "The Bluetooth device \"ble:00-80-25-4A-0B-1C\" has no address of the form AA:BB:CC:DD:EE:FF"},
        {"ble:00:80:25:4A:0B:1G", "The Bluetooth device \"ble:00:80:25:4A:0B:1G\" has no address of the form AA:BB:CC:DD:EE:FF"},
    };
    for (const auto& c : cases) {
        try {
            DevicePort::parse(c.first);
            // Reached only when parse accepted the text, which counts as a failure.
            ADD_FAILURE() << c.first << " was read";
        } catch (const NRException& e) {
            EXPECT_STREQ(e.what(), c.second);
        }
    }
}

TEST(DevicePortTest, BluetoothAddressText) {
    unsigned long long a = 0;
    // The first pair of the text becomes the highest byte of the 48-bit value, and the result
    // comes back through the reference.
    EXPECT_TRUE(DevicePort::parseBluetoothAddress("ff:ee:dd:cc:bb:aa", a));
    EXPECT_EQ(a, 0xFFEEDDCCBBAAull);
    EXPECT_EQ(DevicePort::bluetoothAddressText(a), "FF:EE:DD:CC:BB:AA");
    EXPECT_EQ(DevicePort::bluetoothAddressText(0x1C), "00:00:00:00:00:1C");
    // Bits above the 48 of an address are dropped.
    EXPECT_EQ(DevicePort::bluetooth(Kind::Ble, 0xFF0000000000001Cull).str(), "ble:00:00:00:00:00:1C");
    // usb() keeps only the low 16 bits of each id, so 0x11493 becomes 1493 and 0x10030 becomes
    // 0030.
    EXPECT_EQ(DevicePort::usb(Kind::Usb, 0x11493, 0x10030).str(), "usb:1493:0030");
}

}  // namespace
