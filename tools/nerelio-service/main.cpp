// nerelio-service: the local stand-in for the dive-log service, its support desk and Facebook.
#include <signal.h>

#include <boost/program_options.hpp>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "ServiceStore.h"
#include "StandInService.h"
#include "core/InstallSettings.h"

namespace po = boost::program_options;

namespace {

// What the command line sets.
struct Settings {
    // Filled in three places: describeOptions binds most fields, checkValues derives maxBodyBytes,
    // and main adds the three keys after parsing.
    StandInService::Options options;
    // Passed to ServiceStore; the ":memory:" default keeps nothing once the process ends unless a
    // file is given.
    std::string db;
    // Megabytes as given on the command line; checkValues turns them into bytes.
    uint64_t maxBodyMb = 64;
    // Passed to ServiceStore; 0 keeps SQLite's own limit.
    int dbMaxLength = 0;
};

// Each option writes straight into a field of s when po::notify runs; --cert and --key are
// required, so notify throws when either is absent.
void describeOptions(po::options_description& desc, Settings& s) {
    StandInService::Options& options = s.options;
    desc.add_options()("help", "this text")                                                 //
        ("cert", po::value(&options.certFile)->required(), "certificate chain (PEM)")      //
        ("key", po::value(&options.keyFile)->required(), "private key (PEM)")              //
        ("port", po::value(&options.port)->default_value(0), "port; 0 picks a free one")  //
        ("db", po::value(&s.db)->default_value(":memory:"), "SQLite database file")       //
        ("control", po::bool_switch(&options.control), "let tests steer faults through /control/")  //
        ("published-version", po::value(&options.publishedVersion)->default_value("20141029"),
         "build stamp published as the current agent")  //
        ("session-seconds", po::value(&options.sessionSeconds)->default_value(14 * 24 * 3600),
         "lifetime of a sign-in")  //
        ("facebook-user-id", po::value(&options.facebookUserId)->default_value("100000000000001"),
         "the fake Facebook's one user")  //
        ("max-body-mb", po::value(&s.maxBodyMb)->default_value(64),
         "larger request bodies are refused with 413 before they are read")  //
        ("read-timeout", po::value(&options.readTimeoutSeconds)->default_value(5),
         "seconds a connection may send nothing before it is closed")  //
        ("write-timeout", po::value(&options.writeTimeoutSeconds)->default_value(5),
         "seconds a connection may take nothing of a reply before it is closed")  //
        ("request-deadline", po::value(&options.requestDeadlineSeconds)->default_value(30),
         "seconds within which a request's headers must arrive, however they trickle; its body "
         "has as long again, plus a second for every --body-min-rate bytes")  //
        ("body-min-rate", po::value(&options.minBodyRate)->default_value(512),
         "bytes a second a request's body must bring on average, after the grace time")  //
        ("threads", po::value(&options.threads)->default_value(64),
         "requests served at once; keep it above the number of slow clients to expect")  //
        ("db-max-length", po::value(&s.dbMaxLength)->default_value(0),
         "SQLite's largest value in bytes, to lower its limit of 10^9 (0 keeps it)");
}

// Throws std::invalid_argument naming the first value out of range.
void checkValues(Settings& s) {
    StandInService::Options& options = s.options;
    // The upper bound keeps the shift below within 64 bits: 2^40 megabytes is 2^60 bytes.
    if (s.maxBodyMb == 0 || s.maxBodyMb > (1ull << 40)) throw std::invalid_argument("--max-body-mb: 1 to 2^40");
    // Zero or negative timeouts are refused before any socket is opened.
    if (options.readTimeoutSeconds <= 0 || options.writeTimeoutSeconds <= 0)
        throw std::invalid_argument("--read-timeout and --write-timeout must be positive");
    if (options.threads <= 0) throw std::invalid_argument("--threads must be positive");
    if (options.requestDeadlineSeconds <= 0 || options.minBodyRate == 0)
        throw std::invalid_argument("--request-deadline and --body-min-rate must be positive");
    // Megabytes to bytes: the default 64 gives 64 << 20 = 67108864.
    options.maxBodyBytes = s.maxBodyMb << 20;
}

// Serves until SIGINT or SIGTERM; returns the exit code.
int serve(const Settings& s) {
    // Signals go to one waiting thread, which stops the server.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    // Blocked before any thread starts, so threads started afterwards inherit the mask and the two
    // signals stay pending for sigwait in the waiter.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    // A write to a connection the client has closed then fails with an error instead of ending the
    // process.
    signal(SIGPIPE, SIG_IGN);

    try {
        ServiceStore store(s.db, s.dbMaxLength);
        const char* email = getenv("NERELIO_DEMO_EMAIL");
        const char* password = getenv("NERELIO_DEMO_PASSWORD");
        const char* nickname = getenv("NERELIO_DEMO_NICKNAME");
        // The demo account needs both a non-empty e-mail and a non-empty password; an unset or
        // empty nickname becomes "Demo Diver".
        if (email && *email && password && *password)
            store.putAccount(email, password, nickname && *nickname ? nickname : "Demo Diver");

        StandInService service(s.options, store);
        // With --port 0 the bound port is picked at bind time; a result of 0 or less is treated as
        // a failure to listen.
        int port = service.bind();
        if (port <= 0) {
            std::cerr << "nerelio-service: cannot listen on 127.0.0.1 (port " << s.options.port
                      << ") with the given certificate" << std::endl;
            return 1;
        }
        std::printf("nerelio-service listening on %s\n", service.base().c_str());
        // Flushed at once: standard output to a pipe is buffered, and a parent waiting for this
        // line would otherwise wait.
        std::fflush(stdout);

        std::thread waiter([&] {
            int sig = 0;
            // Returns once SIGINT or SIGTERM is pending; which one it was is not looked at.
            sigwait(&signals, &sig);
            // Stops the service from this thread while run() below holds the main thread.
            service.stop();
        });
        waiter.detach();
        // Blocks while the service runs; a false result becomes exit status 1.
        bool ok = service.run();
        return ok ? 0 : 1;
    } catch (const std::exception& e) {
        // A failure to open the store, bind or run ends with exit status 1 and the message.
        std::cerr << "nerelio-service: " << e.what() << std::endl;
        return 1;
    }
}

}  // namespace

int main(int argc, char** argv) {
    Settings settings;
    po::options_description desc(
        "Usage: nerelio-service --cert FILE --key FILE [options]\n"
        "Serves https://127.0.0.1:PORT/ with the paths api/, facebook/, graph/ and desk/api/v1/tickets.json.\n"
        "A demo account is created from NERELIO_DEMO_EMAIL and NERELIO_DEMO_PASSWORD (and\n"
        "NERELIO_DEMO_NICKNAME) when set. The keys it accepts are the agent's installation settings\n"
        "API_KEY, SUPPORT_CLIENT_KEY and FACEBOOK_APP_ID (environment NERELIO_<NAME>).\nOptions");
    describeOptions(desc, settings);
    po::variables_map vm;
    try {
        po::store(po::parse_command_line(argc, argv, desc), vm);
        // Checked before notify, so --help prints even without the required --cert and --key.
        if (vm.count("help")) {
            std::cout << desc << std::endl;
            return 0;
        }
        po::notify(vm);
        // Range errors take the same path as parse errors: message, option list and exit status 2.
        checkValues(settings);
    } catch (const std::exception& e) {
        std::cerr << "nerelio-service: " << e.what() << "\n" << desc << std::endl;
        return 2;
    }
    // The keys come from the installation settings, read only after the command line has proved
    // valid.
    settings.options.apiKey = InstallSettings::get("API_KEY");
    settings.options.supportClientKey = InstallSettings::get("SUPPORT_CLIENT_KEY");
    settings.options.facebookAppId = InstallSettings::get("FACEBOOK_APP_ID");
    return serve(settings);
}
