// Append cost of the in-memory log. The trim must not walk the retained lines: the cost per
// append with 150 retained lines and with 15,000 should be about the same (within 1.5x).
#include <benchmark/benchmark.h>

#include <string>

#include "core/Logger.h"

namespace {

const std::string kMessage(100 - 48, 'x');  // with its header, about a 100-byte line

// Fills the log until the budget is full, then measures levelled appends at steady state.
void BM_LevelledAppendBudgetFull(benchmark::State& state) {
    Logger::clear();
    Logger::logSize = 1500000;
    // Twice the budget's worth of lines: the oldest have been trimmed and the budget is full.
    for (uint64_t bytes = 0; bytes < 2ull * Logger::logSize; bytes += 100) LOG_DEBUG("%s", kMessage.c_str());
    for (auto _ : state) LOG_DEBUG("%s", kMessage.c_str());
    state.counters["retained_lines"] = static_cast<double>(Logger::logs.size());
    state.counters["appends_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LevelledAppendBudgetFull);

// The budget is set so that the given number of lines is retained.
void BM_AppendByRetainedLines(benchmark::State& state) {
    const auto lines = static_cast<uint32_t>(state.range(0));
    Logger::clear();
    const std::string line(100, 'y');
    const uint32_t reserved = static_cast<uint32_t>(std::string(line).capacity());
    Logger::logSize = lines * reserved;
    for (uint32_t i = 0; i < 2 * lines; ++i) Logger::append(line);
    for (auto _ : state) Logger::append(line);
    state.counters["retained_lines"] = static_cast<double>(Logger::logs.size());
    state.counters["ns_per_append"] = benchmark::Counter(
        static_cast<double>(state.iterations()), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    Logger::logSize = 1500000;
}
BENCHMARK(BM_AppendByRetainedLines)->Arg(150)->Arg(15000);

}  // namespace

BENCHMARK_MAIN();
