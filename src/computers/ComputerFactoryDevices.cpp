// Placeholder until the library's device search lands.
#include "computers/ComputerFactory.h"

// Scans every make's list in computers and returns the transport bits of the first record with
// this driver type, or 0 when none has it.
unsigned int ComputerFactory::transportsOf(const std::string& type) {
    for (const auto& make : computers)
        for (const ComputerSupport& record : make.second)
            if (record.type == type) return record.transports;
    return 0;
}

// Ignores its arguments and returns an empty list.
std::vector<FoundDevice> ComputerFactory::findDevices(const std::string&, int, const std::function<bool()>&) {
    return {};
}
