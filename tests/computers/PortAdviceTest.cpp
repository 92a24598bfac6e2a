/*
 * Checks the messages PortAdvice builds when a dive computer cannot be reached. noCable names the
 * model, lists the serial ports present and those the user may not open, and adds the dialout
 * advice. noDeviceChosen and noDeviceFound word their advice by the model's transport bits, and a
 * non-empty search error replaces the first one's text. instructions picks the PC-mode, Bluetooth
 * or USB-cable wording.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "computers/PortAdvice.h"

namespace {

// The same transport bits DevicePort reports, one per kind, combined with | for models that have
// several.
constexpr unsigned int kSerial = 1, kUsb = 2, kUsbHid = 4, kIrda = 8, kBluetooth = 16, kBle = 32;

// True when part occurs anywhere in text.
bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

}  // namespace

TEST(PortAdviceTest, NoCableSaysWhatToDoWithThePortsPresent) {
    struct Case {
        const char* what;
        // Each port is a name and a flag; flagged ports are named again in the permission-denied
        // sentence.
        std::vector<PortAdvice::Port> present;
        std::string text;
    } cases[] = {
        {"nothing plugged in", {},
         "No cable for your Mares M2 was found. Plug its cable into this computer, wait a few seconds, then press "
         "\"Upload Dives\" again."},
        {"one other port", {{"ttyUSB0", false}},
         "No cable for your Mares M2 was found. Serial port present: ttyUSB0. If your cable is one of them, choose it "
         "under \"Select port\" and press \"Upload Dives\" again; otherwise plug the cable in and try again."},
        {"ports this user may not open", {{"ttyACM0", true}, {"ttyUSB0", false}, {"ttyUSB1", true}},
         "No cable for your Mares M2 was found. Serial ports present: ttyACM0, ttyUSB0, ttyUSB1. If your cable is one "
         "of them, choose it under \"Select port\" and press \"Upload Dives\" again; otherwise plug the cable in and "
         "try again.\nYou may not open ttyACM0, ttyUSB1 (permission denied): add yourself to the \"dialout\" group "
         "(sudo usermod -aG dialout $USER), then log out and in again."},
    };
    // With no ports only plug-in advice is given. One port takes "Serial port" and several take
    // "Serial ports", and every name is listed in the order given, whether or not it can be
    // opened.
    for (const Case& c : cases) EXPECT_EQ(PortAdvice::noCable("Mares M2", c.present), c.text) << c.what;
}

// The words follow the model's transports, and the search's own finding comes first.
TEST(PortAdviceTest, DeviceMessagesFollowTheTransportsAndTheSearch) {
    const std::string noAdapter = "No Bluetooth adapter was found. Plug one in or enable the built-in one, then try again.";
    struct Case {
        const char* what;
        unsigned int transports;
        std::string searchError;
        std::string chosen;  // what "Upload Dives" says with no device chosen
        std::string found;   // what the search says when it found none
    } cases[] = {
        {"USB only", kUsb, "",
         "No Atomic Cobalt to read yet. Plug it in with its USB cable, then choose it under \"Select device\".",
         "No Atomic Cobalt is plugged in. Connect it with its USB cable."},
        {"USB HID only", kUsbHid, "",
         "No Atomic Cobalt to read yet. Plug it in with its USB cable, then choose it under \"Select device\".",
         "No Atomic Cobalt is plugged in. Connect it with its USB cable."},
        {"Bluetooth LE only", kBle, "",
         "No Atomic Cobalt to read yet. Wake it up, put it in Bluetooth mode and keep it close, then choose it under "
         "\"Select device\".",
         "No Atomic Cobalt was found. Wake it up, put it in Bluetooth mode and keep it close; the search goes on."},
        {"Bluetooth and USB", kBle | kBluetooth | kUsbHid, "",
         "No Atomic Cobalt to read yet. Wake it up and put it in Bluetooth mode, or plug it in, then choose it under "
         "\"Select device\".",
         "No Atomic Cobalt was found. Wake it up, put it in Bluetooth mode and keep it close, or plug it in; the "
         "search goes on."},
        {"infrared", kIrda, "",
         "No Atomic Cobalt to read yet. Put it in front of the infrared adapter, then choose it under \"Select device\".",
         "No Atomic Cobalt was found. Put it in front of the infrared adapter."},
        {"Bluetooth without an adapter", kBle, noAdapter, noAdapter,
         "No Atomic Cobalt was found. Wake it up, put it in Bluetooth mode and keep it close; the search goes on."},
    };
    // USB and USB HID share the cable wording. BLE alone asks to wake the model and says the
    // search goes on, and several transports add "or plug it in". noDeviceChosen returns a search
    // error whole; noDeviceFound takes no error and keeps its own words.
    for (const Case& c : cases) {
        EXPECT_EQ(PortAdvice::noDeviceChosen("Atomic Cobalt", c.transports, c.searchError), c.chosen) << c.what;
        EXPECT_EQ(PortAdvice::noDeviceFound("Atomic Cobalt", c.transports), c.found) << c.what;
    }
}

TEST(PortAdviceTest, InstructionsSpeakOfTheModelsOwnWay) {
    struct Case {
        unsigned int transports;
        bool pcMode, bluetooth, usbCable;
    } cases[] = {
        {0, true, false, false},  // unknown: the serial cable's words
        {kSerial, true, false, false},
        {kSerial | kBle, false, true, false},
        {kBle, false, true, false},
        {kBluetooth, false, true, false},
        {kUsb, false, false, true},
        {kUsbHid | kBle, false, true, false},
        {kIrda, false, false, false},
    };
    // Per the cases, no transport bits fall back to the serial wording, and any Bluetooth bit wins
    // over serial and USB HID. IrDA alone gets none of the three phrases.
    for (const Case& c : cases) {
        const std::string text = PortAdvice::instructions(c.transports);
        EXPECT_EQ(has(text, "\"PC\" mode"), c.pcMode) << c.transports << ": " << text;
        EXPECT_EQ(has(text, "Bluetooth"), c.bluetooth) << c.transports << ": " << text;
        EXPECT_EQ(has(text, "USB cable"), c.usbCable) << c.transports << ": " << text;
    }
}
