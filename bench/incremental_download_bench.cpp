// What an unchanged computer costs: a first download of every dive, then a second one that
// stops at the newest dive already taken, each from an emulated computer served on a
// pseudo-terminal at its line speed and read by the real serial driver. Reports the bytes read
// from the computer and the time, and prints the first-to-second ratio of both.
//
// Pseudo-terminals refuse the modem-line requests the drivers make; run it with the test tree's
// preload: LD_PRELOAD=build/tests/support/libnerelio_ptymodem.so build/bench/incremental_download_bench
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "core/Logger.h"
#include "native/ComputerMares.h"
#include "native/ComputerSuunto.h"
#include "native/DeviceMaresEmu.h"
#include "native/DeviceSuuntoEmu.h"
#include "native/SerialSimulator.h"

namespace {

struct Outcome {
    double seconds = 0;
    size_t bytes = 0;
    int dives = 0;
};

// [model][0] the first download, [model][1] the second.
std::map<std::string, Outcome[2]> outcomes;

Outcome downloadOnce(SerialSimulator& line, Computer& computer, const std::string& known,
                     std::string& newest) {
    computer.set_known_dive_lookup([known](const std::string&) { return known; });
    Logger::clear();
    Logger::binData.clear();
    const size_t before = line.bytes_sent();
    const auto start = std::chrono::steady_clock::now();
    std::string xml;
    computer.get_all_dives(xml);
    Outcome o;
    o.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    o.bytes = line.bytes_sent() - before;
    o.dives = computer.get_status().dives_read;
    newest = computer.newest_fingerprint();
    return o;
}

void Incremental(benchmark::State& state, const std::string& model) {
    for (auto _ : state) {
        const bool suunto = model == "Suunto";
        SerialSimulator simulator(suunto ? static_cast<Device*>(new DeviceSuuntoEmu()) : new DeviceMaresEmu(), 20,
                                  suunto ? LinePacing::suunto() : LinePacing::mares());
        const std::string port = simulator.start();
        std::string newest, unused;
        {
            std::unique_ptr<Computer> first(suunto ? static_cast<Computer*>(new ComputerSuunto(port))
                                                   : new ComputerMares(port));
            outcomes[model][0] = downloadOnce(simulator, *first, "", newest);
        }
        std::unique_ptr<Computer> second(suunto ? static_cast<Computer*>(new ComputerSuunto(port))
                                                : new ComputerMares(port));
        outcomes[model][1] = downloadOnce(simulator, *second, newest, unused);
        simulator.stop();
    }
    const Outcome* o = outcomes[model];
    state.counters["first_bytes"] = static_cast<double>(o[0].bytes);
    state.counters["second_bytes"] = static_cast<double>(o[1].bytes);
    state.counters["first_s"] = o[0].seconds;
    state.counters["second_s"] = o[1].seconds;
    state.counters["first_dives"] = o[0].dives;
    state.counters["second_dives"] = o[1].dives;
}

}  // namespace

BENCHMARK_CAPTURE(Incremental, Suunto, std::string("Suunto"))->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK_CAPTURE(Incremental, Mares, std::string("Mares"))->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    for (auto& entry : outcomes) {
        const Outcome* o = entry.second;
        if (o[1].seconds <= 0 || o[1].bytes == 0) continue;
        std::printf("%s: all %d dives %zu bytes in %.1f s; unchanged %zu bytes in %.1f s; "
                    "ratio %.1fx bytes, %.1fx time\n",
                    entry.first.c_str(), o[0].dives, o[0].bytes, o[0].seconds, o[1].bytes, o[1].seconds,
                    static_cast<double>(o[0].bytes) / static_cast<double>(o[1].bytes),
                    o[0].seconds / o[1].seconds);
    }
    return 0;
}
