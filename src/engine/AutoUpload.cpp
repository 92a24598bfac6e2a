/*
 * Keeps each dive computer's automatic-upload choice as one settings value under the prefix plus
 * its KnownDives identity. The value is "on" or "off", optionally followed by a blank and a device
 * port. known() merges computers with a remembered dive and computers whose entry is on, then
 * reads each one's choice; anyOn and bluetoothOn filter that list. Every writer goes through
 * settings.update and re-reads the value inside the change, so changing the flag keeps the device
 * and remembering a device keeps the flag.
 */
#include "engine/AutoUpload.h"

#include "computers/ComputerFactory.h"
#include "computers/DevicePort.h"
#include "core/Logger.h"
#include "engine/KnownDives.h"
#include "engine/SettingsProfile.h"

namespace {

const char* const PREFIX = "autoUpload_";

// "on" or "off", then a blank and the device when one is known.
struct Choice {
    bool on = false;
    std::string device;
};

// Anything but exactly "on" before the first blank reads as off, so a missing or empty value is
// off; "on ble:12" gives on with device "ble:12", while "on" alone gives no device.
Choice parseChoice(const std::string& value) {
    Choice c;
    const size_t blank = value.find(' ');
    c.on = value.substr(0, blank) == "on";
    if (blank != std::string::npos) c.device = value.substr(blank + 1);
    return c;
}

// The device is appended only when non-empty, so parsing the result gives back the same choice.
std::string formatChoice(const Choice& c) { return std::string(c.on ? "on" : "off") + (c.device.empty() ? "" : " " + c.device); }

// Serial ports, and text whose parse throws, are not devices, so neither is remembered.
bool isDevice(const std::string& port) {
    try {
        return !port.empty() && DevicePort::parse(port).kind() != DevicePort::Kind::Serial;
    } catch (const std::exception&) {
        return false;
    }
}

// Bluetooth serial and Low Energy both count; a device whose parse throws does not.
bool isBluetooth(const std::string& device) {
    try {
        const DevicePort::Kind kind = DevicePort::parse(device).kind();
        return kind == DevicePort::Kind::Bluetooth || kind == DevicePort::Kind::Ble;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

std::string AutoUpload::Computer::label() const {
    return ComputerFactory::modelName(type) + (serial.empty() ? "" : ", serial " + serial);
}

std::string AutoUpload::key(const std::string& type, const std::string& serial) {
    return PREFIX + KnownDives::identity(type, serial);
}

std::vector<AutoUpload::Computer> AutoUpload::known(SettingsProfile& settings) {
    std::vector<Computer> found;
    // Lists each type and serial pair once and reads its choice from the settings.
    auto add = [&found, &settings](const std::string& type, const std::string& serial) {
        for (const Computer& c : found)
            if (c.type == type && c.serial == serial) return;
        Computer c;
        c.type = type;
        c.serial = serial;
        const Choice choice = parseChoice(settings.read(key(type, serial)));
        c.on = choice.on;
        c.device = choice.device;
        found.push_back(c);
    };
    // Computers with a remembered dive come first, whether their choice is on or off.
    for (const KnownDives::Computer& k : KnownDives::computers(settings)) add(k.type, k.serial);
    const std::string prefix = PREFIX;
    for (const std::string& name : settings.names()) {
        std::string type, serial;
        // A computer whose dives were forgotten stays listed while the diver has it on.
        if (name.compare(0, prefix.size(), prefix) == 0 && KnownDives::parseIdentity(name.substr(prefix.size()), type, serial) &&
            isOn(type, serial, settings))
            add(type, serial);
    }
    return found;
}

unsigned long AutoUpload::changes(SettingsProfile& settings) { return settings.changes(); }

bool AutoUpload::isOn(const std::string& type, const std::string& serial, SettingsProfile& settings) {
    return parseChoice(settings.read(key(type, serial))).on;
}

bool AutoUpload::anyOn(const std::string& type, SettingsProfile& settings) {
    for (const Computer& c : known(settings))
        if (c.type == type && c.on) return true;
    return false;
}

std::vector<AutoUpload::Computer> AutoUpload::bluetoothOn(SettingsProfile& settings) {
    std::vector<Computer> out;
    for (const Computer& c : known(settings))
        if (c.on && isBluetooth(c.device)) out.push_back(c);
    return out;
}

void AutoUpload::set(const std::string& type, const std::string& serial, bool on, SettingsProfile& settings) {
    settings.update([&](SettingsProfile::Change& change) {
        // Re-read within the change, so the stored device survives and only the flag is replaced.
        Choice c = parseChoice(change.read(key(type, serial)));
        c.on = on;
        change.write(key(type, serial), formatChoice(c));
    });
    LOG_INFO("Automatic upload %s for %s %s", on ? "on" : "off", type.c_str(), serial.c_str());
}

int AutoUpload::setType(const std::string& type, bool on, SettingsProfile& settings) {
    int count = 0;
    // Listed before the change, so only the computers known at that point are touched.
    std::vector<Computer> all = known(settings);
    settings.update([&](SettingsProfile::Change& change) {
        // Restarts at zero whenever the callback runs, so the count reflects its last run.
        count = 0;
        for (const Computer& k : all) {
            if (k.type != type) continue;
            Choice c = parseChoice(change.read(key(k.type, k.serial)));
            c.on = on;
            change.write(key(k.type, k.serial), formatChoice(c));
            ++count;
        }
    });
    LOG_INFO("Automatic upload %s for %d computers of %s", on ? "on" : "off", count, type.c_str());
    return count;
}

void AutoUpload::rememberDevice(const std::string& type, const std::string& serial, const std::string& port,
                                SettingsProfile& settings) {
    // Nothing is kept without a serial number, or for a serial-cable port or one that cannot be
    // parsed.
    if (serial.empty() || !isDevice(port)) return;
    // An unchanged device skips the write, so repeated reads on one device do not rewrite the
    // profile.
    if (parseChoice(settings.read(key(type, serial))).device == port) return;
    // Write failures that throw std::exception are logged at WARNING and not passed on to the
    // caller.
    try {
        settings.update([&](SettingsProfile::Change& change) {
            Choice c = parseChoice(change.read(key(type, serial)));
            c.device = port;
            change.write(key(type, serial), formatChoice(c));
        });
    } catch (const std::exception& e) {
        LOG_WARNING("Cannot remember the device of %s %s: %s", type.c_str(), serial.c_str(), e.what());
    }
}
