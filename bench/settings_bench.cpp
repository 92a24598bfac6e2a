// Reading the settings profile.
//
// BM_LoadLongValue: one value of 1 to 8 MB; the load must grow linearly (same ns per byte).
// BM_LibconfigReadFile: the same file through libconfig's file reader, which rescans a long
// string after every 8 KB refill (quadratic): shown for 1 and 2 MB only.
// BM_WriteLargeProfile: one change to a profile of 25k to 100k settings, linear in their number.
// BM_StartUp: what the agent does when it starts, re-reading the settings file and listing the
// pending uploads, for an empty profile and for 50 pending uploads with a 1.5 MB log each (kept by
// OfflineRecords, and as earlier versions kept them inline). "vs_empty" is the time over the empty
// profile's; the spooled case should stay within 2x. BM_ProcessStartUp: the same as a whole
// program start (this program run again).
//
// The program runs itself again with a private HOME, so it never touches the user's settings.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <libconfig.h++>

#include "engine/OfflineRecords.h"
#include "engine/Pelagor.h"
#include "engine/SettingsProfile.h"
#include "engine/UploadHistory.h"

namespace fs = std::filesystem;

namespace {

std::string benchFile() { return Pelagor::homeFolder() + "long-value.cfg"; }

void writeLongValue(size_t bytes) {
    std::ofstream(benchFile()) << "value = \"" << std::string(bytes, 'a') << "\";\n";
}

void BM_LoadLongValue(benchmark::State& state) {
    const size_t bytes = static_cast<size_t>(state.range(0)) << 20;
    writeLongValue(bytes);
    double totalNs = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        SettingsProfile p(benchFile());
        p.load();
        benchmark::DoNotOptimize(p.read("value").size());
        totalNs += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    }
    state.counters["ns_per_byte"] = totalNs / static_cast<double>(state.iterations()) / static_cast<double>(bytes);
}
BENCHMARK(BM_LoadLongValue)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond);

void BM_LibconfigReadFile(benchmark::State& state) {
    const size_t bytes = static_cast<size_t>(state.range(0)) << 20;
    writeLongValue(bytes);
    for (auto _ : state) {
        libconfig::Config conf;
        conf.readFile(benchFile().c_str());
    }
}
BENCHMARK(BM_LibconfigReadFile)->Arg(1)->Arg(2)->Iterations(2)->Unit(benchmark::kMillisecond);

// One write to a profile of 25k to 100k settings: linear in their number (same ns per setting).
void BM_WriteLargeProfile(benchmark::State& state) {
    const int settings = static_cast<int>(state.range(0));
    {
        std::ofstream out(benchFile());
        for (int i = 0; i < settings; ++i) out << "setting" << i << " = \"value " << i << "\";\n";
    }
    SettingsProfile p(benchFile());
    p.load();
    double totalNs = 0;
    int round = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        p.store("maximumNumber", std::to_string(round++));
        totalNs += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    }
    state.counters["ns_per_setting"] = totalNs / static_cast<double>(state.iterations()) / settings;
}
BENCHMARK(BM_WriteLargeProfile)->Arg(25000)->Arg(50000)->Arg(100000)->Unit(benchmark::kMillisecond);

enum Profile { kEmpty, kSpooled, kInline };

std::string bigLog() {
    std::string log;
    while (log.size() < 1500 * 1024) log += "2014-10-29 10:00:00 INFO @ DeviceSuunto.cpp:120 - read block 0x1234\n";
    return log;
}

void makeProfile(Profile kind) {
    fs::remove(Pelagor::configFile());
    fs::remove_all(OfflineRecords::spoolFolder());
    if (kind == kEmpty) return;
    const std::string log = bigLog();
    std::map<std::string, std::string> inlined;
    for (int i = 0; i < 50; ++i) {
        OfflineRecords::Form form{{"user_id", "42"},
                                  {"apikey", "0123456789abcdef"},
                                  {"verFormSend", "NerelioAgent v1.0.1"},
                                  {"computer_model", "SuuntoVyper"},
                                  {"xmlFormSend", "<?xml version=\"1.0\"?><PROFILE/>"},
                                  {"logFormSend", log}};
        int record = i;
        if (kind == kSpooled) {
            record = OfflineRecords::keep(form);
        } else {
            const std::string n = std::to_string(i);
            for (const auto& f : form) inlined[f.first + n] = f.second;
            inlined["maximumNumberOffline"] = n;
        }
        UploadHistory::recordPendingFor("", "2014/10/29 - 17:05", record);
    }
    if (kind == kInline) Pelagor::storeProfile(inlined);
}

double emptyStartUpNs = 0;

void BM_StartUp(benchmark::State& state) {
    const auto kind = static_cast<Profile>(state.range(0));
    makeProfile(kind);
    const std::string path = Pelagor::configFile();
    double totalNs = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        // A new modification time makes the profile read the file again, as at start-up.
        utimensat(AT_FDCWD, path.c_str(), nullptr, 0);
        benchmark::DoNotOptimize(UploadHistory::pending().size());
        totalNs += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    }
    const double perRun = totalNs / static_cast<double>(state.iterations());
    if (kind == kEmpty) emptyStartUpNs = perRun;
    if (emptyStartUpNs > 0) state.counters["vs_empty"] = perRun / emptyStartUpNs;
    std::error_code ec;
    state.counters["settings_bytes"] = static_cast<double>(fs::file_size(path, ec));
    if (ec) state.counters["settings_bytes"] = 0;
    state.SetLabel(kind == kEmpty ? "empty profile" : kind == kSpooled ? "50 x 1.5 MB spooled" : "50 x 1.5 MB inline");
}
BENCHMARK(BM_StartUp)->Arg(kEmpty)->Arg(kSpooled)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StartUp)->Arg(kInline)->Iterations(3)->Unit(benchmark::kMillisecond);

double emptyProcessNs = 0;

// The same as a whole program start: this program run again, loading the profile as the engine
// does when it starts and listing the pending uploads, then ending.
void BM_ProcessStartUp(benchmark::State& state) {
    const auto kind = static_cast<Profile>(state.range(0));
    makeProfile(kind);
    double totalNs = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        pid_t pid = fork();
        if (pid == 0) {
            execl("/proc/self/exe", "settings_bench", "--start-up", static_cast<char*>(nullptr));
            _exit(127);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        totalNs += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("the start-up run failed");
    }
    const double perRun = totalNs / static_cast<double>(state.iterations());
    if (kind == kEmpty) emptyProcessNs = perRun;
    if (emptyProcessNs > 0) state.counters["vs_empty"] = perRun / emptyProcessNs;
    state.SetLabel(kind == kEmpty ? "empty profile" : kind == kSpooled ? "50 x 1.5 MB spooled" : "50 x 1.5 MB inline");
}
BENCHMARK(BM_ProcessStartUp)->Arg(kEmpty)->Arg(kSpooled)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProcessStartUp)->Arg(kInline)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // The engine has loaded the profile before main.
    if (argc == 2 && std::string(argv[1]) == "--start-up") return UploadHistory::pending().size() <= 5 ? 0 : 1;
    if (!getenv("NERELIO_BENCH_HOME")) {
        char home[] = "/tmp/nerelio-settings-bench-XXXXXX";
        if (!mkdtemp(home)) return 1;
        setenv("HOME", home, 1);
        setenv("NERELIO_BENCH_HOME", home, 1);
        execv("/proc/self/exe", argv);
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    fs::remove_all(getenv("NERELIO_BENCH_HOME"));
    return 0;
}
