// Converting one long dive through the stand-in library, with the DEBUG line per sample value
// that the conversion writes. Reports sample values per second and the log's size against its
// budget; the per-value cost must stay flat as the dive grows (see the complexity fit).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "StandIn.h"
#include "core/Logger.h"
#include "libdc/ComputerLibdc.h"
#include "TestPaths.h"

namespace {

void convertDive(benchmark::State& state, const char* build) {
    const auto count = static_cast<unsigned int>(state.range(0));
    StandIn lib(build);
    standin_descriptor descriptor = {"Suunto", "Vyper", 0x10002, 1, 1};
    lib.script().descriptors = &descriptor;
    lib.script().ndescriptors = 1;

    // A point every ten seconds: time, depth, temperature and tank pressure.
    std::vector<standin_sample> samples(count);
    for (unsigned int i = 0; i < count; ++i) {
        standin_sample& s = samples[i];
        s = standin_sample{};
        s.kind = static_cast<int>(i % 4);
        s.time_ms = (i / 4) * 10000;
        s.real = s.kind == 1 ? 10.0 + (i % 300) * 0.1 : s.kind == 3 ? 24.5 : 180.0;
    }
    static const unsigned char fingerprint[] = {0x0A, 0x1F};
    standin_dive dive{};
    dive.data = fingerprint;
    dive.size = 2;
    dive.fingerprint = fingerprint;
    dive.fsize = 2;
    dive.samples = samples.data();
    dive.nsamples = count;
    lib.script().dives = &dive;
    lib.script().ndives = 1;

    Logger::logLevel.clear();
    ComputerLibdc computer("LDC Suunto Vyper", "/dev/ttyUSB0");
    size_t documentSize = 0;
    for (auto _ : state) {
        std::string xml;
        computer.get_all_dives(xml);
        documentSize = xml.size();
        benchmark::DoNotOptimize(xml.data());
    }
    uint64_t logBytes = 0;
    for (const std::string& line : Logger::logs) logBytes += line.capacity();
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * count);
    state.SetComplexityN(count);
    state.counters["document_bytes"] = static_cast<double>(documentSize);
    state.counters["log_bytes"] = static_cast<double>(logBytes);
    state.counters["log_budget"] = static_cast<double>(Logger::logSize);
    state.counters["log_within_budget"] = logBytes <= Logger::logSize + 4096 ? 1 : 0;
}

}  // namespace

BENCHMARK_CAPTURE(convertDive, v0_8, TestPaths::standinV8)
    ->RangeMultiplier(10)
    ->Range(1000, 100000)
    ->Complexity(benchmark::oN)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(convertDive, v0_9, TestPaths::standinV9)
    ->RangeMultiplier(10)
    ->Range(1000, 100000)
    ->Complexity(benchmark::oN)
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
