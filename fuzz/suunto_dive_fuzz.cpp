// The Suunto dive decoder over arbitrary dive bytes, in both layouts.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "native/ComputerSuunto.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > ComputerSuunto::DIVE_CAPACITY + 1) return 0;
    ComputerModel model = (data[0] & 1) ? MODEL_SPYDER_OLD : MODEL_VYPER;
    // An exact-size copy, so a read past the dive is caught.
    std::vector<unsigned char> dive(data + 1, data + size);
    DiveData record;
    if (ComputerSuunto::parse_dive(dive.data(), static_cast<int>(dive.size()), model, record)) {
        std::string xml;
        ComputerSuunto::format_dive(record, xml);
    }
    return 0;
}
