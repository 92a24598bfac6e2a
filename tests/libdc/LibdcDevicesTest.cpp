/*
 * Tests how ComputerLibdc and LibdcDevices list, filter and open dive computers on the library's
 * own transports (USB HID, USB, IrDA, Bluetooth serial), and how each failure becomes a message.
 * The fixture scripts eight descriptors and fixed device lists for each transport into the
 * StandIn, then a test builds a ComputerLibdc for an "LDC ..." type and either lists devices or
 * downloads from a port string such as "usbhid:1493:0030". Outcomes are read back from the
 * StandIn's record: which transport and ids the open call got, and whether every device, iterator,
 * stream and opened device was released. Tests that loop over cases rerun SetUp before each case,
 * so every case starts from a freshly made StandIn and script.
 */
#include <gtest/gtest.h>

#include <functional>

#include "LibdcTestSupport.h"
#include "core/NRException.h"
#include "libdc/ComputerLibdc.h"
#include "libdc/LibdcDevices.h"
#include "TestPaths.h"

namespace {

// These bits complete the transport set of LibdcTestSupport.h: SERIAL 1, USB 2, USBHID 4, IRDA 8
// and BLUETOOTH 16 together make 0x1F, the mask TransportTheLibraryLacksIsExplained clears one bit
// from; BLE 32 lies outside it.
enum { USB = 2, IRDA = 8 };

// Models on the library's own transports, with their filters, and the devices present.
class LibdcDevicesTest : public LibdcTest {
protected:
    // Builds on LibdcTest::SetUp, which has already made the StandIn, so the script set here
    // belongs to the StandIn of this test or case.
    void SetUp() override {
        LibdcTest::SetUp();
        descriptors = {
            {"Suunto", "Vyper", 0x10002, 1, SERIAL},
            // As the library's: the family's ids and names.
            {"Suunto", "EON Steel", 0x10005, 2, USBHID | BLE, {0x14930030u, 0x14930033u, 0x14930036u}, "EON Steel|EON Core"},
            {"Suunto", "EON Core", 0x10005, 8, USBHID | BLE, {0x14930030u, 0x14930033u, 0x14930036u}, "EON Steel|EON Core"},
            {"Scubapro", "Aladin Square", 0x30005, 3, USBHID, {0xc2512006u}},
            {"Atomic Aquatics", "Cobalt", 0x70000, 4, USB, {0x04710888u}},
            {"Uwatec", "Galileo Sol", 0x30002, 5, IRDA, {}, "UWATEC Galileo|Aladin Smart"},
            {"Heinrichs Weikamp", "OSTC 4", 0x90001, 6, SERIAL | BLUETOOTH | BLE, {}, "OSTC|FROG"},
            {"Any", "Hid", 0x1, 7, USBHID},
        };
        // The script keeps only a pointer into the member vector, so the vector must not be
        // reassigned later without setting this pointer again.
        script().descriptors = descriptors.data();
        script().ndescriptors = static_cast<unsigned int>(descriptors.size());
        // The device arrays are fixture members, so the pointers stay valid for the fixture's
        // life; the counts 3, 2, 2 and 3 are written by hand and must follow any change to the
        // array sizes.
        script().usbhid_devices = hid;
        script().nusbhid_devices = 3;
        script().usb_devices = usb;
        script().nusb_devices = 2;
        script().irda_devices = irda;
        script().nirda_devices = 2;
        script().bluetooth_devices = bluetooth;
        script().nbluetooth_devices = 3;
        // One plain dive means every successful download yields the single-DIVE document that
        // DownloadOpensTheChosenDevice compares against.
        setDives({plainDive()});
    }

    // Only NRException is caught and turned into its text; a normal return gives "", and any other
    // exception escapes and fails the test.
    std::string errorOf(const std::function<void()>& f) {
        try {
            f();
        } catch (const NRException& e) {
            return e.what();
        }
        return "";
    }

    // The ComputerLibdc lives inside the lambda, so it is destroyed, on success or while the
    // exception unwinds, before the error is returned; expectReleased can then check that
    // everything was closed.
    std::string downloadError(const std::string& type, const std::string& port, std::string* xml = nullptr) {
        std::string doc;
        std::string error = errorOf([&] {
            ComputerLibdc computer(type, port);
            computer.get_all_dives(doc);
        });
        // The document is handed back even when the download threw, holding whatever get_all_dives
        // had written by then.
        if (xml) *xml = doc;
        return error;
    }

    // Version text expected in the library's messages, chosen by which build this test instance
    // runs; it is used only to compose expected messages.
    std::string version() const { return GetParam() == std::string(TestPaths::standinV9) ? "0.9.0" : "0.8.2"; }

    // Nothing the library handed out is left behind.
    void expectReleased() {
        // Each pair compares what was handed out or opened with what was released, so any leak
        // shows as unequal counts.
        EXPECT_EQ(record().devices_given, record().devices_freed);
        EXPECT_EQ(record().iterators_made, record().iterators_freed);
        EXPECT_EQ(record().streams_closed, record().streams_opened);
        EXPECT_EQ(record().devices_closed, record().devices_opened);
    }

    // The two EON ids and the Aladin Square id are present, while 1493:0036 is absent, which
    // DeviceNotConnected relies on; the order 0033 then 0030 is the order the unfiltered "Any Hid"
    // listing must keep.
    const standin_usb_device hid[3] = {{0x1493, 0x0033}, {0x1493, 0x0030}, {0xc251, 0x2006}};
    // 1234:5678 matches no descriptor's ids, so only Cobalt's 0471:0888 may be listed.
    const standin_usb_device usb[2] = {{0x1234, 0x5678}, {0x0471, 0x0888}};
    // "Printer" is expected to fail the Galileo Sol's name filter, leaving only the second device
    // in its listing.
    const standin_named_device irda[2] = {{0x99, "Printer"}, {0x1234abcdu, "UWATEC Galileo Sol"}};
    // "Headset" is expected to be filtered out, while the third device has a null name and
    // exercises the unnamed-device case of the OSTC 4 listing.
    const standin_named_device bluetooth[3] = {
        {0x112233445566ull, "Headset"}, {0x0080254A0B1Cull, "OSTC 4-12345"}, {0x0080254A0B1Dull, nullptr}};
};

// Reduces each FoundDevice to its port and label, so that whole listings can be compared with one
// EXPECT_EQ.
std::vector<std::pair<std::string, std::string>> pairs(const std::vector<FoundDevice>& found) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const FoundDevice& f : found) out.emplace_back(f.port, f.label);
    return out;
}

}  // namespace

// Each case builds its computer with an empty port and lists through LibdcDevices; the Vyper
// expects nothing because its only transport is SERIAL.
TEST_P(LibdcDevicesTest, ListsTheDevicesTheModelsFilterPasses) {
    using List = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        const char* type;
        List expected;
    };
    const Case cases[] = {
        {"LDC Suunto Vyper", {}},
        // The family's filter passes both; the model's own ids narrow it down.
        {"LDC EON Steel", {{"usbhid:1493:0030", "EON Steel (USB 1493:0030)"}}},
        {"LDC EON Core", {{"usbhid:1493:0033", "EON Core (USB 1493:0033)"}}},
        {"LDC Aladin Square", {{"usbhid:c251:2006", "Aladin Square (USB c251:2006)"}}},
        {"LDC Cobalt", {{"usb:0471:0888", "Cobalt (USB 0471:0888)"}}},
        {"LDC Galileo Sol", {{"irda:0x1234abcd", "UWATEC Galileo Sol (IrDA 0x1234abcd)"}}},
        // A device without a name passes a name filter, and is shown under the model's name.
        {"LDC OSTC 4",
         {{"bluetooth:00:80:25:4A:0B:1C", "OSTC 4-12345 (Bluetooth 00:80:25:4A:0B:1C)"},
          {"bluetooth:00:80:25:4A:0B:1D", "OSTC 4 (Bluetooth 00:80:25:4A:0B:1D)"}}},
        // No filter: every device of the transport.
        {"LDC Any Hid",
         {{"usbhid:1493:0033", "Hid (USB 1493:0033)"},
          {"usbhid:1493:0030", "Hid (USB 1493:0030)"},
          {"usbhid:c251:2006", "Hid (USB c251:2006)"}}},
    };
    for (const Case& c : cases) {
        ComputerLibdc computer(c.type, "");
        LibdcDevices devices(computer.libdc, computer.context.get(), computer.descriptor.get());
        // A label is the device's own name, or the model's name when the device has none, followed
        // by the transport and id in parentheses, for example "OSTC 4 (Bluetooth
        // 00:80:25:4A:0B:1D)" for the unnamed device.
        EXPECT_EQ(pairs(devices.list()), c.expected) << c.type;
        // Every transport these models need is reported by the default script, so none is missing
        // and there is no message.
        EXPECT_EQ(devices.missingTransports(), 0u) << c.type;
        EXPECT_EQ(devices.missingMessage(), "") << c.type;
        // Checked per case while the computer still exists, so listing alone must free its device
        // handles and iterators.
        EXPECT_EQ(record().devices_given, record().devices_freed) << c.type;
        EXPECT_EQ(record().iterators_made, record().iterators_freed) << c.type;
    }
    // Without a BLE transport nothing is scanned: the library's list is the answer.
    EXPECT_EQ(pairs(ComputerLibdc::findDevices("LDC Cobalt", 100, [] { return false; })),
              (List{{"usb:0471:0888", "Cobalt (USB 0471:0888)"}}));
    // A serial-only model has no library transport to list and no BLE to scan, so the result is
    // empty rather than an error.
    EXPECT_TRUE(ComputerLibdc::findDevices("LDC Suunto Vyper", 100, [] { return false; }).empty());
}

// Each case downloads from one chosen port and checks the parameters the open call received, then
// checks that everything was released.
TEST_P(LibdcDevicesTest, DownloadOpensTheChosenDevice) {
    struct Case {
        const char* type;
        const char* port;
        int transport;
        unsigned int vid, pid;
        unsigned long long address;
        unsigned int lsap, channel;
    };
    const Case cases[] = {
        {"LDC EON Steel", "usbhid:1493:0030", USBHID, 0x1493, 0x0030, 0, 0, 0},
        {"LDC Any Hid", "usbhid:c251:2006", USBHID, 0xc251, 0x2006, 0, 0, 0},
        {"LDC Cobalt", "usb:0471:0888", USB, 0x0471, 0x0888, 0, 0, 0},
        {"LDC Galileo Sol", "irda:0x1234abcd", IRDA, 0, 0, 0x1234abcdu, 1, 0},
        {"LDC OSTC 4", "bluetooth:00:80:25:4A:0B:1C", BLUETOOTH, 0, 0, 0x0080254A0B1Cull, 0, 0},
        // The serial cable of a model with other transports is kept as it was.
        {"LDC OSTC 4", "/dev/ttyUSB0", 0, 0, 0, 0, 0, 0},
    };
    // The document for plainDive: the date and time come from its fields, the fingerprint is empty
    // because plainDive is given none, and there are no samples.
    const std::string expected =
        "<profile udcf='1'><device><model></model></device><REPGROUP><DIVE><PROGRAM><fingerprint>"
        "</fingerprint></PROGRAM><DATE>2024-03-05</DATE><TIME>09:04:03</TIME><DURATION>00</DURATION>"
        "<SAMPLES></SAMPLES></DIVE></REPGROUP></profile>";
    for (const Case& c : cases) {
        // Together with the SetUp that follows, gives each case a new StandIn and script, so the
        // single-open and release counts below cover only that case.
        lib->reset();
        SetUp();
        std::string xml;
        EXPECT_EQ(downloadError(c.type, c.port, &xml), "") << c.port;
        EXPECT_EQ(xml, expected) << c.port;
        // A serial port such as "/dev/ttyUSB0" expects transport 0 and all ids zero, because it
        // goes to the serial open instead of a transport open.
        EXPECT_EQ(record().opened_transport, c.transport) << c.port;
        EXPECT_EQ(record().opened_vid, c.vid) << c.port;
        EXPECT_EQ(record().opened_pid, c.pid) << c.port;
        EXPECT_EQ(record().opened_address, c.address) << c.port;
        EXPECT_EQ(record().opened_lsap, c.lsap) << c.port;
        // Only IrDA uses lsap, here 1, and the Bluetooth channel is expected to be 0.
        EXPECT_EQ(record().opened_port, c.channel) << c.port;
        EXPECT_EQ(record().devices_opened, 1u) << c.port;
        // The serial name must be the port itself for the serial case and stay empty for every
        // other transport.
        EXPECT_EQ(record().serial_name, std::string(c.transport ? "" : c.port)) << c.port;
        expectReleased();
    }
}

// A port that is not present, or that the model's filter rejects, fails before any open is tried.
TEST_P(LibdcDevicesTest, DeviceNotConnected) {
    struct Case {
        const char* type;
        const char* port;
        const char* error;
    };
    const Case cases[] = {
        {"LDC EON Steel", "usbhid:1493:0036", "The EON Steel (USB 1493:0036) is not connected. Plug it in and try again."},
        // Present, but the model's filter does not pass it.
        {"LDC Aladin Square", "usbhid:1493:0033", "The Aladin Square (USB 1493:0033) is not connected. Plug it in and try again."},
        {"LDC Cobalt", "usb:0471:0889", "The Cobalt (USB 0471:0889) is not connected. Plug it in and try again."},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(downloadError(c.type, c.port), c.error) << c.port;
        // Transport 0 and zero opens confirm that the failure came from the lookup, not from an
        // open call.
        EXPECT_EQ(record().opened_transport, 0) << c.port;
        EXPECT_EQ(record().devices_opened, 0u) << c.port;
        expectReleased();
    }
}

// transport_open_status makes the transport open fail with that status; the message depends on the
// status and the transport, while the log always names the port and the status text from errmsg.
TEST_P(LibdcDevicesTest, OpenFailuresAreExplainedAndTheLibrarysReasonLogged) {
    struct Case {
        const char* type;
        const char* port;
        int status;
        const char* error;
        const char* logged;
    };
    const Case cases[] = {
        {"LDC EON Steel", "usbhid:1493:0030", -5,
         "The system refused access to the EON Steel (USB 1493:0030). The agent's package installs "
         "a udev rule that gives you access to dive computers: unplug the computer, plug it in "
         "again and retry. If it still fails, close any other program using it.",
         "Opening usbhid:1493:0030 failed: Access denied"},
        {"LDC Cobalt", "usb:0471:0888", -4,
         "The Cobalt (USB 0471:0888) is not connected. Plug it in and try again.",
         "Opening usb:0471:0888 failed: No device found"},
        {"LDC OSTC 4", "bluetooth:00:80:25:4A:0B:1C", -4,
         "The OSTC 4 (Bluetooth 00:80:25:4A:0B:1C) was not found. Switch its Bluetooth on, bring "
         "it close and try again.",
         "Opening bluetooth:00:80:25:4A:0B:1C failed: No device found"},
        {"LDC OSTC 4", "bluetooth:00:80:25:4A:0B:1C", -5,
         "The system refused access to the OSTC 4 (Bluetooth 00:80:25:4A:0B:1C). Close any other "
         "program using it, check that it is paired with this computer, and try again.",
         "Opening bluetooth:00:80:25:4A:0B:1C failed: Access denied"},
        {"LDC Galileo Sol", "irda:0x1234abcd", -7,
         "The Galileo Sol (IrDA 0x1234abcd) did not answer. Check that it is switched on and ready "
         "to transfer, then try again.",
         "Opening irda:0x1234abcd failed: Timeout"},
        {"LDC Galileo Sol", "irda:0x1234abcd", -6,
         "The Galileo Sol (IrDA 0x1234abcd) could not be opened (Input/output error).",
         "Opening irda:0x1234abcd failed: Input/output error"},
    };
    for (const Case& c : cases) {
        lib->reset();
        SetUp();
        // SetUp has cleared the log already; clearing again just before the download keeps the
        // logHas check to this case's lines.
        Logger::clear();
        script().transport_open_status = c.status;
        EXPECT_EQ(downloadError(c.type, c.port), c.error) << c.port;
        // The library's reason goes to the log at WARNING level, while the user sees the explained
        // message.
        EXPECT_TRUE(logHas("WARNING", c.logged)) << c.logged;
        EXPECT_EQ(record().devices_opened, 0u);
        expectReleased();
    }
}

// The library is scripted to report every transport in 0x1F except the one the model needs, and
// both downloading and listing must explain that.
TEST_P(LibdcDevicesTest, TransportTheLibraryLacksIsExplained) {
    struct Case {
        const char* type;
        const char* port;
        unsigned int transport;
        const char* what;
    };
    const Case cases[] = {
        {"LDC Aladin Square", "usbhid:c251:2006", USBHID,
         "was built without USB HID support, which the Scubapro Aladin Square needs. Install a "
         "libdivecomputer built with hidapi (or libusb), or point the setting LIBDC_PATH to one."},
        {"LDC Cobalt", "usb:0471:0888", USB,
         "was built without USB support, which the Atomic Aquatics Cobalt needs. Install a "
         "libdivecomputer built with libusb, or point the setting LIBDC_PATH to one."},
        {"LDC Galileo Sol", "irda:0x1234abcd", IRDA,
         "was built without IrDA support, which the Uwatec Galileo Sol needs. Install a "
         "libdivecomputer built with the Linux IrDA headers, or point the setting LIBDC_PATH to one."},
        {"LDC OSTC 4", "bluetooth:00:80:25:4A:0B:1C", BLUETOOTH,
         "was built without Bluetooth serial support, which the Heinrichs Weikamp OSTC 4 needs. "
         "Install a libdivecomputer built with BlueZ's libbluetooth, or point the setting "
         "LIBDC_PATH to one."},
    };
    for (const Case& c : cases) {
        // The message is built before SetUp reruns; version() depends only on the test parameter,
        // so the order does not change it.
        const std::string message = "The libdivecomputer library in use (" + version() + ") " + c.what;
        lib->reset();
        SetUp();
        // Clearing only the needed bit leaves every other transport in 0x1F reported, so the
        // missing bit alone causes the failure.
        script().transports = 0x1F & ~c.transport;
        EXPECT_EQ(downloadError(c.type, c.port), message) << c.port;
        // The missing transport is detected before any open, so nothing was opened.
        EXPECT_EQ(record().opened_transport, 0) << c.port;
        {
            // A second computer with an empty port lets LibdcDevices be queried directly for the
            // missing bit and its message.
            ComputerLibdc computer(c.type, "");
            LibdcDevices devices(computer.libdc, computer.context.get(), computer.descriptor.get());
            EXPECT_EQ(devices.missingTransports(), c.transport);
            EXPECT_EQ(devices.missingMessage(), message);
            // The library is not even asked.
            const unsigned int asked = record().iterators_made;
            EXPECT_TRUE(devices.list().empty());
            EXPECT_EQ(record().iterators_made, asked);
        }
        // With nothing else to offer, the listing says why.
        if (c.transport != BLUETOOTH) {  // the OSTC 4 would scan for Bluetooth LE devices
            // For these models the library's listing is the only source of devices, so findDevices
            // throws the same message instead of returning an empty list.
            EXPECT_EQ(errorOf([&] { ComputerLibdc::findDevices(c.type, 100, [] { return false; }); }),
                      message);
        }
    }
}

// A library that cannot say which transports it has: the transports whose calls it exports
// count, and one left out of its build answers UNSUPPORTED when used.
TEST_P(LibdcDevicesTest, WithoutTheTransportQueryTheExportedCallsCount) {
    // The scripted transport query would report USB HID as missing, but that query is removed from
    // the table below, so this value must not be what LibdcDevices uses.
    script().transports = 0x1F & ~USBHID;
    ComputerLibdc computer("LDC Aladin Square", "");
    // A copy of the table, so removing pointers here leaves the computer's own table untouched.
    libdivecomputer_t table = computer.libdc;
    table.dc_context_get_transports = nullptr;
    table.dc_irda_open = nullptr;
    LibdcDevices devices(table, computer.context.get(), computer.descriptor.get());
    // Only the five bits of 0x1F are compared: every transport whose open call is still exported
    // counts, so USB HID counts and IrDA, whose open was removed, does not.
    EXPECT_EQ(devices.libraryTransports() & 0x1F, 0x1Fu & ~static_cast<unsigned int>(IRDA));
    // USB HID counts as present, so nothing is reported missing ahead of time.
    EXPECT_EQ(devices.missingTransports(), 0u);
    Logger::clear();
    // Listing asks the library, which answers that USB HID is unsupported; the result is an empty
    // list plus the warning checked below.
    EXPECT_TRUE(devices.list().empty());
    const std::string message = "The libdivecomputer library in use (" + version() +
                                ") was built without USB HID support, which the Scubapro Aladin "
                                "Square needs. Install a libdivecomputer built with hidapi (or "
                                "libusb), or point the setting LIBDC_PATH to one.";
    EXPECT_TRUE(logHas("WARNING", message));
    // Opening the port gives the same explanation as an exception, so the user sees what the log
    // recorded.
    EXPECT_EQ(errorOf([&] { devices.open(DevicePort::parse("usbhid:c251:2006")); }), message);
}

NR_BOTH_INTERFACES(LibdcDevicesTest);
