/*
 * Tests ComputerFactory's port listing, cable naming, plug-in detection, model lookup and driver
 * creation against a fake machine. FakeMachine builds a device folder and a sysfs tree under a
 * temporary folder and points NERELIO_DEV_DIR and NERELIO_SYS_DIR at them, so factories read those
 * instead of the real machine. A FakeMachine made later in a test takes the variables over. SetUp
 * points NERELIO_LIBDC_PATH at a file that does not exist and drops the cached catalogue, so each
 * test sees only the native models unless it sets the path to TestPaths::standinLibrary before
 * making a factory. The log is cleared so each check sees only the messages of the calls under
 * test.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "computers/ComputerFactory.h"
#include "computers/PortAdvice.h"
#include "core/Logger.h"
#include "core/NRException.h"
#include "libdc/ComputerLibdc.h"
#include "native/ComputerMares.h"
#include "native/ComputerSuunto.h"
#include "native/DeviceSuuntoEmu.h"
#include "native/SerialSimulator.h"
#include "TestPaths.h"

namespace fs = std::filesystem;

namespace {

// Lets a test drop the library's cached catalogue.
struct LibdcCache : ComputerLibdc {
    // Deletes ComputerLibdc's cached support_list and nulls it, so the next factory starts without
    // a catalogue and builds one from whatever NERELIO_LIBDC_PATH then names.
    static void forget() {
        delete support_list;
        support_list = nullptr;
    }
};

// A USB-serial cable as sysfs describes it.
struct Cable {
    std::string tty;     // ttyUSB0, ttyACM0
    std::string driver;  // ftdi_sio, cp210x, cdc_acm, pl2303
    std::string serial;  // empty: the device has no serial number
    // Written as two hex digits to bInterfaceNumber. For cdc_acm it shows in the known name as the
    // number plus one: serial ABC with interface 2 gives tty.usbmodemABC3.
    int interfaceNumber = 0;
};

// A fake device folder and sysfs root in a temporary folder, with the settings pointed at them.
class FakeMachine {
public:
    // mkdtemp fills in the XXXXXX of the local pattern and returns it; root copies the name before
    // pattern goes out of scope. The third argument 1 overwrites any value already set.
    FakeMachine() {
        char pattern[] = "/tmp/nerelio-factory.XXXXXX";
        root = mkdtemp(pattern);
        fs::create_directories(dev());
        fs::create_directories(sys() / "class" / "tty");
        setenv("NERELIO_DEV_DIR", dev().c_str(), 1);
        setenv("NERELIO_SYS_DIR", sys().c_str(), 1);
    }
    // Errors go to ec, so a failed removal never throws from the destructor.
    ~FakeMachine() {
        std::error_code ec;
        fs::remove_all(root, ec);
        unsetenv("NERELIO_DEV_DIR");
        unsetenv("NERELIO_SYS_DIR");
    }

    fs::path dev() const { return root / "dev"; }
    fs::path sys() const { return root / "sys"; }

    // A one-byte regular file stands for the device node: the code under test only needs the name
    // to be in the folder.
    void entry(const std::string& name) { std::ofstream(dev() / name).put('\0'); }

    // Lays the cable out as the kernel does: the USB device holds the serial number, its
    // interface the interface number, and the tty's device names the driver (the interface
    // itself for CDC-ACM, a port below it for usb-serial).
    void plug(const Cable& c) {
        // First plug of ttyUSB0 on ftdi_sio: it makes usb1/1-1 and its interface 1-1:1.0 with the
        // port folder 1-1:1.0/ttyUSB0. That folder's driver link points at
        // bus/usb/drivers/ftdi_sio, and class/tty/ttyUSB0/device points back at the port folder.
        entry(c.tty);
        // count, shared with plugUsb, numbers the device folders 1-1, 1-2 and so on, so several
        // devices in one machine never collide.
        fs::path usb = sys() / "devices" / "pci0000:00" / "usb1" / ("1-" + std::to_string(++count));
        fs::path intf = usb / (usb.filename().string() + ":1.0");
        fs::create_directories(intf);
        write(usb / "idVendor", "0403");
        if (!c.serial.empty()) write(usb / "serial", c.serial);
        char number[8];
        // Two lower-case hex digits, e.g. interface 2 gives "02".
        snprintf(number, sizeof number, "%02x", c.interfaceNumber);
        write(intf / "bInterfaceNumber", number);
        fs::path device = intf;
        if (c.driver != "cdc_acm") {
            device = intf / c.tty;
            fs::create_directories(device);
        }
        fs::path driver = sys() / "bus" / "usb" / "drivers" / c.driver;
        fs::create_directories(driver);
        // create_directory_symlink throws if the link already exists, so a tty can be plugged only
        // once per machine.
        fs::create_directory_symlink(driver, device / "driver");
        fs::create_directories(sys() / "class" / "tty" / c.tty);
        fs::create_directory_symlink(device, sys() / "class" / "tty" / c.tty / "device");
        // Every cable shows on the bus with the same 0403:6001 ids, whatever its driver.
        listOnBus(usb, 0x0403, 0x6001);
    }

    // A USB device of its own (a dive computer that is no serial cable), listed on the bus with
    // its interface beside it as the kernel does.
    void plugUsb(unsigned int vid, unsigned int pid) {
        fs::path usb = sys() / "devices" / "pci0000:00" / "usb1" / ("1-" + std::to_string(++count));
        fs::create_directories(usb / (usb.filename().string() + ":1.0"));
        listOnBus(usb, vid, pid);
    }

    // A legacy serial port: its node, and the UART type sysfs gives it (0: no hardware behind it).
    void legacySerial(const std::string& tty, const std::string& type) {
        // The type file holds the text as given, so the tests can hand in empty or non-numeric
        // types.
        entry(tty);
        fs::create_directories(sys() / "class" / "tty" / tty);
        write(sys() / "class" / "tty" / tty / "type", type);
    }

    std::string path(const std::string& name) const { return (dev() / name).string(); }

private:
    // Ends each attribute with a newline as sysfs does; the expected names, such as
    // tty.usbserial-PtTFP8W4 from serial PtTFP8W4, show that the reader drops it.
    static void write(const fs::path& file, const std::string& text) { std::ofstream(file) << text << "\n"; }

    // The ids are four lower-case hex digits, e.g. 0x1493 gives 1493. Both the device and its :1.0
    // interface are linked into bus/usb/devices, which is where the lookup reads them.
    void listOnBus(const fs::path& usb, unsigned int vid, unsigned int pid) {
        char id[8];
        snprintf(id, sizeof id, "%04x", vid);
        write(usb / "idVendor", id);
        snprintf(id, sizeof id, "%04x", pid);
        write(usb / "idProduct", id);
        fs::path bus = sys() / "bus" / "usb" / "devices";
        fs::create_directories(bus);
        fs::create_directory_symlink(usb, bus / usb.filename());
        fs::create_directory_symlink(usb / (usb.filename().string() + ":1.0"),
                                     bus / (usb.filename().string() + ":1.0"));
    }

    fs::path root;
    int count = 0;
};

class ComputerFactoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        // No library: only the native models, whatever the machine has installed.
        setenv("NERELIO_LIBDC_PATH", "/nonexistent/libdivecomputer.so.0", 1);
        // Runs after the path is set, so the next catalogue is built without the library.
        LibdcCache::forget();
        Logger::setLogLevel("DEBUG");
        // With level DEBUG and a cleared log, each test searches only its own messages.
        Logger::clear();
    }
    void TearDown() override {
        // Drops a catalogue a test may have loaded through its own path, so it is not kept for the
        // next test.
        LibdcCache::forget();
        unsetenv("NERELIO_LIBDC_PATH");
    }

    // Returns the message of an NRException thrown by f, or an empty string if f returns. Other
    // exception types are not caught and fail the test.
    static std::string errorOf(const std::function<void()>& f) {
        try {
            f();
        } catch (const NRException& e) {
            return e.what();
        }
        return "";
    }

    // Built before each test body, and so before any factory the test makes.
    FakeMachine machine;
};

TEST_F(ComputerFactoryTest, ListsTtyDotEntriesAndUsbSerialDevicesOnly) {
    // Only tty. names and ttyUSB or ttyACM followed by digits are expected: cu., ttyS0 without a
    // UART type, bare ttyUSB, ttyUSB0x, tty, tty1 and null are all left out. Keys are full paths
    // and values plain names.
    for (const char* name : {"tty.usbserial-PtTFP8W4", "cu.usbserial-PtTFP8W4", "ttyUSB0", "ttyACM12",
                             "ttyS0", "ttyUSB", "ttyUSB0x", "tty", "tty1", "null"})
        machine.entry(name);
    ComputerFactory factory;
    std::map<std::string, std::string> expected = {
        {machine.path("tty.usbserial-PtTFP8W4"), "tty.usbserial-PtTFP8W4"},
        {machine.path("ttyACM12"), "ttyACM12"},
        {machine.path("ttyUSB0"), "ttyUSB0"},
    };
    EXPECT_EQ(factory.allPorts(), expected);
    EXPECT_NE(Logger::toString().find("Getting all ports"), std::string::npos);
}

// The kernel makes ttyS0..31 on every machine; only those with a UART are ports to offer.
TEST_F(ComputerFactoryTest, ListsTheLegacySerialPortsWithAUartOnly) {
    // A port is kept only when its name is ttyS followed by digits and its sysfs type is a number
    // other than 0. An empty type, "x", a missing entry, a bare ttyS and ttyS6x are all dropped.
    struct Case {
        const char* tty;
        const char* type;  // nullptr: no sysfs entry
        bool listed;
    } cases[] = {
        {"ttyS0", "4", true},     // 16550A
        {"ttyS1", "0", false},    // PORT_UNKNOWN
        {"ttyS2", nullptr, false},
        {"ttyS31", "1", true},
        {"ttyS4", "", false},
        {"ttyS5", "x", false},
        {"ttyS", "4", false},
        {"ttyS6x", "4", false},
    };
    std::map<std::string, std::string> expected;
    for (const Case& c : cases) {
        if (c.type) machine.legacySerial(c.tty, c.type);
        else machine.entry(c.tty);
        if (c.listed) expected[machine.path(c.tty)] = c.tty;
    }
    ComputerFactory factory;
    EXPECT_EQ(factory.allPorts(), expected);
    // Offered, but known to no model's cable.
    for (const auto& port : factory.knownPorts()) EXPECT_EQ(port.second, "") << port.first;
    EXPECT_FALSE(factory.isComputerPluggedin());

    std::vector<std::string> present;
    for (const PortAdvice::Port& port : PortAdvice::presentPorts()) present.push_back(port.name);
    // Sorted so that only the set of names returned by presentPorts is compared, not their order.
    std::sort(present.begin(), present.end());
    EXPECT_EQ(present, (std::vector<std::string>{"ttyS0", "ttyS31"}));
}

TEST_F(ComputerFactoryTest, OnlyTheTtyDotEntryOfATtyAndCuPair) {
    machine.entry("tty.usbserial-PtTFP8W4");
    machine.entry("cu.usbserial-PtTFP8W4");
    std::vector<std::string> paths, names;
    // Of a tty. and cu. twin, only the tty. entry is kept.
    ListTTY(paths, names);
    EXPECT_EQ(paths, std::vector<std::string>{machine.path("tty.usbserial-PtTFP8W4")});
    EXPECT_EQ(names, std::vector<std::string>{"tty.usbserial-PtTFP8W4"});
}

TEST_F(ComputerFactoryTest, ListTtyAppendsToWhatTheListsHold) {
    machine.entry("ttyUSB3");
    std::vector<std::string> paths = {"kept"}, names = {"kept"};
    ListTTY(paths, names);
    EXPECT_EQ(paths, (std::vector<std::string>{"kept", machine.path("ttyUSB3")}));
    EXPECT_EQ(names, (std::vector<std::string>{"kept", "ttyUSB3"}));
}

TEST_F(ComputerFactoryTest, UnreadableDeviceFolderFailsEveryPortOperation) {
    // The folder is absent, so each of the three calls throws on opening it. The message says /dev
    // whatever NERELIO_DEV_DIR holds.
    setenv("NERELIO_DEV_DIR", (machine.dev() / "missing").c_str(), 1);
    ComputerFactory factory;
    EXPECT_EQ(errorOf([&] { factory.allPorts(); }), "Error (2) while opening /dev");
    EXPECT_EQ(errorOf([&] { factory.isComputerPluggedin(); }), "Error (2) while opening /dev");
    EXPECT_EQ(errorOf([&] { factory.detectConnectedDevice("SUUNTO"); }), "Error (2) while opening /dev");
}

TEST_F(ComputerFactoryTest, KnownNameComesFromTheCablesUsbAttributes) {
    struct Case {
        Cable cable;
        std::string known;
    } cases[] = {
        {{"ttyUSB0", "ftdi_sio", "PtTFP8W4", 0}, "tty.usbserial-PtTFP8W4"},
        {{"ttyUSB1", "ftdi_sio", "", 0}, ""},
        {{"ttyUSB2", "cp210x", "0001", 0}, "tty.SLAB_USBtoUART"},
        {{"ttyACM0", "cdc_acm", "0123456", 0}, "tty.usbmodem01234561"},
        {{"ttyACM1", "cdc_acm", "ABC", 2}, "tty.usbmodemABC3"},
        {{"ttyUSB3", "pl2303", "X1", 0}, ""},
    };
    for (const Case& c : cases) machine.plug(c.cable);
    for (const Case& c : cases) EXPECT_EQ(knownPortName(c.cable.tty), c.known) << c.cable.tty;

    machine.entry("ttyUSB9");  // in /dev but unknown to sysfs
    EXPECT_EQ(knownPortName("ttyUSB9"), "");
    // A name already in tty. form comes back as it is; a legacy port gets none.
    EXPECT_EQ(knownPortName("tty.usbserial-X"), "tty.usbserial-X");
    EXPECT_EQ(knownPortName("ttyS0"), "");

    ComputerFactory factory;
    // knownPorts keeps every listed path, with an empty name when the cable is not recognised.
    std::map<std::string, std::string> known = factory.knownPorts();
    EXPECT_EQ(known[machine.path("ttyUSB0")], "tty.usbserial-PtTFP8W4");
    EXPECT_EQ(known[machine.path("ttyUSB9")], "");
    // The user sees the plain device name.
    EXPECT_EQ(factory.allPorts()[machine.path("ttyUSB0")], "ttyUSB0");
}

TEST_F(ComputerFactoryTest, PluggedInOnlyWhenAPresentPortIsKnownToAModel) {
    struct Case {
        const char* what;
        std::vector<std::string> entries;
        std::vector<Cable> cables;
        bool pluggedIn;
        std::vector<std::pair<unsigned, unsigned>> usb = {};
        // found defaults to the cable message, so only the USB rows name their own.
        const char* found = "Autodetect : Found something : 'tty.usbserial-PtTFP8W4'";
    } cases[] = {
        {"nothing", {}, {}, false},
        {"native Suunto cable, macOS name", {"tty.usbserial-PtTFP8W4"}, {}, true},
        {"unknown tty. names", {"tty.Bluetooth-Incoming-Port", "tty.usbserial-OTHER"}, {}, false},
        {"cu. entry only", {"cu.usbserial-PtTFP8W4"}, {}, false},
        {"FTDI cable with the known serial", {}, {{"ttyUSB0", "ftdi_sio", "PtTFP8W4", 0}}, true},
        {"FTDI cable with another serial", {}, {{"ttyUSB0", "ftdi_sio", "FT00AAAA", 0}}, false},
        {"USB-serial device without sysfs entry", {"ttyUSB0"}, {}, false},
        {"Suunto EON Steel on USB", {}, {}, true, {{0x1493, 0x0030}},
         "Autodetect : Found the USB dive computer usbhid:1493:0030"},
        {"Atomic Cobalt on USB", {}, {}, true, {{0x0471, 0x0888}},
         "Autodetect : Found the USB dive computer usb:0471:0888"},
        {"another device of a dive computer maker", {}, {}, false, {{0x1493, 0x0001}}},
        {"a mouse", {}, {}, false, {{0x046d, 0xc077}}},
    };
    for (const Case& c : cases) {
        // A fresh machine for each case points the variables at its own tree for that iteration's
        // factory.
        FakeMachine m;
        for (const std::string& e : c.entries) m.entry(e);
        for (const Cable& cable : c.cables) m.plug(cable);
        for (const auto& ids : c.usb) m.plugUsb(ids.first, ids.second);
        Logger::clear();
        ComputerFactory factory;
        EXPECT_EQ(factory.isComputerPluggedin(), c.pluggedIn) << c.what;
        std::string log = Logger::toString();
        EXPECT_NE(log.find("Autodetect : Checking for potential known ports"), std::string::npos);
        // A serial port counts only when its known name is one a model lists. A USB device counts
        // only when its ids match a dive computer, logged with the usbhid: or usb: prefix the row
        // expects.
        EXPECT_NE(log.find(c.pluggedIn ? c.found : "Autodetect : No interesting port found !"),
                  std::string::npos)
            << c.what;
    }
}

// The device watch asks every second: it logs what it finds only when that changes, and the
// running job's own port is no new computer.
TEST_F(ComputerFactoryTest, WatchLogsChangesOnlyAndIgnoresThePortInUse) {
    const std::string cable = machine.path("tty.usbserial-PtTFP8W4");
    const char* found = "Autodetect : Found something : 'tty.usbserial-PtTFP8W4'";
    const char* none = "Autodetect : No interesting port found !";
    struct Step {
        const char* what;
        bool plugged;       // the cable is in the device folder
        bool inUse;         // a job reads from it
        bool expected;      // a computer counts as plugged in
        const char* logged; // the finding logged by this call, or null for none
    } steps[] = {
        {"first look, nothing", false, false, false, none},
        {"nothing again", false, false, false, nullptr},
        {"cable plugged in", true, false, true, found},
        {"cable still there", true, false, true, nullptr},
        {"cable read by the job", true, true, false, none},
        {"job still reading", true, true, false, nullptr},
        {"job over", true, false, true, found},
        {"cable unplugged", false, false, false, none},
    };
    ComputerFactory factory;
    for (const Step& s : steps) {
        // entry recreates the file on each plugged step. fs::remove returns false for a missing
        // file instead of throwing, so unplugged steps need nothing present.
        if (s.plugged) machine.entry("tty.usbserial-PtTFP8W4");
        else fs::remove(cable);
        Logger::clear();
        // The cable's path as the port in use keeps it from counting; an empty string means no
        // port is in use.
        EXPECT_EQ(factory.isComputerPluggedin(s.inUse ? cable : std::string()), s.expected) << s.what;
        const std::string log = Logger::toString();
        if (s.logged) {
            EXPECT_NE(log.find("Autodetect : Checking for potential known ports"), std::string::npos) << s.what;
            EXPECT_NE(log.find(s.logged), std::string::npos) << s.what;
        } else {
            // When the result is unchanged nothing starting with Autodetect is logged, not even
            // the Checking line.
            EXPECT_EQ(log.find("Autodetect"), std::string::npos) << s.what << ": " << log;
        }
    }
}

// The watch reads the device folders again only when something came or went: the simulator's
// terminal linked in as the Suunto cable is seen, then its removal, with no scan in between.
TEST_F(ComputerFactoryTest, WatchScansOnlyWhenADeviceComesOrGoes) {
    SerialSimulator simulator(new DeviceSuuntoEmu());
    // The cable entry is made a link to this terminal, so the watch sees an entry that points at
    // something that exists.
    const std::string terminal = simulator.start();
    const std::string cable = machine.path("tty.usbserial-PtTFP8W4");
    // A USB bus's folder of device nodes, as /dev/bus/usb/001 is.
    fs::create_directories(machine.dev() / "bus" / "usb" / "001");
    ComputerFactory factory;
    EXPECT_FALSE(factory.isComputerPluggedin());
    // The first call reads the folders once, so the count starts at 1.
    unsigned long scans = factory.scans();
    EXPECT_EQ(scans, 1u);

    struct Step {
        const char* what;
        std::function<void()> change;
        std::string inUse;
        bool expected;
        bool scanned;
    } steps[] = {
        {"nothing yet", [] {}, "", false, false},
        {"nothing still", [] {}, "", false, false},
        {"simulator linked in", [&] { fs::create_symlink(terminal, cable); }, "", true, true},
        {"still linked", [] {}, "", true, false},
        {"read by a job", [] {}, cable, false, false},
        {"job over", [] {}, "", true, false},
        {"link removed", [&] { fs::remove(cable); }, "", false, true},
        {"nothing left", [] {}, "", false, false},
        {"an unrelated entry", [&] { machine.entry("null"); }, "", false, true},
        {"a USB dive computer's node", [&] {
             // plugUsb lists the device in sysfs. The node made in dev/bus/usb/001 is the change
             // the watch must notice, so that subfolder is watched too.
             machine.plugUsb(0x1493, 0x0030);
             machine.entry("bus/usb/001/002");
         }, "", true, true},
        {"the USB node stays", [] {}, "", true, false},
    };
    for (const Step& s : steps) {
        // A step without a change expects no scan even when the port in use flips the result, so
        // that result comes from the ports of the last scan. An unrelated entry still counts as a
        // change.
        s.change();
        EXPECT_EQ(factory.isComputerPluggedin(s.inUse), s.expected) << s.what;
        EXPECT_EQ(factory.scans() - scans, s.scanned ? 1u : 0u) << s.what;
        scans = factory.scans();
    }
}

// A device folder that cannot be watched is read on every call; once it is there, it is watched.
TEST_F(ComputerFactoryTest, AFolderNotWatchedIsReadEveryTime) {
    setenv("NERELIO_DEV_DIR", (machine.dev() / "later").c_str(), 1);
    ComputerFactory factory;
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(errorOf([&] { factory.isComputerPluggedin(); }), "Error (2) while opening /dev");
    // Each failed call reads the folder again: two calls, two scans.
    EXPECT_EQ(factory.scans(), 2u);
    fs::create_directories(machine.dev() / "later");
    std::ofstream(machine.dev() / "later" / "tty.usbserial-PtTFP8W4").put('\0');
    // The first call after the folder appears scans and starts watching it; the second call does
    // not scan, which leaves a total of 3.
    EXPECT_TRUE(factory.isComputerPluggedin());
    EXPECT_TRUE(factory.isComputerPluggedin());
    EXPECT_EQ(factory.scans(), 3u);
}

TEST_F(ComputerFactoryTest, UsbDiveComputerInUseIsNoNewComputer) {
    machine.plugUsb(0x0471, 0x0888);
    ComputerFactory factory;
    // With its own usb: port in use, the only dive computer present does not count; with nothing
    // in use it does.
    EXPECT_FALSE(factory.isComputerPluggedin("usb:0471:0888"));
    EXPECT_TRUE(factory.isComputerPluggedin());
}

TEST_F(ComputerFactoryTest, DetectsTheModelsPortByName) {
    machine.entry("tty.Bluetooth-Incoming-Port");
    machine.plug({"ttyUSB0", "ftdi_sio", "PtTFP8W4", 0});
    ComputerFactory factory;
    // The ttyUSB0 cable is found by its known name even though its plain name differs; the
    // Bluetooth entry is passed over.
    EXPECT_EQ(factory.detectConnectedDevice("SUUNTO"), machine.path("ttyUSB0"));
    EXPECT_EQ(factory.detectConnectedDevice("SUUNTO EMU"), "NO PORT NEEDED");

    FakeMachine mac;
    mac.entry("tty.usbserial-PtTFP8W4");
    // mac repoints the device folder, and the same factory finds the tty. entry there, so the
    // folder is read again on this call.
    EXPECT_EQ(factory.detectConnectedDevice("SUUNTO"), mac.path("tty.usbserial-PtTFP8W4"));
}

TEST_F(ComputerFactoryTest, PortlessModelsNeedNoPortWhetherOrNotPortsArePresent) {
    ComputerFactory factory;
    EXPECT_EQ(factory.detectConnectedDevice("SUUNTO EMU"), "NO PORT NEEDED");
    EXPECT_NE(Logger::toString().find("Checking if a computer without port is ok..."), std::string::npos);
    machine.entry("tty.usbserial-PtTFP8W4");
    EXPECT_EQ(factory.detectConnectedDevice("MARES EMU"), "NO PORT NEEDED");
}

TEST_F(ComputerFactoryTest, NoKnownPortPresentIsNotFound) {
    machine.entry("tty.usbserial-OTHER");
    machine.plug({"ttyUSB0", "ftdi_sio", "FT00AAAA", 0});
    ComputerFactory factory;
    for (const char* type : {"SUUNTO", "NO SUCH TYPE", ""}) {
        Logger::clear();
        // A known type, an unknown type and an empty one all fail the same way, and only after the
        // search has logged that nothing was found.
        EXPECT_EQ(errorOf([&] { factory.detectConnectedDevice(type); }), "Not found") << type;
        std::string log = Logger::toString();
        EXPECT_NE(log.find("No interesting port found !"), std::string::npos);
        EXPECT_LT(log.find("No interesting port found !"), log.find("Not found"));
    }
}

TEST_F(ComputerFactoryTest, CreatesTheDriverOfTheExactTypeKey) {
    ComputerFactory factory;
    for (const char* type : {"LDC", "SUUNTO ", "suunto", "MARES EMU ", ""}) {
        Logger::clear();
        // Keys must match exactly: a trailing space or lower case makes a key unknown, and "LDC"
        // alone names no model. The error is thrown without being logged.
        EXPECT_EQ(errorOf([&] { delete factory.createComputer(type, "/dev/tty.x"); }),
                  std::string("ComputerFactory::createComputer : Computer requested unknown : ") + type);
        EXPECT_EQ(Logger::toString().find("Computer requested unknown"), std::string::npos);
    }

    // The emulator keys ignore the port.
    std::unique_ptr<Computer> mares(factory.createComputer("MARES EMU", "/dev/tty.x"));
    EXPECT_NE(dynamic_cast<ComputerMares*>(mares.get()), nullptr);
    std::unique_ptr<Computer> suunto(factory.createComputer("SUUNTO EMU", "/dev/tty.x"));
    EXPECT_NE(dynamic_cast<ComputerSuunto*>(suunto.get()), nullptr);
    // The port given to an emulator key is not logged.
    EXPECT_EQ(Logger::toString().find("/dev/tty.x"), std::string::npos);

    // Without the library its keys are known but the driver cannot be made.
    EXPECT_NE(errorOf([&] { delete factory.createComputer("LDC Suunto Vyper", "/dev/tty.x"); }), "");
}

TEST_F(ComputerFactoryTest, WithoutTheLibraryTheNativeModelsAreOffered) {
    ComputerFactory factory;
    std::set<std::string> types;
    // Each model must sit under its own make, and exactly four native types are expected without
    // the library.
    for (const auto& make : factory.computers)
        for (const ComputerSupport& c : make.second) {
            EXPECT_EQ(c.make, make.first);
            types.insert(c.type);
        }
    EXPECT_EQ(types, (std::set<std::string>{"MARES", "MARES EMU", "SUUNTO", "SUUNTO EMU"}));
    // What the list lacks is said: the loader's reason, and the note of how to get more models.
    EXPECT_NE(factory.library_problem.find("Impossible to load library"), std::string::npos) << factory.library_problem;
    EXPECT_NE(std::string(ComputerFactory::libraryHint).find("libdivecomputer"), std::string::npos);
    EXPECT_EQ(factory.ports_by_type["SUUNTO"], std::vector<std::string>{"tty.usbserial-PtTFP8W4"});
    std::string log = Logger::toString();
    auto at = log.find("Impossible to load library");
    ASSERT_NE(at, std::string::npos);
    EXPECT_NE(log.find("WARNING", at), std::string::npos);
}

TEST_F(ComputerFactoryTest, TheLibrarysModelsComeFirstAndALaterFactoryRetriesTheLibrary) {
    ComputerFactory without;
    // This factory failed to load the library, yet the next one made after the path changes does
    // load it.
    EXPECT_EQ(without.ports_by_type.count("LDC Suunto Vyper"), 0u);

    setenv("NERELIO_LIBDC_PATH", TestPaths::standinLibrary, 1);
    ComputerFactory with;
    EXPECT_EQ(with.library_problem, "");
    // The library's Vyper is read by the native driver, listed after the library's models.
    const ComputerSupportList& suunto = with.computers["Suunto"];
    // The native models follow the library's model under the same make.
    ASSERT_EQ(suunto.size(), 3u);
    EXPECT_EQ(suunto[0].type, "LDC Suunto EON Steel");
    EXPECT_EQ(suunto[1].type, "SUUNTO");
    EXPECT_EQ(suunto[2].type, "SUUNTO EMU");
    EXPECT_EQ(with.ports_by_type["LDC Suunto Vyper"].size(), 13u);
    // A model without a serial cable is never "no port needed": its device is searched for.
    EXPECT_TRUE(with.ports_by_type["LDC Uwatec Aladin Tec"].empty());
    EXPECT_EQ(errorOf([&] { with.detectConnectedDevice("LDC Uwatec Aladin Tec"); }), "Not found");
    // A model the library gives no port names is never found.
    EXPECT_EQ(errorOf([&] { with.detectConnectedDevice("LDC Mares Puck Pro"); }), "Not found");

    machine.plug({"ttyUSB0", "ftdi_sio", "PtTFP8W4", 0});
    // With the library loaded, the cable with the known serial is found for the library's model
    // too.
    EXPECT_EQ(with.detectConnectedDevice("LDC Suunto Vyper"), machine.path("ttyUSB0"));
}


TEST_F(ComputerFactoryTest, PortsOfEveryTransportAreCheckedByTheirText) {
    struct Case {
        const char* type;
        const char* port;
        const char* error;  // empty: accepted
    };
    // checkComputer is static and judges only the type and the port text. An empty port, a usbhid
    // port without both ids, an irda port without an address, and a non-serial port for a
    // serial-only native model each fail with the message shown. An emulator key accepts any port
    // text.
    const Case cases[] = {
        {"LDC Suunto EON Steel", "usbhid:1493:0030", ""},
        {"LDC Heinrichs Weikamp OSTC 4", "bluetooth:00:80:25:4A:0B:1C", ""},
        {"LDC Shearwater Perdix 2", "ble:D4:CA:6E:00:12:34", ""},
        {"LDC Suunto Vyper", "/dev/ttyUSB0", ""},
        {"SUUNTO", "/dev/ttyUSB0", ""},
        {"SUUNTO EMU", "usb:zz", ""},
        {"LDC Suunto EON Steel", "", "Choose the port of your dive computer's cable"},
        {"LDC Suunto EON Steel", "usbhid:1493", "The USB device \"usbhid:1493\" is not written as VID:PID in hex"},
        {"LDC Uwatec Galileo Sol", "irda:", "The IrDA device \"irda:\" has no address"},
        {"MARES", "bluetooth:00:80:25:4A:0B:1C", "The MARES model connects only over its serial cable"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(errorOf([&] { ComputerFactory::checkComputer(c.type, c.port); }), c.error) << c.port;
}

TEST_F(ComputerFactoryTest, TransportsAndDevicesOfAModel) {
    setenv("NERELIO_LIBDC_PATH", TestPaths::standinLibrary, 1);
    ComputerFactory factory;
    // transportsOf returns flags OR-ed together: library models combine several, and an unknown
    // type gives 0.
    EXPECT_EQ(factory.transportsOf("SUUNTO"), 1u);
    EXPECT_EQ(factory.transportsOf("MARES EMU"), 1u);
    EXPECT_EQ(factory.transportsOf("LDC Suunto EON Steel"), 4u | 32u);
    EXPECT_EQ(factory.transportsOf("LDC Heinrichs Weikamp OSTC 4"), 1u | 16u | 32u);
    EXPECT_EQ(factory.transportsOf("NO SUCH TYPE"), 0u);

    // never is the stop callback; it always returns false, so no search is cut short.
    auto never = [] { return false; };
    // A native model yields no devices to choose from.
    EXPECT_TRUE(ComputerFactory::findDevices("SUUNTO", 100, never).empty());
    struct Case {
        const char* type;
        const char* port;
        const char* label;
    };
    // The stand-in's own devices, one per transport the library drives.
    const Case cases[] = {
        {"LDC Atomic Aquatics Cobalt", "usb:0471:0888", "Cobalt (USB 0471:0888)"},
        {"LDC Uwatec Galileo Sol", "irda:0x1234abcd", "UWATEC Galileo Sol (IrDA 0x1234abcd)"},
    };
    for (const Case& c : cases) {
        std::vector<FoundDevice> found = ComputerFactory::findDevices(c.type, 100, never);
        ASSERT_EQ(found.size(), 1u) << c.type;
        EXPECT_EQ(found[0].port, c.port);
        EXPECT_EQ(found[0].label, c.label);
        // Each port findDevices returns is accepted by createComputer as it stands.
        EXPECT_EQ(errorOf([&] { delete factory.createComputer(c.type, found[0].port); }), "");
    }
    // An LDC type the library does not know makes findDevices throw.
    EXPECT_NE(errorOf([&] { ComputerFactory::findDevices("LDC No Such", 100, never); }), "");
}

}  // namespace
