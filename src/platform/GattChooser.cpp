#include "platform/GattChooser.h"

#include <algorithm>

namespace {

const char* const knownServices[] = {
    "0000fefb-0000-1000-8000-00805f9b34fb",  // Heinrichs Weikamp (Telit)
    "2456e1b9-26e2-8f83-e744-f34f01e9d701",  // Heinrichs Weikamp (u-blox)
    "544e326b-5b72-c6b0-1c46-41c1bc448118",  // Mares BlueLink Pro
    "98ae7120-e62e-11e3-badd-0002a5d5c51b",  // Suunto
    "cb3c4555-d670-4670-bc20-b61dbc851e9a",  // Pelagic
    "ca7b0001-f785-4c38-b599-c7c5fbadb034",  // Pelagic i330R, DSX
    "fdcdeaaa-295d-470e-bf15-04217b7aa0a0",  // Scubapro G2/G3
    "fe25c237-0ece-443c-b0aa-e02033e7029d",  // Shearwater
    "1aa44039-1667-4b29-87cc-dfecaaf31d97",  // Shearwater Perdix 3
    "0000fcef-0000-1000-8000-00805f9b34fb",  // Divesoft
    "6e400001-b5a3-f393-e0a9-e50e24dc10b8",  // Cressi: ahead of the Nordic UART it resembles
    "6e400001-b5a3-f393-e0a9-e50e24dcca9e",  // Nordic UART
    "00000001-8c3b-4f2c-a59e-8c08224f3253",  // Halcyon Symbios
    "84968ffe-d26d-478a-b953-5010bcf58bca",  // Seac
};

const char* const firmwareServices[] = {
    "00001530-1212-efde-1523-785feabcd123",  // Nordic DFU
    "9e5d1e47-5c13-43a0-8635-82ad38a1386f",  // Broadcom update
    "a86abc2d-d44c-442e-99f7-80059a873e36",  // Broadcom update
};

// McLean Extreme's service carries four characteristics besides its data pair.
const char* const skippedCharacteristics[] = {
    "49535343-6daa-4d02-abf6-19569aca69fe",
    "49535343-aca3-481c-91ec-d85e28a60318",
    "49535343-026e-3a9b-954c-97daef17e26e",
    "49535343-4c8a-39b3-2f49-511cff073b7e",
};

const char* const halcyonNeverNotify = "00000101-8c3b-4f2c-a59e-8c08224f3253";
const char* const halcyonNeverWrite = "00000201-8c3b-4f2c-a59e-8c08224f3253";

const char* const telitSuffix = "-0000-1000-8000-008025000000";
const char* const ubloxCreditsUuid = "2456e1b9-26e2-8f83-e744-f34f01e9d704";

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

template <size_t N>
bool inList(const char* const (&list)[N], const std::string& uuid) {
    const std::string u = lower(uuid);
    return std::any_of(std::begin(list), std::end(list), [&](const char* x) { return u == x; });
}

bool endsWith(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

bool isTelitCredits(const std::string& uuid) {
    return endsWith(uuid, telitSuffix) &&
           (uuid.rfind("00000003", 0) == 0 || uuid.rfind("00000004", 0) == 0);
}

bool canWrite(const GattCharacteristicInfo& c) {
    return c.has("write") || c.has("write-without-response");
}
bool canNotify(const GattCharacteristicInfo& c) { return c.has("notify") || c.has("indicate"); }

}  // namespace

bool GattCharacteristicInfo::has(const std::string& flag) const {
    return std::find(flags.begin(), flags.end(), flag) != flags.end();
}

int GattChooser::knownServiceRank(const std::string& uuid) {
    const std::string u = lower(uuid);
    for (size_t i = 0; i < std::size(knownServices); ++i) {
        if (u == knownServices[i]) return static_cast<int>(i);
    }
    return -1;
}

bool GattChooser::isFirmwareUpdateService(const std::string& uuid) {
    return inList(firmwareServices, uuid);
}

bool GattChooser::isStandardService(const std::string& uuid) {
    const std::string u = lower(uuid);
    return u.size() == 36 && u.compare(0, 4, "0000") == 0 &&
           u.compare(8, 28, "-0000-1000-8000-00805f9b34fb") == 0;
}

bool GattChooser::chooseCharacteristics(const GattServiceInfo& service, GattChoice& choice) {
    GattChoice c;
    c.service = service;
    bool haveWrite = false, haveNotify = false;
    for (const auto& ch : service.characteristics) {
        const std::string u = lower(ch.uuid);
        if (inList(skippedCharacteristics, u)) continue;
        // Credit characteristics are set aside: they must not be taken for the data pair.
        if (isTelitCredits(u)) {
            if (u.rfind("00000003", 0) == 0) c.creditsRx = ch;
            else c.creditsTx = ch;
            continue;
        }
        if (u == ubloxCreditsUuid) {
            // One characteristic carries both directions of the credits.
            c.creditsRx = ch;
            c.creditsTx = ch;
            continue;
        }
        if (!haveWrite && canWrite(ch) && u != halcyonNeverWrite) {
            c.write = ch;
            haveWrite = true;
        }
        if (!haveNotify && canNotify(ch) && u != halcyonNeverNotify) {
            c.notify = ch;
            haveNotify = true;
        }
    }
    if (!haveWrite) return false;
    if (!haveNotify) {
        // A device that is only read from still qualifies.
        const auto readable = std::find_if(
            service.characteristics.begin(), service.characteristics.end(),
            [](const GattCharacteristicInfo& ch) { return ch.has("read"); });
        if (readable == service.characteristics.end()) return false;
    }
    c.writeCommand = c.write.has("write-without-response");
    c.indicate = haveNotify && !c.notify.has("notify");
    if (!c.usesCredits()) {
        c.creditsRx = {};
        c.creditsTx = {};
    }
    choice = c;
    return true;
}

bool GattChooser::choose(const std::vector<GattServiceInfo>& services, GattChoice& choice) {
    const GattServiceInfo* best = nullptr;
    int bestRank = -1;
    for (const auto& s : services) {
        const int rank = knownServiceRank(s.uuid);
        if (rank >= 0 && (best == nullptr || rank < bestRank)) {
            best = &s;
            bestRank = rank;
        }
    }
    if (best != nullptr) return chooseCharacteristics(*best, choice);
    for (const auto& s : services) {
        if (isFirmwareUpdateService(s.uuid) || isStandardService(s.uuid)) continue;
        if (chooseCharacteristics(s, choice)) return true;
    }
    return false;
}
