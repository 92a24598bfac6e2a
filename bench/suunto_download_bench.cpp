// Wall time of a whole emulated Suunto download. The protocol's fixed pauses (800 ms before each
// of the two dive commands) are the floor; "overhead_ms" is what the driver adds beyond them.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "core/Logger.h"
#include "native/ComputerSuunto.h"

namespace {

void BM_SuuntoEmulatedDownload(benchmark::State& state) {
    const double fixedMs = 2 * 800.0;
    double overheadMs = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        ComputerSuunto computer("");
        std::string xml;
        computer.get_all_dives(xml);
        benchmark::DoNotOptimize(xml.data());
        std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
        overheadMs += took.count() - fixedMs;
        Logger::clear();
        Logger::binData.clear();
    }
    state.counters["overhead_ms"] =
        benchmark::Counter(overheadMs, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_SuuntoEmulatedDownload)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
