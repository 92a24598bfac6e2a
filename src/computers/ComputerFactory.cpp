#include "computers/ComputerFactory.h"

#include <dirent.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

#include <boost/format.hpp>

#include "computers/DevicePort.h"
#include "computers/DeviceWatch.h"
#include "computers/UsbDiveComputers.h"
#include "core/InstallSettings.h"
#include "core/Logger.h"
#include "core/NRException.h"
#include "libdc/ComputerLibdc.h"
#include "native/ComputerMares.h"
#include "native/ComputerSuunto.h"

namespace fs = std::filesystem;

namespace {

bool startsWith(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

bool isNumbered(const std::string& name, const std::string& prefix) {
    return startsWith(name, prefix) && name.size() > prefix.size() &&
           name.find_first_not_of("0123456789", prefix.size()) == std::string::npos;
}

// ttyUSB<n> and ttyACM<n>: the USB-serial devices of Linux.
bool isUsbSerialName(const std::string& name) { return isNumbered(name, "ttyUSB") || isNumbered(name, "ttyACM"); }

std::string folderPath(const std::string& folder) {
    if (!folder.empty() && folder.back() == '/') return folder;
    return folder + "/";
}

// The first line of a sysfs attribute, without its line end; empty when unreadable.
std::string attribute(const fs::path& file) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' '))
        line.pop_back();
    return line;
}

// The USB attributes of a tty device, read from sysfs.
struct UsbSerialInfo {
    std::string driver;
    std::string serial;
    int interfaceNumber = 0;
};

bool usbSerialInfo(const std::string& name, UsbSerialInfo& info) {
    std::error_code ec;
    fs::path root = fs::weakly_canonical(InstallSettings::get("SYS_DIR"), ec);
    if (ec) return false;
    fs::path device = fs::canonical(root / "class" / "tty" / name / "device", ec);
    if (ec) return false;

    // The tty's own device names its driver for usb-serial; a CDC-ACM tty's device is the
    // interface, which does.
    bool interfaceSeen = false;
    for (fs::path dir = device; !dir.empty() && dir != dir.root_path() && dir != root;
         dir = dir.parent_path()) {
        if (info.driver.empty()) {
            fs::path driver = fs::canonical(dir / "driver", ec);
            if (!ec) info.driver = driver.filename().string();
        }
        if (!interfaceSeen && fs::exists(dir / "bInterfaceNumber", ec)) {
            interfaceSeen = true;
            info.interfaceNumber =
                static_cast<int>(std::strtol(attribute(dir / "bInterfaceNumber").c_str(), nullptr, 16));
        }
        if (fs::exists(dir / "idVendor", ec)) {
            info.serial = attribute(dir / "serial");
            return true;
        }
    }
    return !info.driver.empty();
}

// A ttyS<n> port with a UART behind it. The kernel makes ttyS0..31 whether or not the machine has
// the hardware; those without have the type PORT_UNKNOWN (0) in sysfs. Read there rather than
// through TIOCGSERIAL: opening a serial port would raise its modem lines.
bool isRealLegacySerial(const std::string& name) {
    if (!isNumbered(name, "ttyS")) return false;
    const std::string type =
        attribute(fs::path(InstallSettings::get("SYS_DIR")) / "class" / "tty" / name / "type");
    return !type.empty() && type.find_first_not_of("0123456789") == std::string::npos &&
           std::strtol(type.c_str(), nullptr, 10) != 0;
}

}  // namespace

void ListTTY(std::vector<std::string>& paths, std::vector<std::string>& names) {
    std::string folder = folderPath(InstallSettings::get("DEV_DIR"));
    DIR* dir = opendir(folder.c_str());
    if (!dir) throw NRException((boost::format("Error (%1%) while opening /dev") % errno).str());
    while (struct dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (startsWith(name, "tty.") || isUsbSerialName(name) || isRealLegacySerial(name)) {
            paths.push_back(folder + name);
            names.push_back(name);
        }
    }
    if (closedir(dir) != 0) LOG_INFO("Warning - Error while closing dir in ListTTY");
}

std::string knownPortName(const std::string& name) {
    if (startsWith(name, "tty.")) return name;
    if (!isUsbSerialName(name)) return "";
    UsbSerialInfo info;
    if (!usbSerialInfo(name, info)) return "";
    if (info.driver == "ftdi_sio")
        return info.serial.empty() ? "" : "tty.usbserial-" + info.serial;
    if (info.driver == "cp210x") return "tty.SLAB_USBtoUART";
    if (info.driver == "cdc_acm")
        return info.serial.empty() ? ""
                                   : "tty.usbmodem" + info.serial +
                                         std::to_string(info.interfaceNumber + 1);
    return "";
}

const char* const ComputerFactory::libraryHint =
    "More models need libdivecomputer, which was not found: install your distribution's "
    "libdivecomputer package where it has one (Fedora, Arch Linux, some Debian and Ubuntu "
    "releases), or build it from its source (./configure && make && sudo make install && "
    "sudo ldconfig).";

namespace {

// "Vyper (Nerelio internal driver)" and "M2 (NR internal driver)" are the Vyper and the M2.
std::string plainModel(const std::string& model) {
    const auto open = model.find(" (");
    return open == std::string::npos ? model : model.substr(0, open);
}

bool isEmulator(const ComputerSupport& record) {
    return record.ports.size() == 1 && record.ports[0] == ComputerSupport::NO_PORT_NEEDED;
}

}  // namespace

ComputerFactory::ComputerFactory() {
    const ComputerSupportList* library = nullptr;
    // Without the library only the native models are offered; a later factory tries again.
    try {
        library = ComputerLibdc::support();
    } catch (const std::exception& e) {
        library_problem = e.what();
        LOG_WARNING("%s", e.what());
    }
    const std::vector<const ComputerSupportList*> natives = {ComputerSuunto::support(), ComputerMares::support()};

    // A model both drivers read is offered once, with the native driver: it is the one tested
    // end to end here, it remembers the newest dive, and it needs nothing installed.
    std::set<std::string> nativeModels;  // make + '\n' + model
    for (const ComputerSupportList* list : natives)
        for (const ComputerSupport& record : *list)
            if (!isEmulator(record)) nativeModels.insert(record.make + '\n' + plainModel(record.model));

    auto add = [&](const ComputerSupport& record, bool fromLibrary) {
        std::vector<std::string>& known = ports_by_type[record.type];
        known.insert(known.end(), record.ports.begin(), record.ports.end());
        if (!fromLibrary) {
            computers[record.make].push_back(record);
            return;
        }
        if (nativeModels.count(record.make + '\n' + record.model)) return;
        ComputerSupportList& models = computers[record.make];
        // The library describes some models twice (one descriptor per family or transport); its
        // driver reads a type key with the first, so the first is the one listed.
        for (const ComputerSupport& listed : models)
            if (listed.type == record.type) return;
        models.push_back(record);
    };
    if (library)
        for (const ComputerSupport& record : *library) add(record, true);
    for (const ComputerSupportList* list : natives)
        for (const ComputerSupport& record : *list) add(record, false);
}

ComputerFactory::~ComputerFactory() = default;

std::string ComputerFactory::modelName(const std::string& type) {
    try {
        const ComputerFactory factory;
        for (const auto& make : factory.computers)
            for (const ComputerSupport& c : make.second)
                if (c.type == type) {
                    // "Vyper (Nerelio internal driver)" is a Vyper to the diver.
                    std::string name = c.model.substr(0, c.model.find(" ("));
                    return c.make + " " + name;
                }
    } catch (const std::exception&) {
    }
    // A library model the list leaves out for a native driver: "LDC " + make and model.
    if (type.compare(0, 4, "LDC ") == 0) return type.substr(4);
    return type;
}

void ComputerFactory::listPorts(std::vector<std::string>& paths, std::vector<std::string>& names) {
    ++m_scans;
    ListTTY(paths, names);
}

DeviceWatch& ComputerFactory::watch() {
    if (!m_watch) {
        // The serial ports and hidraw nodes are in the device folder; a USB device of its own
        // gets a node under bus/usb. The USB devices' folder of sysfs reports nothing on a real
        // machine but does on a test's own.
        const std::string dev = InstallSettings::get("DEV_DIR");
        m_watch.reset(new DeviceWatch({{dev, false},
                                       {dev + "/serial", false},
                                       {dev + "/serial/by-id", false},
                                       {dev + "/bus/usb", true},
                                       {InstallSettings::get("SYS_DIR") + "/bus/usb/devices", false}}));
        if (!m_watch->watching()) LOG_WARNING("The device folder %s cannot be watched: it is read every time", dev.c_str());
    }
    return *m_watch;
}

unsigned long ComputerFactory::deviceChanges() { return watch().generation(); }

std::map<std::string, std::string> ComputerFactory::allPorts() {
    LOG_INFO("Getting all ports");
    std::vector<std::string> paths, names;
    listPorts(paths, names);
    std::map<std::string, std::string> ports;
    for (size_t i = 0; i < paths.size(); ++i) ports[paths[i]] = names[i];
    return ports;
}

std::map<std::string, std::string> ComputerFactory::knownPorts() {
    std::vector<std::string> paths, names;
    listPorts(paths, names);
    std::map<std::string, std::string> ports;
    for (size_t i = 0; i < paths.size(); ++i) ports[paths[i]] = knownPortName(names[i]);
    return ports;
}

std::string ComputerFactory::detectConnectedDevice(const std::string& type) {
    LOG_INFO("Checking for interesting ports for %s", type.c_str());
    std::vector<std::string> paths, names;
    listPorts(paths, names);
    const std::vector<std::string>& known = ports_by_type[type];
    for (size_t i = 0; i < paths.size(); ++i) {
        LOG_INFO("Checking port %s - %s", paths[i].c_str(), names[i].c_str());
        std::string present = knownPortName(names[i]);
        if (present.empty()) present = names[i];
        else if (present != names[i])
            LOG_DEBUG("Port %s is known as '%s'", names[i].c_str(), present.c_str());
        for (const std::string& name : known) {
            LOG_DEBUG("Comparing '%s' with '%s' : %d", present.c_str(), name.c_str(),
                      name.compare(present));
            if (name == ComputerSupport::NO_PORT_NEEDED) return ComputerSupport::NO_PORT_NEEDED;
            if (name == present) return paths[i];
        }
    }
    LOG_DEBUG("Checking if a computer without port is ok...");
    for (const std::string& name : known) {
        LOG_DEBUG("Checking '%s'", name.c_str());
        if (name == ComputerSupport::NO_PORT_NEEDED) return ComputerSupport::NO_PORT_NEEDED;
    }
    LOG_INFO("No interesting port found !");
    NR_THROW("Not found");
}

bool ComputerFactory::isComputerPluggedin(const std::string& inUse) {
    // Asked every second: without a change in the device folders the last answer stands, with
    // no scan and no allocation.
    const unsigned long generation = deviceChanges();
    if (!m_presentRead || generation != m_presentGeneration) {
        std::vector<std::string> paths, names;
        listPorts(paths, names);
        std::vector<Present> present;
        for (size_t i = 0; i < paths.size(); ++i) present.push_back({paths[i], knownPortName(names[i])});
        m_usbPresent = UsbDiveComputers::plugged();
        m_present.swap(present);
        m_presentRead = true;
        m_presentGeneration = generation;
        m_answered = false;
    }
    if (m_answered && inUse == m_answerInUse) return m_answer;

    std::string finding;
    for (size_t i = 0; i < m_present.size() && finding.empty(); ++i) {
        // The port a running job holds is that job's computer, not a new one.
        if (!inUse.empty() && m_present[i].path == inUse) continue;
        const std::string& present = m_present[i].known;
        if (present.empty()) continue;
        for (const auto& entry : ports_by_type) {
            for (const std::string& name : entry.second) {
                if (name == present) {
                    finding = "Autodetect : Found something : '" + present + "' on '" + m_present[i].path + "'";
                    break;
                }
            }
            if (!finding.empty()) break;
        }
    }
    // A dive computer that is a USB device of its own is known by its ids alone.
    if (finding.empty())
        for (const std::string& usb : m_usbPresent)
            if (usb != inUse) {
                finding = "Autodetect : Found the USB dive computer " + usb;
                break;
            }
    const bool found = !finding.empty();
    if (!found) finding = "Autodetect : No interesting port found !";
    if (finding != m_watchFinding) {
        LOG_INFO("Autodetect : Checking for potential known ports");
        LOG_INFO("%s", finding.c_str());
        m_watchFinding = finding;
    }
    m_answered = true;
    m_answer = found;
    m_answerInUse = inUse;
    return found;
}

bool ComputerFactory::needsNoPort(const std::string& type) {
    auto known = ports_by_type.find(type);
    if (known == ports_by_type.end()) return false;
    for (const std::string& name : known->second)
        if (name == ComputerSupport::NO_PORT_NEEDED) return true;
    return false;
}

bool ComputerFactory::isKnownPortOf(const std::string& type, const std::string& name) {
    auto known = ports_by_type.find(type);
    if (known == ports_by_type.end()) return false;
    std::string present = knownPortName(name);
    if (present.empty()) return false;
    for (const std::string& port : known->second)
        if (port == present) return true;
    return false;
}

void ComputerFactory::checkComputer(const std::string& type, const std::string& port) {
    if (type == "SUUNTO EMU" || type == "MARES EMU") return;
    if (type != "SUUNTO" && type != "MARES" && type.compare(0, 4, "LDC ") != 0)
        throw NRException("ComputerFactory::createComputer : Computer requested unknown : " + type);
    if (port.empty() || port == ComputerSupport::NO_PORT_NEEDED) {
        LOG_WARNING("No port chosen for %s", type.c_str());
        throw NRException("Choose the port of your dive computer's cable");
    }
    const DevicePort where = DevicePort::parse(port);
    if (where.kind() != DevicePort::Kind::Serial && type.compare(0, 4, "LDC ") != 0)
        throw NRException("The " + type + " model connects only over its serial cable");
}

unsigned int ComputerFactory::transportsOf(const std::string& type) const {
    for (const auto& make : computers)
        for (const ComputerSupport& record : make.second)
            if (record.type == type) return record.transports;
    // A library model left out of the list for a native driver is still reached by its key.
    if (knowsType(type) && type.compare(0, 4, "LDC ") == 0) {
        try {
            for (const ComputerSupport& record : *ComputerLibdc::support())
                if (record.type == type) return record.transports;
        } catch (const std::exception&) {
        }
    }
    return 0;
}

std::vector<FoundDevice> ComputerFactory::findDevices(const std::string& type, int scanMs,
                                                      const std::function<bool()>& cancelled) {
    if (type.compare(0, 4, "LDC ") != 0) return {};
    return ComputerLibdc::findDevices(type, scanMs, cancelled);
}

Computer* ComputerFactory::createComputer(const std::string& type, const std::string& port) {
    checkComputer(type, port);
    if (type == "SUUNTO") return new ComputerSuunto(port);
    if (type == "SUUNTO EMU") return new ComputerSuunto("");
    if (type == "MARES") return new ComputerMares(port);
    if (type == "MARES EMU") return new ComputerMares("");
    if (type.compare(0, 4, "LDC ") == 0) return new ComputerLibdc(type, port);
    throw NRException("ComputerFactory::createComputer : Computer requested unknown : " + type);
}
