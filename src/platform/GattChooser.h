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

// What a serial-like link over GATT uses: the data service, where to write and what to listen to.
struct GattChoice {
    GattServiceInfo service;
    GattCharacteristicInfo write;
    GattCharacteristicInfo notify;  // path empty: none, the data is read
    bool writeCommand = false;      // write without response
    bool indicate = false;          // the notify characteristic only indicates
    // Credit flow control of the Heinrichs Weikamp modules; paths empty when absent.
    GattCharacteristicInfo creditsRx;
    GattCharacteristicInfo creditsTx;
    bool usesCredits() const { return !creditsRx.path.empty() && !creditsTx.path.empty(); }
};

// Picks the data service and characteristics of a dive computer among the services it offers:
// firmware-update and standard services are passed over, a known vendor service wins, else the
// first service that can both be written and heard from.
class GattChooser {
public:
    // False when no service qualifies.
    static bool choose(const std::vector<GattServiceInfo>& services, GattChoice& choice);

    // Rank of a known data service (0 first), -1 when unknown.
    static int knownServiceRank(const std::string& uuid);
    static bool isFirmwareUpdateService(const std::string& uuid);
    static bool isStandardService(const std::string& uuid);

private:
    static bool chooseCharacteristics(const GattServiceInfo& service, GattChoice& choice);
};
