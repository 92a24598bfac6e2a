/*
 * Drives ComputerLibdc against a scripted libdivecomputer: each test sets failures and data
 * through script(), runs construction or a download, then checks the call counters in record() and
 * the log lines. The helpers constructError and downloadError turn a thrown NRException into its
 * message text, so table cases compare one string and empty text means success. expectClosedOnce
 * checks that everything opened was closed. Loops whose cases change the script call lib->reset()
 * and SetUp() first, so counters and script start from zero. NR_BOTH_INTERFACES runs every test
 * once per library interface.
 */
#include <gtest/gtest.h>

#include <functional>

#include "LibdcTestSupport.h"
#include "core/NRException.h"
#include "libdc/ComputerLibdc.h"

namespace {

// Fixture whose helpers convert exceptions into text; callers then check counters in record()
// after the computer is gone.
class ComputerLibdcTest : public LibdcTest {
protected:
    // The computer lives only inside the try, so on success its destructor has already run when
    // the caller compares the release counters.
    std::string constructError(const std::string& type) {
        try {
            ComputerLibdc c(type, "/dev/ttyUSB0");
        } catch (const NRException& e) {
            return e.what();
        }
        // Empty text means the constructor did not throw.
        return "";
    }

    // Runs one download and returns its error text, empty on success.
    std::string downloadError(ComputerLibdc& c, std::string& xml) {
        try {
            // The zero return is only checked when no exception escapes; on a throw only the
            // message is returned.
            EXPECT_EQ(c.get_all_dives(xml), 0);
        } catch (const NRException& e) {
            return e.what();
        }
        return "";
    }

    // The device and the port were closed once each, the device first.
    void expectClosedOnce() {
        EXPECT_EQ(record().devices_closed, record().devices_opened);
        EXPECT_EQ(record().streams_closed, record().streams_opened);
        // A nonzero count here means the port was closed while the device still held it.
        EXPECT_EQ(record().stream_closed_while_device_open, 0u);
        // Every dive makes a parser, so a leak on any path shows up as unequal counts.
        EXPECT_EQ(record().parsers_destroyed, record().parsers_made);
    }
};

// Hook run by the stand-in before each dive.
struct DiveHook {
    // Called with the index of the dive about to be delivered.
    std::function<void(unsigned int)> fn;
    // A plain function plus a void* context fits a C-style callback slot; self must point at a
    // DiveHook that outlives the download.
    static void call(unsigned int index, void* self) { static_cast<DiveHook*>(self)->fn(index); }
};

}  // namespace

// Matching ignores case and needs the "LDC " prefix; a bare "vyper" resolves to model 1 rather
// than the Oceanic Vyper's 2, and "Suunto Vyper2" is not taken as "Suunto Vyper".
TEST_P(ComputerLibdcTest, TypeKeySelectsTheFirstMatchingModel) {
    struct Case {
        const char* type;
        unsigned int model;
    };
    const Case cases[] = {
        {"LDC Suunto Vyper", 1},   {"LDC sUUNTO vYPER", 1}, {"LDC vyper", 1},
        {"LDC Oceanic Vyper", 2},  {"LDC Suunto Vyper2", 3}, {"LDC Mares Puck Pro", 4},
        {"LDC puck pro", 4},
    };
    for (const Case& c : cases) {
        {
            // The inner scope ends the computer's life before the balance checks below.
            ComputerLibdc computer(c.type, "/dev/ttyUSB0");
            ASSERT_NE(computer.descriptor.get(), nullptr) << c.type;
            EXPECT_EQ(computer.libdc.dc_descriptor_get_model(computer.descriptor.get()), c.model) << c.type;
            // While the computer lives it holds exactly one descriptor; every other descriptor
            // seen during the search was already freed.
            EXPECT_EQ(record().descriptors_given - record().descriptors_freed, 1u) << c.type;
        }
        EXPECT_EQ(record().descriptors_given, record().descriptors_freed) << c.type;
        EXPECT_EQ(record().contexts_made, record().contexts_freed) << c.type;
        EXPECT_EQ(record().iterators_made, record().iterators_freed) << c.type;
    }
}

// Every failure path must release the descriptors, iterators and contexts taken so far, and log
// the same text it throws.
TEST_P(ComputerLibdcTest, ConstructorFailuresReleaseWhatWasTaken) {
    struct Case {
        const char* type;
        std::function<void(standin_script&)> setup;
        const char* error;
    };
    const Case cases[] = {
        {"SUUNTO", nullptr, "You are not asking for a LDC device"},
        {"LDC Nosuch Thing", nullptr, "No matching device found."},
        {"LDC Suunto Vyper", [](standin_script& s) { s.iterator_status = -3; },
         "Error searching for device : Out of memory"},
        {"LDC Suunto Vyper2",
         [](standin_script& s) {
             // The iterator fails during the walk instead of at creation, so descriptors already
             // handed out must still be freed.
             s.next_fail_at = 1;
             s.next_fail_status = -6;
         },
         "Error searching for device : Input/output error"},
        {"LDC Suunto Vyper", [](standin_script& s) { s.context_new_status = -3; },
         "Error allocating context : Out of memory"},
    };
    for (const Case& c : cases) {
        // Clears counters and script so each case starts from zero.
        lib->reset();
        SetUp();
        // Cases with a null setup fail on the type string alone.
        if (c.setup) c.setup(script());
        EXPECT_EQ(constructError(c.type), c.error);
        EXPECT_TRUE(logHas("ERROR", c.error)) << c.error;
        EXPECT_EQ(record().descriptors_given, record().descriptors_freed) << c.error;
        EXPECT_EQ(record().iterators_made, record().iterators_freed) << c.error;
        EXPECT_EQ(record().contexts_made, record().contexts_freed) << c.error;
    }
    // The model search walked every descriptor before giving up.
    lib->reset();
    SetUp();
    constructError("LDC Nosuch Thing");
    // With no match, every descriptor in the list is handed out once before the search gives up.
    EXPECT_EQ(record().descriptors_given, descriptors.size());
}

TEST_P(ComputerLibdcTest, ContextFollowsTheLogThreshold) {
    // Logger threshold to library log level: empty gives 4, CRITICAL 1, INFO 3, any other value 2.
    const std::pair<const char*, int> cases[] = {{"", 4}, {"CRITICAL", 1}, {"INFO", 3}, {"other", 2}};
    for (const auto& c : cases) {
        Logger::logLevel = c.first;
        ComputerLibdc computer("LDC Suunto Vyper", "/dev/ttyUSB0");
        EXPECT_EQ(record().loglevel, c.second) << c.first;
        EXPECT_EQ(record().logfunc_set, 1);
        // Before any download the status reads -1 dives read, -1 total, state 0 and percent 0.
        ComputerStatus s = computer.get_status();
        EXPECT_EQ(s.dives_read, -1);
        EXPECT_EQ(s.dives_total, -1);
        EXPECT_EQ(s.state, 0);
        EXPECT_EQ(s.percent, 0);
    }
    // logLevel is global and would leak into later tests.
    Logger::logLevel.clear();
}

TEST_P(ComputerLibdcTest, DownloadWithoutDivesGivesTheEnvelope) {
    // Makes the library emit a log message during open, so routing of library messages is visible.
    script().log_at_open = 1;
    ComputerLibdc computer("LDC Suunto Vyper", "/dev/ttyUSB0");
    // The document is appended to what xml already holds, not written over it.
    std::string xml = "kept:";
    EXPECT_EQ(downloadError(computer, xml), "");
    EXPECT_EQ(xml, std::string("kept:") + kEmptyDocument);
    ComputerStatus s = computer.get_status();
    EXPECT_EQ(s.dives_read, -1);
    // State 2 is reached when the download ends, whether it succeeded or failed.
    EXPECT_EQ(s.state, 2);
    EXPECT_STREQ(record().serial_name, "/dev/ttyUSB0");
    EXPECT_EQ(record().device_model, 1u);
    // 31 is 1+2+4+8+16, the five event kinds the handler accepts.
    EXPECT_EQ(record().events_mask, 31u);
    EXPECT_EQ(record().devices_opened, 1u);
    expectClosedOnce();
    // The order covers construction, open, both handler registrations, the download and the close.
    EXPECT_TRUE(logInOrder({
        "Creating ComputerLibdc", "Opening LibDiveComputer",
        "Trying to load backend for the asked computer", "Setting up logger for libdivecomputer",
        "Using type LDC Suunto Vyper on /dev/ttyUSB0", "Using backend on /dev/ttyUSB0",
        "Starting dowork", "Opening the device (Suunto Vyper, /dev/ttyUSB0).\n",
        "In suunto_vyper_device_open: Opening the port", "Registering the event handler.",
        "Registering the cancellation handler.", "Downloading the dives.", "Closing the device.",
    }));
    // Library messages are "LDC" lines named after the library's source file.
    bool found = false;
    // Library lines carry the "LDC" tag, the library's file and line, and the message text.
    for (const std::string& line : Logger::logs)
        found |= line.find(" - LDC      - suunto_vyper.c @ 42 - In suunto_vyper_device_open: "
                           "Opening the port") != std::string::npos;
    EXPECT_TRUE(found);
}

TEST_P(ComputerLibdcTest, EmptyPortOpensWithEmptyName) {
    ComputerLibdc computer("LDC Suunto Vyper", "");
    std::string xml;
    EXPECT_EQ(downloadError(computer, xml), "");
    // An empty port is passed to the library as an empty name, while the open message prints it as
    // null.
    EXPECT_TRUE(logHas("INFO", "Opening the device (Suunto Vyper, null).\n"));
    EXPECT_STREQ(record().serial_name, "");
}

TEST_P(ComputerLibdcTest, ProgressEventsSetThePercent) {
    setDives({plainDive(), plainDive()});
    // The first event has a total of 0, so it only warns; 1 of 3 gives 33 (33.33 kept as an int)
    // and 3 of 3 gives 100.
    setEvents({progressEvent(0, 0, 0), progressEvent(1, 3, 0), progressEvent(3, 3, 1)});
    ComputerLibdc computer("LDC Suunto Vyper", "/dev/ttyUSB0");
    std::vector<int> seen;
    // Records the percent as each dive starts, showing which events arrived before which dive.
    DiveHook hook{[&](unsigned int) { seen.push_back(computer.get_status().percent); }};
    script().before_dive = DiveHook::call;
    script().hook_context = &hook;
    std::string xml;
    EXPECT_EQ(downloadError(computer, xml), "");
    EXPECT_EQ(seen, (std::vector<int>{33, 100}));
    EXPECT_EQ(computer.get_status().percent, 100);
    EXPECT_EQ(computer.get_status().dives_read, 2);
    EXPECT_TRUE(logHas("WARNING", "Event: progress negative or zero !"));
    EXPECT_TRUE(logInOrder({"Received event of type '2'", "Event: progress 33.33% (1/3)",
                            "End of event handling", "Event: progress 100.00% (3/3)"}));
}

TEST_P(ComputerLibdcTest, OtherEventsAreLogged) {
    static const unsigned char bytes[] = {0x0A, 0xFF};
    standin_event waiting{}, devinfo{}, clock{}, vendor{};
    waiting.type = 1;
    devinfo.type = 4;
    // Model, firmware and serial are logged in decimal and as eight hex digits, e.g. 123456 is
    // 0x0001e240.
    devinfo.a = 5;
    devinfo.b = 17;
    devinfo.c = 123456;
    clock.type = 8;
    clock.a = 1234;
    clock.systime = 1700000000LL;
    vendor.type = 16;
    // Vendor bytes are logged one uppercase hex pair each, then the end-of-handling line.
    vendor.bytes = bytes;
    vendor.size = 2;
    setEvents({waiting, devinfo, clock, vendor});
    ComputerLibdc computer("LDC Suunto Vyper", "/dev/ttyUSB0");
    std::string xml;
    EXPECT_EQ(downloadError(computer, xml), "");
    EXPECT_TRUE(logHas("DEBUG", "Event: waiting for user action"));
    EXPECT_TRUE(logHas("INFO", "Event: model=5 (0x00000005), firmware=17 (0x00000011), "
                               "serial=123456 (0x0001e240)"));
    EXPECT_TRUE(logHas("DEBUG", "Event: systime=1700000000, devtime=1234"));
    EXPECT_TRUE(logInOrder({"Event: vendor=", "0A", "FF", "End of event handling"}));
    // The library only sends the five kinds asked for; any other is logged and ignored.
    computer.event_cb(64, nullptr);
    EXPECT_TRUE(logHas("WARNING", "unsupported kind of event received '64'"));
}

TEST_P(ComputerLibdcTest, CancelStopsTheDownloadAsCancelled) {
    setDives({plainDive(), plainDive(), plainDive()});
    ComputerLibdc computer("LDC Suunto Vyper", "/dev/ttyUSB0");
    DiveHook hook{[&](unsigned int index) {
        // Cancelling while dive 1 is about to be delivered leaves only dive 0 delivered.
        if (index == 1) computer.cancel();
    }};
    script().before_dive = DiveHook::call;
    script().hook_context = &hook;
    std::string xml;
    // Cancellation ends as an error, yet the device and port are still closed once.
    EXPECT_EQ(downloadError(computer, xml), "Download cancelled");
    EXPECT_EQ(computer.get_status().state, 2);
    EXPECT_EQ(computer.get_status().dives_read, 1);
    EXPECT_EQ(record().dives_delivered, 1u);
    expectClosedOnce();
}

// The worker may start after Cancel was pressed: the request must not be lost.
TEST_P(ComputerLibdcTest, CancelBeforeTheDownloadStartsIsKept) {
    setDives({plainDive(), plainDive()});
    ComputerLibdc computer("LDC Suunto Vyper", "/dev/ttyUSB0");
    // Cancel is called before get_all_dives; the request must still stop the download before any
    // dive is delivered.
    computer.cancel();
    std::string xml;
    EXPECT_EQ(downloadError(computer, xml), "Download cancelled");
    EXPECT_EQ(record().dives_delivered, 0u);
}

// Each case fails at one step of the run; the step's log line, the thrown text and the catch line
// come in that order, and whatever was opened is closed once.
TEST_P(ComputerLibdcTest, DeviceRunFailuresCloseWhatWasOpened) {
    struct Case {
        std::function<void(standin_script&)> setup;
        const char* error;
        const char* logLine;  // logged before the device is closed
    };
    const Case cases[] = {
        {[](standin_script& s) { s.serial_open_status = -4; },
         "Error opening device - Error code : No device found", "Error opening device."},
        {[](standin_script& s) { s.device_open_status = -5; },
         "Error opening device - Error code : Access denied", "Error opening device."},
        {[](standin_script& s) { s.set_events_status = -1; }, "Error registering the event handler ",
         "Error registering the event handler."},
        {[](standin_script& s) { s.set_cancel_status = -1; },
         "Error registering the cancellation handler ", "Error registering the cancellation handler."},
        {[](standin_script& s) { s.foreach_status = -7; }, "Error downloading the dives.",
         "Error downloading the dives."},
    };
    for (const Case& c : cases) {
        lib->reset();
        SetUp();
        c.setup(script());
        ComputerLibdc computer("LDC Suunto Vyper", "/dev/ttyUSB0");
        std::string xml;
        EXPECT_EQ(downloadError(computer, xml), c.error);
        EXPECT_EQ(computer.get_status().state, 2) << c.error;
        expectClosedOnce();
        EXPECT_TRUE(logInOrder({c.logLine, c.error, "Caught Exception in _get_all_dives"})) << c.error;
    }
}

TEST_P(ComputerLibdcTest, CloseFailureIsOnlyLogged) {
    // A close failure with -6 only warns; the download still succeeds with the full empty
    // document.
    script().close_status = -6;
    ComputerLibdc computer("LDC Suunto Vyper", "/dev/ttyUSB0");
    std::string xml;
    EXPECT_EQ(downloadError(computer, xml), "");
    EXPECT_EQ(xml, kEmptyDocument);
    EXPECT_TRUE(logHas("WARNING", "Error closing the device. Input/output error"));
}

// The port's form picks the transport: a device path means serial, "usbhid:" USB HID, "ble:"
// Bluetooth Low Energy, "usb:" needs VID:PID in hex. A model lacking that transport is refused
// before any stream opens.
TEST_P(ComputerLibdcTest, PortOfATransportTheModelLacksIsRefused) {
    struct Case {
        const char* type;
        const char* port;
        const char* error;
    };
    const Case cases[] = {
        {"LDC Uwatec Aladin Tec", "/dev/ttyUSB0",
         "The Uwatec Aladin Tec does not connect over a serial cable; it connects over USB HID."},
        {"LDC Perdix", "/dev/ttyUSB0",
         "The Shearwater Perdix does not connect over a serial cable; it connects over Bluetooth "
         "serial or Bluetooth Low Energy."},
        {"LDC Suunto Vyper", "usbhid:1493:0030",
         "The Suunto Vyper does not connect over USB HID; it connects over a serial cable."},
        {"LDC Uwatec Aladin Tec", "ble:00:11:22:33:44:55",
         "The Uwatec Aladin Tec does not connect over Bluetooth Low Energy; it connects over USB HID."},
        {"LDC Suunto Vyper", "usb:zz:1",
         "The USB device \"usb:zz:1\" is not written as VID:PID in hex"},
    };
    // No reset between cases; the zero counters hold because no case opens anything.
    for (const Case& c : cases) {
        ComputerLibdc computer(c.type, c.port);
        std::string xml;
        EXPECT_EQ(downloadError(computer, xml), c.error);
        EXPECT_EQ(computer.get_status().state, 2);
        EXPECT_EQ(record().streams_opened, 0u);
        EXPECT_EQ(record().opened_transport, 0);
    }
    // A model with a serial cable among others is opened on it.
    ComputerLibdc puck("LDC Puck Pro", "/dev/ttyUSB0");
    std::string xml;
    EXPECT_EQ(downloadError(puck, xml), "");
}

// Our own Bluetooth LE stream needs the library to take an application's stream.
TEST_P(ComputerLibdcTest, BluetoothLowEnergyNeedsTheCustomStream) {
    ComputerLibdc computer("LDC Puck Pro", "ble:D4:CA:6E:00:12:34");
    // With dc_custom_open cleared, a "ble:" port is refused with this message before any stream
    // opens.
    computer.libdc.dc_custom_open = nullptr;
    std::string xml;
    EXPECT_EQ(downloadError(computer, xml),
              "The libdivecomputer library in use cannot take a Bluetooth Low Energy connection "
              "from this program (dc_custom_open is missing).");
    EXPECT_EQ(record().streams_opened, 0u);
}

TEST_P(ComputerLibdcTest, MemoryDumpIsHex) {
    static const unsigned char memory[] = {0x00, 0x0A, 0xFF};
    script().dump = memory;
    script().dump_size = 3;
    ComputerLibdc computer("LDC Suunto Vyper", "/dev/ttyUSB0");
    std::string dump = "old";
    // Unlike the dive download, the dump replaces the string's old contents with two uppercase hex
    // digits per byte.
    EXPECT_EQ(computer._dump(dump), 0);
    EXPECT_EQ(dump, "000AFF");
    EXPECT_EQ(computer.get_status().state, 2);
    EXPECT_EQ(record().buffers_made, record().buffers_freed);
    expectClosedOnce();

    // Same computer reused; a failing dump still frees its buffer and closes the device again.
    script().dump_status = -6;
    try {
        computer._dump(dump);
        ADD_FAILURE() << "dump did not fail";
    } catch (const NRException& e) {
        EXPECT_STREQ(e.what(), "Error downloading the memory dump");
    }
    EXPECT_EQ(record().buffers_made, record().buffers_freed);
    // The message is logged twice before the catch line.
    EXPECT_TRUE(logInOrder({"Error downloading the memory dump", "Error downloading the memory dump",
                            "Caught Exception in _dump"}));
    expectClosedOnce();
}

// An error inside any of the library's callbacks stops the library, which returns normally; the
// error is raised once the library is out of the way, and the device is closed exactly once.
TEST_P(ComputerLibdcTest, CallbackErrorsAreRaisedAfterTheLibraryReturns) {
    static const unsigned char two[] = {0x01, 0x02};
    // A vendor sample of 2 bytes with null data makes the sample callback fail.
    static const standin_sample badVendor[] = {timeMs(0), vendorSample(1, nullptr, 2), timeMs(5000)};
    standin_event badEvent{};
    badEvent.type = 16;
    badEvent.size = 3;
    // Queued to arrive before a dive, with 3 bytes declared and no data.
    badEvent.before_dive = 1;

    struct Case {
        const char* name;
        std::function<void(std::vector<standin_dive>&, std::vector<standin_event>&)> setup;
        const char* error;
        unsigned int delivered;
    };
    // Delivered counts: a failure while parsing dive 1 leaves two dives delivered, while the event
    // case stops the library before dive 1 is delivered.
    const Case cases[] = {
        {"dive", [](std::vector<standin_dive>& d, std::vector<standin_event>&) { d[1].datetime_status = -6; },
         "Error parsing the datetime - Error code : -6", 2},
        {"sample",
         [](std::vector<standin_dive>& d, std::vector<standin_event>&) {
             d[1].samples = badVendor;
             d[1].nsamples = 3;
         },
         "Error in sample_cb : vendor sample of 2 bytes without its data", 2},
        {"event", [&](std::vector<standin_dive>&, std::vector<standin_event>& e) { e.push_back(badEvent); },
         "vendor event of 3 bytes without its data", 1},
    };
    for (const Case& c : cases) {
        lib->reset();
        SetUp();
        std::vector<standin_dive> d = {plainDive(two, 2), plainDive(two, 2), plainDive(two, 2)};
        std::vector<standin_event> e;
        c.setup(d, e);
        setDives(d);
        setEvents(e);
        ComputerLibdc computer("LDC Suunto Vyper", "/dev/ttyUSB0");
        std::string xml;
        EXPECT_EQ(downloadError(computer, xml), c.error) << c.name;
        EXPECT_EQ(record().dives_delivered, c.delivered) << c.name;
        EXPECT_EQ(computer.get_status().state, 2) << c.name;
        EXPECT_EQ(record().devices_opened, 1u);
        expectClosedOnce();
        EXPECT_TRUE(logInOrder({std::string("Caught Exception : ") + c.error,
                                "Caught Exception in _get_all_dives"}))
            << c.name;
        // The library returned normally, so its own download failure was never reported.
        EXPECT_FALSE(logHas("DEBUG", "Error downloading the dives.")) << c.name;
    }
}

TEST_P(ComputerLibdcTest, DiveErrorKeepsTheLogOrder) {
    static const unsigned char two[] = {0x01, 0x02};
    std::vector<standin_dive> d = {plainDive(two, 2), plainDive(two, 2)};
    // Only the second dive fails, so the first completes first.
    d[1].datetime_status = -6;
    setDives(d);
    ComputerLibdc computer("LDC Suunto Vyper", "/dev/ttyUSB0");
    std::string xml;
    EXPECT_EQ(downloadError(computer, xml), "Error parsing the datetime - Error code : -6");
    const char* message = "Error parsing the datetime - Error code : -6";
    // "Caught Exception : " appears twice because the error is caught, logged and thrown again at
    // two levels.
    EXPECT_TRUE(logInOrder({"Dive: number=2, size=4", "Parsing the datetime.",
                            "Error parsing the datetime.", "Destroying the parser.", message,
                            std::string("Caught Exception : ") + message,
                            std::string("Caught Exception : ") + message,
                            "Caught Exception in _get_all_dives"}));
    // The parser was destroyed once, inside the failing step, not again on the way out.
    int destroyed = 0;
    for (const std::string& m : allMessages()) destroyed += m == "Destroying the parser.";
    // Two destroys: one when dive 1 ends normally and one inside the failing step of dive 2.
    EXPECT_EQ(destroyed, 2);
    expectClosedOnce();
}

// Runs each test once per library interface; GetParam() names the interface in use.
NR_BOTH_INTERFACES(ComputerLibdcTest);
