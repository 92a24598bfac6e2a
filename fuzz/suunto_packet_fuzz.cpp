// The Suunto packet reader and download loop fed arbitrary bytes by a device that answers every
// command from the fuzzer's input.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/Logger.h"
#include "native/ComputerSuunto.h"
#include "native/Device.h"

namespace {

class FedDevice : public Device {
public:
    FedDevice(const uint8_t* data, size_t size, int empty) : at(data), end(data + size), empty(empty) {}
    int open() override { return 0; }
    void close() override {}
    int write_serial(const unsigned char*, int length) override { return length; }
    int read_serial(unsigned char* buffer, unsigned int length, int) override {
        if (at == end) return empty;
        size_t n = std::min<size_t>(length, static_cast<size_t>(end - at));
        std::copy(at, at + n, buffer);
        at += n;
        return static_cast<int>(n);
    }

private:
    const uint8_t* at;
    const uint8_t* end;
    int empty;
};

class QuickSuunto : public ComputerSuunto {
public:
    QuickSuunto() : ComputerSuunto("") {}

protected:
    void pause_before_command() override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    static bool quiet = (Logger::setLogLevel("CRITICAL"), true);
    (void)quiet;
    Logger::clear();
    Logger::binData.clear();
    QuickSuunto computer;
    delete computer.device;
    // The first byte picks how an exhausted line reads: the emulators' -1 or a port's -3.
    computer.device = new FedDevice(data + 1, size - 1, (data[0] & 1) ? -1 : -3);
    std::string xml;
    try {
        computer.get_all_dives(xml);
    } catch (const NRException&) {
    }
    return 0;
}
