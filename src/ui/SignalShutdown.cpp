#include "ui/SignalShutdown.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <glib.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <string>
#include <thread>

#include <wx/app.h>
#include <wx/evtloop.h>

#include "api/ServerAPI.h"
#include "core/Logger.h"
#include "engine/Pelagor.h"
#include "engine/ResendJob.h"
#include "ui/ModalDialogs.h"
#include "ui/PelagorApp.h"
#include "ui/PelagorTaskBarIcon.h"

namespace {

int g_pipe[2] = {-1, -1};
volatile sig_atomic_t g_signal = 0;
std::atomic<bool> g_requested{false};
std::atomic<bool> g_jobsStopped{false};
std::atomic<bool> g_installed{false};
const int kSignals[] = {SIGTERM, SIGINT, SIGHUP};
// Extra time the watcher gives an upload whose transfer was stopped to keep its form.
const int kKeepMs = 400;

// The tray menu the toolkit shows, if any: it runs a loop of its own until it is closed.
void closeTrayMenus() {
    auto* app = dynamic_cast<PelagorApp*>(wxTheApp);
    if (!app) return;
    typedef void (*Popdown)(void*);
    static auto popdown = reinterpret_cast<Popdown>(dlsym(RTLD_DEFAULT, "gtk_menu_popdown"));
    for (PelagorTaskBarIcon* icon : {app->m_taskBarIcon, app->m_dockIcon}) {
        wxMenu* menu = icon ? icon->lastMenu() : nullptr;
        if (menu && menu->m_popupShown && menu->m_menu && popdown) popdown(menu->m_menu);
    }
}

bool trayMenuShown() {
    auto* app = dynamic_cast<PelagorApp*>(wxTheApp);
    if (!app) return false;
    for (PelagorTaskBarIcon* icon : {app->m_taskBarIcon, app->m_dockIcon}) {
        wxMenu* menu = icon ? icon->lastMenu() : nullptr;
        if (menu && menu->m_popupShown) return true;
    }
    return false;
}

// Stops what runs on the workers: the upload keeps what it was sending, a resend leaves its entry
// pending. Safe on any thread.
void stopJobs() {
    Pelagor::instance()->cancelUploadDives();
    ServerAPI::abortAll();
}

}  // namespace

void SignalShutdown::install() {
    if (g_installed.exchange(true)) return;
    if (pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        Logger::append(std::string("Signals cannot end the agent: no pipe"));
        return;
    }
    std::thread(&SignalShutdown::watch).detach();
    struct sigaction action {};
    action.sa_handler = &SignalShutdown::onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int s : kSignals) sigaction(s, &action, nullptr);
}

bool SignalShutdown::requested() { return g_requested.load(); }

void SignalShutdown::jobsStopped() { g_jobsStopped = true; }

void SignalShutdown::onSignal(int signal) {
    // Only what is safe in a handler: note it and wake the watcher.
    int saved = errno;
    if (!g_signal) g_signal = signal;
    char byte = 1;
    ssize_t ignored = write(g_pipe[1], &byte, 1);
    (void)ignored;
    errno = saved;
}

void SignalShutdown::watch() {
    pollfd wake{g_pipe[0], POLLIN, 0};
    while (poll(&wake, 1, -1) < 0 && errno == EINTR) {
    }
    auto start = std::chrono::steady_clock::now();
    g_requested = true;
    Logger::append("Ending on signal %d", static_cast<int>(g_signal));
    stopJobs();
    // The window thread does the rest, from whichever loop it is in.
    g_timeout_add_full(G_PRIORITY_HIGH, 50, reinterpret_cast<GSourceFunc>(&SignalShutdown::endOnWindowThread),
                       nullptr, nullptr);

    std::this_thread::sleep_for(std::chrono::milliseconds(kGraceMs));
    if (!g_jobsStopped.load()) {
        // The window thread did not get there: what is being sent is kept before the process goes.
        auto last = start + std::chrono::milliseconds(kGraceMs + kKeepMs);
        while (std::chrono::steady_clock::now() < last &&
               ((Pelagor::instance()->isUploadDivesRuning() &&
                 Pelagor::instance()->uploadDivesStep() == Pelagor::UploadStep::Sending) ||
                PelagorTaskBarIcon::resendJob().running()))
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        Logger::append(std::string("The agent did not end in time; ending it now"));
    }
    _exit(kExitStatus);
}

int SignalShutdown::endOnWindowThread(void*) {
    ModalDialogs::instance().refuseNew();
    // One step a tick, innermost first: each closed loop returns to the one that opened it.
    if (trayMenuShown()) {
        closeTrayMenus();
        return G_SOURCE_CONTINUE;
    }
    if (ModalDialogs::instance().endInnermost()) return G_SOURCE_CONTINUE;
    wxEventLoopBase* loop = wxEventLoopBase::GetActive();
    if (!wxTheApp || !loop || !loop->IsMain()) {
        // Not in the main loop yet (start-up); OnRun sees the request and returns at once.
        return G_SOURCE_CONTINUE;
    }
    wxTheApp->ExitMainLoop();
    return G_SOURCE_REMOVE;
}
