// The Mares driver's walk and decoding over arbitrary memory images, served by the emulator.
// The first input byte picks how the rest becomes memory: as bytes (written out as uppercase
// hex, so every header and sample is well-formed text) or as the memory text itself (any
// characters, lower-case and junk included). Either way the memory starts at the first header.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/Logger.h"
#include "native/ComputerMares.h"
#include "native/DeviceMaresEmu.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    std::string image(2 * 0x0100, 'F');
    if (data[0] & 1) {
        static const char digits[] = "0123456789ABCDEF";
        for (size_t i = 1; i < size; ++i) {
            image.push_back(digits[data[i] >> 4]);
            image.push_back(digits[data[i] & 0x0F]);
        }
    } else {
        image.append(reinterpret_cast<const char*>(data + 1), size - 1);
    }
    Logger::clear();
    ComputerMares mares(new DeviceMaresEmu(image));
    std::string xml;
    mares.get_all_dives(xml);
    return 0;
}
