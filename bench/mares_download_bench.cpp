// CPU cost of a whole Mares download from the emulated computer (41 dives, 3997 samples):
// 50 header reads, the lazy profile reads, decoding and the document, with the driver's logging.
#include <benchmark/benchmark.h>

#include <string>

#include "core/Logger.h"
#include "native/ComputerMares.h"

static void BM_EmulatedMaresDownload(benchmark::State& state) {
    size_t bytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        Logger::clear();
        state.ResumeTiming();
        ComputerMares mares("");
        std::string xml;
        mares.get_all_dives(xml);
        bytes = xml.size();
        benchmark::DoNotOptimize(xml.data());
    }
    state.counters["document_bytes"] = static_cast<double>(bytes);
    state.counters["dives_per_second"] =
        benchmark::Counter(41.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_EmulatedMaresDownload)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
