// Suunto dive decoding and formatting throughput, in dive bytes per second.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "native/ComputerSuunto.h"
#include "native/DeviceSuuntoEmu.h"

namespace {

// The canned dive, and a long one of the same shape that nearly fills the dive buffer.
std::vector<unsigned char> longDive() {
    const std::vector<unsigned char>& canned = DeviceSuuntoEmu::canned_dive();
    const size_t header = 14, tail = 4;  // the header at the end, temperatures at the start
    std::vector<unsigned char> profile(canned.begin() + tail, canned.end() - header);
    std::vector<unsigned char> dive(canned.begin(), canned.begin() + tail);
    while (dive.size() + profile.size() + header < ComputerSuunto::DIVE_CAPACITY - 16) {
        // Repeat the profile without its end marker, which sits at its lowest index.
        dive.insert(dive.end(), profile.begin() + 1, profile.end());
    }
    dive.insert(dive.begin() + tail, 0x80);
    dive.insert(dive.end(), canned.end() - header, canned.end());
    return dive;
}

void decode(benchmark::State& state, const std::vector<unsigned char>& dive) {
    DiveData record;
    for (auto _ : state) {
        std::string xml;
        ComputerSuunto::parse_dive(dive.data(), static_cast<int>(dive.size()), MODEL_VYPER,
                                   record);
        ComputerSuunto::format_dive(record, xml);
        benchmark::DoNotOptimize(xml.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(dive.size()));
}

void BM_SuuntoDecodeCannedDive(benchmark::State& state) {
    decode(state, DeviceSuuntoEmu::canned_dive());
}
BENCHMARK(BM_SuuntoDecodeCannedDive);

void BM_SuuntoDecodeLongDive(benchmark::State& state) {
    static const std::vector<unsigned char> dive = longDive();
    decode(state, dive);
}
BENCHMARK(BM_SuuntoDecodeLongDive);

}  // namespace

BENCHMARK_MAIN();
