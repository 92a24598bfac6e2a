// What the background Bluetooth watch costs while it scans for one remembered computer: CPU time
// and wake-ups (voluntary context switches) of this process per minute, against the fake
// bluetoothd on a private system bus with an advertising neighbour in range (heard, not watched),
// the watched computer away (argument 0) or in range, its RSSI reported every 200 ms (1).
// The watch runs at its real duty (10 s every 60 s) unless NERELIO_BENCH_SCALE shortens both
// (e.g. 10: 1 s every 6 s); one iteration is one period. The figures are the watch's own: the
// fake bluetoothd and the bus daemon are other processes.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "FakeBluez.h"
#include "platform/BluetoothWatch.h"

namespace {

double cpuSeconds() {
    rusage r{};
    getrusage(RUSAGE_SELF, &r);
    return double(r.ru_utime.tv_sec + r.ru_stime.tv_sec) + double(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

long wakeUps() {
    rusage r{};
    getrusage(RUSAGE_SELF, &r);
    return r.ru_nvcsw;
}

void BM_BackgroundScan(benchmark::State& state) {
    const int scale = std::getenv("NERELIO_BENCH_SCALE") ? std::atoi(std::getenv("NERELIO_BENCH_SCALE")) : 1;
    BluetoothWatch::Timing timing;
    timing.scanMs /= std::max(1, scale);
    timing.periodMs /= std::max(1, scale);
    FakeBluez bluez;
    bluez.addAdapter();
    bluez.addDiveComputer("D4:CA:6E:00:12:34", "Perdix 2",
                          state.range(0) ? R"({"visible": true})" : R"({"visible": true, "advertising": false})");
    bluez.addDiveComputer("D4:CA:6E:00:56:78", "Teric", R"({"visible": true})");
    BluetoothWatch watch([](const std::string&) {}, timing);
    watch.watch({"D4:CA:6E:00:12:34"});
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // connected, first window open

    double cpu = 0, wall = 0;
    long wakes = 0;
    for (auto _ : state) {
        const double c0 = cpuSeconds();
        const long w0 = wakeUps();
        const auto t0 = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::milliseconds(timing.periodMs));
        wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        cpu += cpuSeconds() - c0;
        // The benchmark's own sleeping thread wakes once per iteration.
        wakes += wakeUps() - w0 - 1;
    }
    // Per minute of the watch's real time (a shortened run counts scale minutes per minute).
    const double minutes = wall * scale / 60.0;
    state.counters["cpu_ms_per_min"] = cpu * 1000.0 / minutes;
    state.counters["wakeups_per_min"] = double(wakes) / minutes;
    state.counters["windows"] = watch.windows();
}
BENCHMARK(BM_BackgroundScan)->Arg(0)->Arg(1)->Iterations(2)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
