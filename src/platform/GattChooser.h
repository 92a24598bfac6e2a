#pragma once
#include <string>
#include <vector>

// A remote GATT characteristic as BlueZ lists it.
struct GattCharacteristicInfo {
    std::string path;
    std::string uuid;                // lower case, with dashes
    std::vector<std::string> flags;  // "read", "write", "write-without-response", "notify", ...
    bool has(const std::string& flag) const;
};

struct GattServiceInfo {
    std::string path;
    std::string uuid;
    std::vector<GattCharacteristicInfo> characteristics;
};

// Credit flow control: the device sends only while it holds credits the host granted.
struct GattCredits {
    int initial = 0;   // granted once notifications are on
    int lowWater = 0;  // at this many left, more are granted
    int grant = 0;
};

// What the choice knows of particular devices, handed in by the layer that knows them.
struct GattKnowledge {
    std::vector<std::string> dataServices;            // known data services, best first
    std::vector<std::string> skippedCharacteristics;  // neither written nor heard
    std::vector<std::string> neverWrite;
    std::vector<std::string> neverNotify;
    // Credit characteristics: where credits are granted (rx) and where the device's own come
    // from (tx); one characteristic may be both.
    std::vector<std::string> creditsRx;
    std::vector<std::string> creditsTx;
    GattCredits credits;
};

// What a serial-like link over GATT uses: the data service, where to write and what to listen to.
struct GattChoice {
    GattServiceInfo service;
    GattCharacteristicInfo write;
    GattCharacteristicInfo notify;  // path empty: none, the data is read
    bool writeCommand = false;      // write without response
    bool indicate = false;          // the notify characteristic only indicates
    // Credit flow control; paths empty when absent.
    GattCharacteristicInfo creditsRx;
    GattCharacteristicInfo creditsTx;
    GattCredits credits;
    bool usesCredits() const { return !creditsRx.path.empty() && !creditsTx.path.empty(); }
};

// Picks the data service and characteristics of a device among the services it offers:
// firmware-update and standard services are passed over, a known data service wins (the best
// ranked), else the first service that can both be written and heard from.
class GattChooser {
public:
    // False when no service qualifies.
    static bool choose(const std::vector<GattServiceInfo>& services, const GattKnowledge& known,
                       GattChoice& choice);

    static bool isFirmwareUpdateService(const std::string& uuid);
    static bool isStandardService(const std::string& uuid);

private:
    static bool chooseCharacteristics(const GattServiceInfo& service, const GattKnowledge& known,
                                      GattChoice& choice);
};
