/*
 * Runs the web sign-in helper as a child process through GIO and reads its standard output and
 * error asynchronously. The first output line becomes the token; otherwise a failure is built from
 * the read error, the ending signal, or the exit status and last error line. A heap-allocated
 * Running ties the owner, callback, process and cancellable together from start until ended frees
 * it. The destructor detaches the owner, so ended still frees Running but never calls back.
 */
#include "ui/WebSignIn.h"

#include <gio/gio.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <climits>
#include <memory>

#include "core/InstallSettings.h"
#include "core/Logger.h"
#include "platform/GlibHandles.h"

// Freed only by ended; while it is pending, owner is the live WebSignIn, or null once that
// WebSignIn is destroyed.
struct WebSignIn::Running {
    WebSignIn* owner;
    Done done;
    GObjectPtr<GSubprocess> process;
    GObjectPtr<GCancellable> cancellable;

    // Runs on the window thread once the helper has ended and its output is read.
    static void ended(GObject* source, GAsyncResult* result, gpointer data);
};

namespace {

const char kHelper[] = "nerelio-web-signin";

std::string programFolder() {
    char path[PATH_MAX];
    // readlink does not add a terminator, so the length it returns is used. Failure yields an
    // empty folder, so the paths built from it become rooted at "/".
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return std::string();
    std::string exe(path, static_cast<size_t>(n));
    // Example: "/opt/app/bin/agent" gives "/opt/app/bin".
    return exe.substr(0, exe.rfind('/'));
}

std::string firstLine(const char* text) {
    std::string s = text ? text : "";
    // Example: "abc \r\nrest" becomes "abc": the cut is at the first newline, then trailing
    // carriage returns and spaces are dropped.
    s = s.substr(0, s.find('\n'));
    while (!s.empty() && (s.back() == '\r' || s.back() == ' ')) s.pop_back();
    return s;
}

std::string lastLine(const char* text) {
    std::string s = text ? text : "";
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    size_t at = s.rfind('\n');
    // Example: "a\nerror: x\n\n" gives "error: x", because trailing newlines are stripped before
    // the search.
    return at == std::string::npos ? s : s.substr(at + 1);
}

// The helper goes with the agent: should the agent end, so does its sign-in window.
void endWithParent(gpointer) { prctl(PR_SET_PDEATHSIG, SIGTERM); }

}  // namespace

void WebSignIn::Running::ended(GObject* source, GAsyncResult* result, gpointer data) {
    // Takes back ownership of the Running handed to the async call, so it is freed on every path.
    std::unique_ptr<Running> running(static_cast<Running*>(data));
    GSubprocess* process = G_SUBPROCESS(source);
    GCharPtr out, err;
    GErrorPtr error;
    bool read = g_subprocess_communicate_utf8_finish(process, result, glib::out(out), glib::out(err), glib::out(error));
    Outcome outcome;
    if (!read) {
        outcome.failure = "The Facebook sign-in window could not be read: " + glib::message(error.get()) + ".";
    } else if (g_subprocess_get_if_signaled(process)) {
        outcome.failure = "The Facebook sign-in window ended unexpectedly (signal " +
                          std::to_string(g_subprocess_get_term_sig(process)) + ").";
    } else if (g_subprocess_get_exit_status(process) != 0) {
        std::string why = lastLine(err.get());
        // Example: a last line "no display" gives "...could not be opened: no display."; a line
        // already ending in '.' gets no second period; an empty one gives "...could not be
        // opened."
        outcome.failure = "The Facebook sign-in window could not be opened" + (why.empty() ? "" : ": " + why) +
                          (why.empty() || why.back() == '.' ? "" : ".");
    } else {
        outcome.token = firstLine(out.get());
    }
    // The helper's full error output is logged only when the sign-in failed.
    if (!outcome.failure.empty() && err && *err)
        Logger::append("Facebook sign-in helper said: " + std::string(err.get()));
    bool cancelled = error && g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED);
    WebSignIn* owner = running->owner;
    Done done = std::move(running->done);
    // Running is freed and _running cleared before done runs, so done may call start again.
    running.reset();
    // Owner is null after the destructor ran; a cancelled read reports nothing.
    if (!owner || cancelled) return;
    owner->_running = nullptr;
    done(outcome);
}

// Ended still runs later on the main loop and frees Running; force-exit ends the helper's window
// now.
WebSignIn::~WebSignIn() {
    if (!_running) return;
    _running->owner = nullptr;
    g_cancellable_cancel(_running->cancellable.get());
    g_subprocess_force_exit(_running->process.get());
}

// The WEB_SIGNIN install setting wins, then an executable helper beside the program. Otherwise a
// libexec path is returned without checking that it exists.
std::string WebSignIn::helperPath() {
    std::string set = InstallSettings::get("WEB_SIGNIN");
    if (!set.empty()) return set;
    std::string folder = programFolder();
    std::string beside = folder + "/" + kHelper;
    if (access(beside.c_str(), X_OK) == 0) return beside;
    return folder + "/../libexec/nerelio-agent/" + kHelper;
}

void WebSignIn::start(Done done) {
    // A call while a sign-in runs is ignored, and its done is never called.
    if (_running) return;
    std::string path = helperPath();
    GObjectPtr<GSubprocessLauncher> launcher(g_subprocess_launcher_new(static_cast<GSubprocessFlags>(
        G_SUBPROCESS_FLAGS_STDIN_PIPE | G_SUBPROCESS_FLAGS_STDOUT_PIPE | G_SUBPROCESS_FLAGS_STDERR_PIPE)));
    // Runs in the child before the helper starts, so the parent-death signal belongs to the
    // helper.
    g_subprocess_launcher_set_child_setup(launcher.get(), endWithParent, nullptr, nullptr);
    GErrorPtr error;
    GObjectPtr<GSubprocess> process(
        g_subprocess_launcher_spawn(launcher.get(), glib::out(error), path.c_str(), nullptr));
    // A spawn failure is reported synchronously through done before start returns.
    if (!process) {
        Outcome outcome;
        outcome.failure = "The Facebook sign-in window could not be opened: " + glib::message(error.get()) + ".";
        done(outcome);
        return;
    }
    Logger::append("Facebook sign-in window started: " + path);
    // The pending read owns it; `_running` only watches it until `ended` runs.
    _running = new Running{this, std::move(done), std::move(process), GObjectPtr<GCancellable>(g_cancellable_new())};
    // Nothing to send: an empty input closes the helper's standard input.
    g_subprocess_communicate_utf8_async(_running->process.get(), "", _running->cancellable.get(), Running::ended,
                                        _running);
}
