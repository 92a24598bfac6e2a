// Upload of a 10 MB dive document and a 1.5 MB log to the local stand-in service: the client's
// upload against the curl command line posting the same multipart form, and the client's peak
// memory above the inputs it is given (it should hold about one extra copy of the form at most).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <string>

#include "api/ServerAPI.h"
#include "core/InstallSettings.h"
#include "engine/Pelagor.h"

// Passed to posix_spawn and posix_spawnp, so the service and curl inherit this process's
// environment, including the variables set just before with setenv.
extern char** environ;

namespace {

// The same pair reaches the service through its environment and login_email in main, so the
// sign-in uses what the service was started with.
const char* const kEmail = "bench@nerelio.test";
const char* const kPassword = "Bench-Password-1";

// All filled before any benchmark runs: g_home in main, g_base and g_tls by startService, and
// g_xml and g_log by main's loops.
std::string g_base, g_tls, g_home;
std::string g_xml, g_log;
pid_t g_service = -1;

std::string exeFolder() {
    char path[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    // A failed readlink (n is -1) or an empty result leaves an empty string instead of
    // unterminated bytes.
    path[n > 0 ? n : 0] = '\0';
    return Pelagor::folderOf(path);
}

// Peak resident memory since the last reset, and the current one, in kB.
long statusKb(const char* field) {
    // For a line such as "VmHWM:   20480 kB", the text after the field name and one more character
    // goes to atol, which skips the blanks and stops at " kB", giving 20480. A field that is not
    // found gives 0.
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, strlen(field), field) == 0) return atol(line.c_str() + strlen(field) + 1);
    return 0;
}

// Writing 5 to clear_refs restarts the kernel's peak resident figure (VmHWM) from the current one,
// so the next reading covers only what follows.
void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Returns false when the pipe, the spawn or the address fails. Otherwise the service's https
// address and its CA file are left in the environment for the client.
bool startService() {
    std::string bin = exeFolder() + "../tools/nerelio-service/nerelio-service";
    g_tls = exeFolder() + "../tools/nerelio-service/tls";
    std::string cert = g_tls + "/server.pem", key = g_tls + "/server.key", db = g_home + "/service.db";
    setenv("NERELIO_DEMO_EMAIL", kEmail, 1);
    setenv("NERELIO_DEMO_PASSWORD", kPassword, 1);
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const char* argv[] = {bin.c_str(), "--cert", cert.c_str(), "--key", key.c_str(), "--db", db.c_str(), nullptr};
    int rc = posix_spawn(&g_service, bin.c_str(), &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent closes its copy of the write end, so a read sees end of file once the service
    // closes its output.
    close(out[1]);
    if (rc != 0) return false;
    std::string line;
    pollfd pfd{out[0], POLLIN, 0};
    char buf[256];
    ssize_t n;
    // Stops at the first newline, at end of file or an error, or after 10 seconds with nothing to
    // read.
    while (line.find('\n') == std::string::npos && poll(&pfd, 1, 10000) > 0 && (n = read(out[0], buf, sizeof buf)) > 0)
        line.append(buf, static_cast<size_t>(n));
    close(out[0]);
    auto at = line.find("https://");
    if (at == std::string::npos) return false;
    g_base = line.substr(at, line.find('\n') - at);
    setenv("NERELIO_API_BASE", (g_base + "api/").c_str(), 1);
    setenv("NERELIO_CA_BUNDLE", (g_tls + "/ca.pem").c_str(), 1);
    return true;
}

// Built on the first call, which main makes only after startService has set the environment.
ServerAPI& client() {
    static ServerAPI api;
    return api;
}

std::string g_token;

void BM_ClientUpload(benchmark::State& state) {
    // The baseline is taken after the inputs exist, so peak_extra_MB counts only what uploading
    // adds.
    long baseline = statusKb("VmRSS:");
    resetPeak();
    for (auto _ : state) {
        std::string url = client().computerupload("SuuntoVyper", g_xml, g_log);
        if (url.empty()) state.SkipWithError("upload failed");
    }
    long extraKb = statusKb("VmHWM:") - baseline;
    state.counters["peak_extra_MB"] = extraKb / 1024.0;
    // With 11.5 MiB of inputs, a peak 23 MiB above the baseline reads as 2.0 copies.
    state.counters["form_copies"] = extraKb * 1024.0 / static_cast<double>(g_xml.size() + g_log.size());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(g_xml.size() + g_log.size()));
}

void BM_CurlCommandLine(benchmark::State& state) {
    std::string xmlFile = g_home + "/dives.xml", logFile = g_home + "/log.txt";
    std::ofstream(xmlFile) << g_xml;
    std::ofstream(logFile) << g_log;
    std::string ca = g_tls + "/ca.pem", url = g_base + "api/computerupload.json";
    std::map<std::string, std::string> fields = {
        {"apikey", InstallSettings::get("API_KEY")}, {"auth_token", g_token},
        {"computer_model", "SuuntoVyper"},          {"logFormSend", "<" + logFile},
        {"user_id", client().user_id()},            {"verFormSend", ServerAPI::uploadVersion()},
        {"xmlFormSend", "<" + xmlFile}};
    // "Expect:" drops curl's Expect header, as set_post_form does for the client, so both send the
    // body without waiting for a go-ahead.
    std::vector<std::string> args = {"curl", "-s", "-o", "/dev/null", "-w", "", "--cacert", ca, "-H", "Expect:"};
    for (const auto& f : fields) {
        args.push_back("-F");
        args.push_back(f.first + "=" + f.second);
    }
    args.push_back(url);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    for (auto _ : state) {
        pid_t pid;
        if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0) {
            state.SkipWithError("curl cannot be started");
            break;
        }
        int status = 0;
        waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("curl failed");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(g_xml.size() + g_log.size()));
}

BENCHMARK(BM_ClientUpload)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CurlCommandLine)->Unit(benchmark::kMillisecond)->UseRealTime();

// Collects the real time of each benchmark to print the ratio at the end.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    // Failed runs are left out. The names carry the "/real_time" suffix added by UseRealTime,
    // which main looks up.
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& r : runs)
            if (!r.error_occurred) times[r.benchmark_name()] = r.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> times;
};

}  // namespace

// Without NERELIO_BENCH_HOME set, the process re-runs itself with HOME in a new temporary folder,
// removes the folder and returns the child's exit status. The re-run starts the service, builds
// the inputs, signs in, runs both benchmarks and stops the service.
int main(int argc, char** argv) {
    // Run in a private HOME with no desktop session, so the cookie file and the session stay out
    // of the user's own. The engine reads HOME before main, hence the re-run.
    if (!getenv("NERELIO_BENCH_HOME")) {
        char dir[] = "/tmp/nerelio-bench.XXXXXX";
        if (!mkdtemp(dir)) return 1;
        setenv("NERELIO_BENCH_HOME", dir, 1);
        setenv("HOME", dir, 1);
        unsetenv("DBUS_SESSION_BUS_ADDRESS");
        pid_t pid = fork();
        if (pid == 0) {
            execv("/proc/self/exe", argv);
            _exit(127);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        std::string cleanup = std::string("rm -rf '") + dir + "'";
        if (system(cleanup.c_str()) != 0) std::cerr << "cannot remove " << dir << std::endl;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
    }
    g_home = getenv("NERELIO_BENCH_HOME");
    benchmark::Initialize(&argc, argv);
    if (!startService()) {
        std::cerr << "the stand-in service did not start" << std::endl;
        return 1;
    }
    // About 10 MiB of XML and 1.5 MiB of log, where each line carries the size reached so far, so
    // no two lines are alike.
    g_xml.reserve(10 * 1024 * 1024);
    while (g_xml.size() < 10 * 1024 * 1024)
        g_xml += "<SAMPLE><DEPTH>12.5</DEPTH><TEMPERATURE>24</TEMPERATURE><TIME>" +
                 std::to_string(g_xml.size()) + "</TIME></SAMPLE>\n";
    while (g_log.size() < 1536 * 1024)
        g_log += "2014-10-29 10:00:00 DEBUG @ ComputerSuunto.cpp:120 - read 32 bytes at " +
                 std::to_string(g_log.size()) + "\n";
    int rc = 0;
    try {
        client().login_email(kEmail, kPassword);
        std::string saved = Pelagor::readSecureProfile("user_info");
        auto at = saved.find("\"token\":\"") + 9;
        g_token = saved.substr(at, saved.find('"', at) - at);
        RatioReporter reporter;
        benchmark::RunSpecifiedBenchmarks(&reporter);
        auto c = reporter.times.find("BM_ClientUpload/real_time");
        auto k = reporter.times.find("BM_CurlCommandLine/real_time");
        // Printed only when both benchmarks ran without error; 420 ms against 350 ms prints 1.20.
        if (c != reporter.times.end() && k != reporter.times.end())
            std::printf("client time / curl command line time: %.2f\n", c->second / k->second);
    } catch (const std::exception& e) {
        std::cerr << e.what() << std::endl;
        rc = 1;
    }
    // Reached on every path once the service has started, including a sign-in that threw, so the
    // service is always stopped and reaped.
    kill(g_service, SIGTERM);
    waitpid(g_service, nullptr, 0);
    return rc;
}
