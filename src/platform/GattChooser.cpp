/*
 * Chooses which GATT service and characteristics carry a serial-like data stream. The known data
 * service with the lowest rank wins outright; if that service fails to qualify, the whole choice
 * fails. Otherwise services are tried in order, skipping firmware-update and standard ones, until
 * one yields a write characteristic plus a notify characteristic or something readable. All uuid
 * comparisons ignore case.
 */
#include "platform/GattChooser.h"

#include <algorithm>

namespace {

const char* const firmwareServices[] = {
    "00001530-1212-efde-1523-785feabcd123",  // Nordic DFU
    "9e5d1e47-5c13-43a0-8635-82ad38a1386f",  // Broadcom update
    "a86abc2d-d44c-442e-99f7-80059a873e36",  // Broadcom update
};

// Each byte goes through unsigned char so that values above 127 do not reach tolower as negative
// numbers.
std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

template <typename List>
bool inList(const List& list, const std::string& uuid) {
    const std::string u = lower(uuid);
    return std::any_of(std::begin(list), std::end(list), [&](const auto& x) { return u == lower(x); });
}

// Rank of a known data service (0 first), -1 when unknown.
int rank(const GattKnowledge& known, const std::string& uuid) {
    const std::string u = lower(uuid);
    for (size_t i = 0; i < known.dataServices.size(); ++i) {
        if (u == lower(known.dataServices[i])) return static_cast<int>(i);
    }
    return -1;
}

bool canWrite(const GattCharacteristicInfo& c) {
    return c.has("write") || c.has("write-without-response");
}
bool canNotify(const GattCharacteristicInfo& c) { return c.has("notify") || c.has("indicate"); }

}  // namespace

bool GattCharacteristicInfo::has(const std::string& flag) const {
    return std::find(flags.begin(), flags.end(), flag) != flags.end();
}

bool GattChooser::isFirmwareUpdateService(const std::string& uuid) {
    return inList(firmwareServices, uuid);
}

bool GattChooser::isStandardService(const std::string& uuid) {
    const std::string u = lower(uuid);
    // Matches the Bluetooth base uuid form 0000xxxx-0000-1000-8000-00805f9b34fb: 36 characters, a
    // leading "0000" and the fixed tail from position 8.
    return u.size() == 36 && u.compare(0, 4, "0000") == 0 &&
           u.compare(8, 28, "-0000-1000-8000-00805f9b34fb") == 0;
}

bool GattChooser::chooseCharacteristics(const GattServiceInfo& service, const GattKnowledge& known,
                                        GattChoice& choice) {
    GattChoice c;
    c.service = service;
    bool haveWrite = false, haveNotify = false;
    // Only the first writable and the first notifiable characteristic are kept. A characteristic
    // listed for credits is never used for data, and one listed in both credit lists fills both
    // slots.
    for (const auto& ch : service.characteristics) {
        const std::string u = lower(ch.uuid);
        if (inList(known.skippedCharacteristics, u)) continue;
        // Credit characteristics are set aside: they must not be taken for the data pair.
        const bool rx = inList(known.creditsRx, u), tx = inList(known.creditsTx, u);
        if (rx) c.creditsRx = ch;
        if (tx) c.creditsTx = ch;
        if (rx || tx) continue;
        if (!haveWrite && canWrite(ch) && !inList(known.neverWrite, u)) {
            c.write = ch;
            haveWrite = true;
        }
        if (!haveNotify && canNotify(ch) && !inList(known.neverNotify, u)) {
            c.notify = ch;
            haveNotify = true;
        }
    }
    if (!haveWrite) return false;
    // Any characteristic of the service with the read flag counts here, whatever the skip lists
    // say.
    if (!haveNotify) {
        // A device that is only read from still qualifies.
        const auto readable = std::find_if(
            service.characteristics.begin(), service.characteristics.end(),
            [](const GattCharacteristicInfo& ch) { return ch.has("read"); });
        if (readable == service.characteristics.end()) return false;
    }
    c.writeCommand = c.write.has("write-without-response");
    // Set when the chosen characteristic indicates but has no notify flag.
    c.indicate = haveNotify && !c.notify.has("notify");
    // A credit characteristic found on only one side is cleared, so usesCredits stays false and no
    // credit numbers are carried.
    if (c.usesCredits()) {
        c.credits = known.credits;
    } else {
        c.creditsRx = {};
        c.creditsTx = {};
    }
    // choice is written only on success, so a failed choice leaves the caller's value untouched.
    choice = c;
    return true;
}

bool GattChooser::choose(const std::vector<GattServiceInfo>& services, const GattKnowledge& known,
                         GattChoice& choice) {
    const GattServiceInfo* best = nullptr;
    int bestRank = -1;
    for (const auto& s : services) {
        const int r = rank(known, s.uuid);
        // The lower rank wins and ties keep the earlier service. For example, with dataServices
        // [A, B] and services listed as B then A, A is picked because its rank is 0.
        if (r >= 0 && (best == nullptr || r < bestRank)) {
            best = &s;
            bestRank = r;
        }
    }
    if (best != nullptr) return chooseCharacteristics(*best, known, choice);
    for (const auto& s : services) {
        if (isFirmwareUpdateService(s.uuid) || isStandardService(s.uuid)) continue;
        if (chooseCharacteristics(s, known, choice)) return true;
    }
    return false;
}
