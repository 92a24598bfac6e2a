/*
 * Reads the vendor and product id of each USB device listed in sysfs and matches them against a
 * fixed table of models. Each match becomes a usb or usbhid DevicePort text, with the kind chosen
 * by the row's hid flag.
 */
#include "computers/UsbDiveComputers.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "computers/DevicePort.h"
#include "core/InstallSettings.h"

namespace fs = std::filesystem;

const std::vector<UsbDiveComputers::Known>& UsbDiveComputers::known() {
    // Built on the first call and shared after it; each vid and pid pair appears in one row only,
    // so a device matches at most once.
    static const std::vector<Known> table = {
        {0x1493, 0x0030, true, "Suunto EON Steel"},
        {0x1493, 0x0033, true, "Suunto EON Core"},
        {0x1493, 0x0035, true, "Suunto D5"},
        {0x1493, 0x0036, true, "Suunto EON Steel Black"},
        {0x2e6c, 0x3201, true, "Scubapro G2"},
        {0x2e6c, 0x3211, true, "Scubapro G2 Console"},
        {0x2e6c, 0x4201, true, "Scubapro G2 HUD"},
        {0xc251, 0x2006, true, "Scubapro Aladin Square"},
        {0x0471, 0x0888, false, "Atomic Aquatics Cobalt"},
    };
    return table;
}

namespace {

// A sysfs id attribute ("1493\n"); -1 when unreadable.
long hexAttribute(const fs::path& file) {
    std::ifstream in(file);
    std::string text;
    // Takes the first whitespace-separated word and accepts 1 to 4 characters that strtol reads to
    // the end in base 16: "1493\n" gives 0x1493.
    if (!(in >> text) || text.empty() || text.size() > 4) return -1;
    char* end = nullptr;
    long value = std::strtol(text.c_str(), &end, 16);
    return *end == '\0' ? value : -1;
}

}  // namespace

std::vector<std::string> UsbDiveComputers::plugged() {
    std::vector<std::string> found;
    std::error_code ec;
    const fs::path devices = fs::path(InstallSettings::get("SYS_DIR")) / "bus" / "usb" / "devices";
    // The error-code form turns a missing folder, or a failure partway through, into a shorter or
    // empty list instead of an exception.
    for (fs::directory_iterator it(devices, ec), end; !ec && it != end; it.increment(ec)) {
        const long vid = hexAttribute(it->path() / "idVendor");
        const long pid = hexAttribute(it->path() / "idProduct");
        if (vid < 0 || pid < 0) continue;  // interfaces and hubs' ports have no ids
        for (const Known& k : known()) {
            if (static_cast<long>(k.vid) != vid || static_cast<long>(k.pid) != pid) continue;
            found.push_back(DevicePort::usb(k.hid ? DevicePort::Kind::UsbHid : DevicePort::Kind::Usb, k.vid, k.pid).str());
        }
    }
    return found;
}
