#include "ui/PelagorApp.h"

#include <dlfcn.h>
#include <malloc.h>

#include <cstdio>
#include <cstdlib>

#include <wx/icon.h>
#include <wx/image.h>
#include <wx/mstream.h>
#include <wx/stdpaths.h>
#include <wx/log.h>
#include <wx/msgdlg.h>
#include <wx/taskbar.h>
#include <wx/uri.h>
#include <wx/utils.h>

#include <algorithm>
#include <exception>

#include "api/ServerAPI.h"
#include "computers/ComputerFactory.h"
#include "core/InstallSettings.h"
#include "core/Logger.h"
#include "engine/Pelagor.h"
#include "engine/ResendJob.h"
#include "platform/AppActivation.h"
#include "platform/Autostart.h"
#include "platform/BluetoothWatch.h"
#include "platform/DesktopNotifier.h"
#include "platform/StatusNotifier.h"
#include "ui/AboutDilog.h"
#include "ui/AgentLook.h"
#include "ui/AutoUploadWatch.h"
#include "ui/EmbeddedImages.h"
#include "ui/MainFrame.h"
#include "ui/ModalDialogs.h"
#include "ui/PelagorTaskBarIcon.h"
#include "ui/PendingResender.h"
#include "ui/SignalShutdown.h"
#include "ui/StatusNotifierTray.h"
#include "ui/UploadDivesProgressDialog.h"

wxSingleInstanceChecker* m_checker = nullptr;
wxDialog* currentDialog = nullptr;
bool isLoginEnable = true;
MainFrame* mainFrame = nullptr;
UploadDivesProgressDialog* uploadDivesProgressDialog = nullptr;
AboutDilog* aboutDialog = nullptr;

namespace {
const int kDeviceWatchTimerId = 200;
// Long enough for a busy agent, short enough that a hung one soon gets the old message.
const int kActivationTimeoutMs = 3000;
}

void showFromTray(wxDialog* dialog) {
    if (!dialog) return;
    // A dialog of the main window is stacked above it by the window manager, whatever the time
    // stamp of the click that asked for it.
    AgentLook::keepAbove(dialog, dialog == mainFrame ? nullptr : mainFrame);
    dialog->Show();
    dialog->Raise();
}

wxWindow* boxParent() {
    // Without a parent the compositor of a Wayland session opens the box apart, in a corner; the
    // toolkit's own guess passes over a hidden main window and finds none.
    for (wxWindow* window : {static_cast<wxWindow*>(currentDialog), static_cast<wxWindow*>(uploadDivesProgressDialog),
                             static_cast<wxWindow*>(mainFrame)})
        if (window && window->IsShown()) return window;
    return nullptr;
}

void reportError(const std::string& text) {
    std::string message = "Unexpected error:\n" + text;
    wxMessageDialog box(boxParent(), wxString::FromUTF8(message.data(), message.size()),
                        wxString::FromUTF8(Pelagor::AppName()), wxOK | wxCENTRE);
    box.ShowModal();
}

void setCurrentDialog(wxDialog* dialog, bool show) {
    currentDialog = dialog;
    if (!dialog) return;
    if (show) {
        dialog->Show();
        dialog->Raise();
    } else {
        dialog->Hide();
    }
}

void setIsLoginEnable(bool enable) { isLoginEnable = enable; }

namespace {
// An installation setting that holds a positive number, or the fallback.
int positiveSetting(const char* name, int fallback) {
    const std::string text = InstallSettings::get(name);
    char* end = nullptr;
    const long value = std::strtol(text.c_str(), &end, 10);
    return text.empty() || *end != '\0' || value <= 0 || value > 24L * 3600 * 1000 ? fallback : int(value);
}
}  // namespace

DesktopNotifier& desktopNotifier() {
    static DesktopNotifier notifier;
    return notifier;
}

namespace {
const char* const kNotificationsKey = "notifications";  // "off" once the diver switched them off
const char* const kStartAtLoginKey = "startAtLogin";     // "no" once the diver unchecked it

std::string executablePath() { return std::string(wxStandardPaths::Get().GetExecutablePath().utf8_str()); }
}  // namespace

bool notificationsOn() { return Pelagor::readProfile(kNotificationsKey) != "off"; }

void setNotificationsOn(bool on) {
    Pelagor::writeProfile(kNotificationsKey, on ? "on" : "off");
    desktopNotifier().setEnabled(on);
    Logger::append(std::string("Notifications switched ") + (on ? "on" : "off"));
}

bool startAtLoginOn() { return Autostart::enabled(); }

void setStartAtLogin(bool on) {
    Pelagor::writeProfile(kStartAtLoginKey, on ? "yes" : "no");
    if (Autostart::setEnabled(on, executablePath()))
        Logger::append(std::string("Start at login switched ") + (on ? "on" : "off"));
}

AutoUploadWatch& autoUploadWatch() {
    static AutoUploadWatch watch;
    return watch;
}

bool openWebAddress(const std::string& address) {
    wxURI uri(wxString::FromUTF8(address.data(), address.size()));
    wxString scheme = uri.GetScheme().Lower();
    if ((scheme != "http" && scheme != "https") || uri.GetServer().empty()) return false;
    return wxLaunchDefaultBrowser(uri.BuildURI());
}

PelagorApp::PelagorApp() {
    // The instance lock's name is built from the application's name, not the executable's.
    SetAppName(wxString::FromUTF8(Pelagor::AppName()));
    Logger::append(std::string("Start application"));
}

PelagorApp::~PelagorApp() {
    delete m_timer;
    delete m_activation;
}

bool PelagorApp::handOverToRunningAgent() {
    // The launcher's token lets the running agent take the focus on this launch's behalf.
    std::string startupId;
    for (const char* name : {"XDG_ACTIVATION_TOKEN", "DESKTOP_STARTUP_ID"})
        if (startupId.empty() && getenv(name)) startupId = getenv(name);
    std::string why;
    if (!AppActivation::activate(startupId, kActivationTimeoutMs, why)) {
        Logger::append("The running agent did not answer: " + why);
        return false;
    }
    const char* text = "The agent is already running: its window was brought forward.";
    Logger::append(std::string(text));
    std::fprintf(stderr, "%s: %s\n", Pelagor::AppName().c_str(), text);
    return true;
}

void PelagorApp::bringForward(const std::string& startupId) {
    Logger::append(std::string("A second launch asked for the agent's window"));
    wxDialog* window = windowToBringForward();
    if (!window) return;
    if (!startupId.empty()) {
        typedef void (*SetStartupId)(void*, const char*);
        auto set = reinterpret_cast<SetStartupId>(dlsym(RTLD_DEFAULT, "gtk_window_set_startup_id"));
        if (set && window->GetHandle()) set(window->GetHandle(), startupId.c_str());
    }
    window->Show();
    window->Raise();
    SureProcessToForeground();
}

int PelagorApp::OnRun() {
    if (m_handedOver || SignalShutdown::requested()) return 0;
    int status = wxApp::OnRun();
    // The program is ending: no transfer may hold it up (a running upload is cancelled and kept by
    // OnExit, a resend left pending).
    ServerAPI::abortAll();
    return SignalShutdown::requested() ? SignalShutdown::kExitStatus : status;
}

bool PelagorApp::OnInit() {
    // Ctrl+C, SIGTERM and SIGHUP end the agent as "Exit" does, also in a modal box or the tray menu;
    // a running upload is stopped and kept. Armed first, so even the start-up warning ends.
    SignalShutdown::install();
    ModalDialogs::instance();
    m_checker = new wxSingleInstanceChecker();
    m_checker->CreateDefault();
    if (m_checker->IsAnotherRunning()) {
        if (handOverToRunningAgent()) {
            delete m_checker;
            m_checker = nullptr;
            m_handedOver = true;
            return true;
        }
        const char* text = "Another program instance is already running, aborting.";
        Logger::append(std::string(text));
        wxLogError("%s", text);
        delete m_checker;
        m_checker = nullptr;
        return false;
    }
    // Owned from the start, so a second launch finds this agent as soon as the lock is taken.
    m_activation = new AppActivation::Owner([this](const std::string& startupId) {
        CallAfter([this, startupId] { bringForward(startupId); });
    });
    if (!m_activation->owned())
        Logger::append("A second launch will not find this agent: " + m_activation->why());
    wxInitAllImageHandlers();
    AgentLook::setDefaultIcon();
    if (!wxApp::OnInit()) return false;
    // Before the tray menu is first built, so it lists every pending upload.
    Pelagor::recoverPendingUploads();
    // Either tray will do: an XEmbed one shows the toolkit's icon, a StatusNotifierWatcher our item.
    if (!wxTaskBarIcon::IsAvailable() && !StatusNotifier::watcherPresent()) {
        wxMessageBox("No system tray was found on this desktop. The agent keeps its main window; start it "
                     "again from the applications menu to bring it back.",
                     "Warning", wxOK | wxICON_EXCLAMATION);
    }
    // Ended while the warning was up: OnRun returns at once.
    if (SignalShutdown::requested()) return true;
    desktopNotifier().setEnabled(notificationsOn());
    createTaskBarIcon();
    InitStartOnLogin();
    createDocIcon();
    createDialogs();
    SureProcessToForeground();
    startDeviceWatch();
    m_resender = new PendingResender();
    m_resender->start();
    return true;
}

int PelagorApp::OnExit() {
    Logger::append(std::string("Exit from application"));
    delete m_activation;
    m_activation = nullptr;
    delete m_checker;
    m_checker = nullptr;
    if (m_timer) m_timer->Stop();
    delete m_resender;
    m_resender = nullptr;
    m_bluetoothWatch.reset();
    Pelagor::instance()->deleteDiveComputerInstance();
    // A resend that still runs is waited for by the signal's watcher, so that it is not cut off
    // while it files its entry.
    if (!PelagorTaskBarIcon::resendJob().running()) SignalShutdown::jobsStopped();
    delete m_statusNotifier;
    m_statusNotifier = nullptr;
    delete m_taskBarIcon;
    m_taskBarIcon = nullptr;
    delete m_dockIcon;
    m_dockIcon = nullptr;
    destroyDalogs();
    return wxApp::OnExit();
}

void PelagorApp::SureProcessToForeground() {
    // There is no application-wide activation here: presenting the current window does it.
    if (currentDialog && currentDialog->IsShown()) currentDialog->Raise();
}

void PelagorApp::createDialogs() {
    Logger::append(std::string("Start loading all Dialog in startup"));
    mainFrame = new MainFrame();
    uploadDivesProgressDialog = new UploadDivesProgressDialog();
    aboutDialog = new AboutDilog();
    setCurrentDialog(mainFrame, true);
    uploadDivesProgressDialog->setMainFrame(mainFrame);
    mainFrame->setProgressDialog(uploadDivesProgressDialog);
    mainFrame->Raise();
    mainFrame->Show();
    Logger::append(std::string("Finish loading all Dialog in startup"));
}

bool PelagorApp::Initialize(int& argc, wxChar** argv) {
    // One heap for every thread, set before the toolkit starts its own. The upload job's worker
    // would otherwise allocate from an arena of its own, where the copies of the log it sends
    // leave megabytes free but resident: the trim at rest gives back only the main heap's end
    // (4.7 MB free in the worker's arena after ten uploads, 3 MB of it resident). Nothing
    // here allocates in parallel enough to need more.
    mallopt(M_ARENA_MAX, 1);
    // Opening the display, GTK probes OpenGL unless an earlier program on it did, and the driver
    // (Mesa with its LLVM under Xvfb, 50 MB) stays mapped for good; nothing here draws with it.
    const bool chosen = getenv("GDK_GL") != nullptr;
    if (!chosen) setenv("GDK_GL", "disable", 1);
    const bool ok = wxApp::Initialize(argc, argv);
    // Read once at start: the programs started from here (the web sign-in) choose for themselves.
    if (!chosen) unsetenv("GDK_GL");
    return ok;
}

void PelagorApp::startDeviceWatch() {
    Logger::append(std::string("Start the check for connected device timer"));
    m_timer = new wxTimer(this, kDeviceWatchTimerId);
    Bind(wxEVT_TIMER, &PelagorApp::onTimer, this, kDeviceWatchTimerId);
    m_timer->Start(1000, wxTIMER_CONTINUOUS);
}

void PelagorApp::onTimer(wxTimerEvent&) {
    if (!mainFrame || !mainFrame->getComputerFactory()) return;
    // Once the windows are closed, the heap they left free goes back to the system: the agent
    // may stay in the tray for weeks.
    if (mainFrame->IsShown() || uploadUnderWay()) {
        m_heapTrimmed = false;
    } else if (!m_heapTrimmed) {
        malloc_trim(0);
        m_heapTrimmed = true;
    }
    // A computer with automatic upload on is read in the background, with no window.
    if (autoUploadWatch().tick(*mainFrame->getComputerFactory())) {
        m_deviceSeen = true;
        return;
    }
    bool plugged = false;
    try {
        // The running job's own port is its computer, not a new one.
        plugged = mainFrame->getComputerFactory()->isComputerPluggedin(Pelagor::instance()->uploadPort());
    } catch (const std::exception&) {
        // Nothing can be said about the cable this tick; the next one asks again.
        return;
    }
    if (!plugged) {
        m_deviceSeen = false;
        return;
    }
    // Never over a running job or its outcome: what is plugged in now counts as announced.
    if (uploadUnderWay()) {
        m_deviceSeen = true;
        return;
    }
    if (!mainFrame->IsShown() && !m_deviceSeen) {
        Logger::append(std::string("Connected device timer find a new device"));
        m_deviceSeen = true;
        mainFrame->Show();
        mainFrame->Raise();
        SureProcessToForeground();
    }
}

bool PelagorApp::uploadUnderWay() {
    return uploadDivesProgressDialog &&
           (Pelagor::instance()->isUploadDivesRuning() || uploadDivesProgressDialog->IsShown());
}

wxDialog* PelagorApp::windowToBringForward() {
    // The diver asking for the window during an automatic upload gets its progress.
    autoUploadWatch().handOver();
    // A running job (or its outcome) is what the diver comes back to, whichever window is current.
    if (uploadUnderWay()) {
        if (mainFrame && mainFrame->IsShown()) mainFrame->Hide();
        currentDialog = uploadDivesProgressDialog;
    }
    return currentDialog ? currentDialog : mainFrame;
}

void PelagorApp::destroyDalogs() {
    if (uploadDivesProgressDialog) uploadDivesProgressDialog->Destroy();
    uploadDivesProgressDialog = nullptr;
    if (aboutDialog) aboutDialog->Destroy();
    aboutDialog = nullptr;
}

void PelagorApp::createTaskBarIcon() {
    m_taskBarIcon = new PelagorTaskBarIcon(wxTBI_CUSTOM_STATUSITEM);
    // A StatusNotifierWatcher is the tray of today's desktops, Wayland ones too; the XEmbed icon is
    // the fallback. Never both: a desktop that relays XEmbed icons would show two.
    if (StatusNotifier::watcherPresent()) {
        m_statusNotifier = new StatusNotifierTray(m_taskBarIcon);
        if (m_statusNotifier->registered()) {
            Logger::append(std::string("The tray icon is a StatusNotifierItem"));
            return;
        }
        Logger::append("No StatusNotifierItem: " + m_statusNotifier->why());
        delete m_statusNotifier;
        m_statusNotifier = nullptr;
    }
    wxMemoryInputStream stream(icon_systrail_png, icon_systrail_png_size);
    wxImage image(stream, wxBITMAP_TYPE_PNG);
    wxIcon icon;
    if (image.IsOk()) icon.CopyFromBitmap(wxBitmap(image));
    if (!icon.IsOk() || !m_taskBarIcon->SetIcon(icon, "Pelagor")) wxLogError("Could not set icon.");
}

void PelagorApp::showTrayStatus(const std::string& text) {
    if (m_statusNotifier) {
        m_statusNotifier->setToolTip(text);
        return;
    }
    if (!m_taskBarIcon || !m_taskBarIcon->IsIconInstalled()) return;
    wxMemoryInputStream stream(icon_systrail_png, icon_systrail_png_size);
    wxImage image(stream, wxBITMAP_TYPE_PNG);
    wxIcon icon;
    if (image.IsOk()) icon.CopyFromBitmap(wxBitmap(image));
    if (icon.IsOk()) m_taskBarIcon->SetIcon(icon, wxString::FromUTF8(text.data(), text.size()));
}

void PelagorApp::InitStartOnLogin() {
    if (Pelagor::readProfile(kStartAtLoginKey) == "no") {
        Logger::append(std::string("Start at login is off, as the diver chose"));
        return;
    }
    try {
        std::string exe = executablePath();
        if (Autostart::ensure(exe)) Logger::append(std::string("Added the agent to the programs started at login"));
    } catch (const std::exception& e) {
        // Starting at login is a convenience: the agent runs on without it.
        Logger::append(std::string("Unable to add the agent to the programs started at login: ") + e.what());
    }
}

void PelagorApp::createDocIcon() {}

void PelagorApp::watchBluetoothComputers(const std::vector<std::string>& addresses,
                                         std::function<void(const std::string& address)> onSeen) {
    m_onBluetoothSeen = std::move(onSeen);
    if (addresses.empty()) {
        // No thread, no connection, no scanning while nothing is watched.
        m_bluetoothWatch.reset();
        return;
    }
    if (!m_bluetoothWatch) {
        BluetoothWatch::Timing timing;
        timing.scanMs = positiveSetting("BLUETOOTH_SCAN_MS", timing.scanMs);
        timing.periodMs = std::max(timing.scanMs, positiveSetting("BLUETOOTH_SCAN_PERIOD_MS", timing.periodMs));
        m_bluetoothWatch = std::make_unique<BluetoothWatch>([this](const std::string& address) {
            CallAfter([this, address] {
                if (m_onBluetoothSeen)
                    m_onBluetoothSeen(address);
                else
                    Logger::append("Bluetooth computer " + address + " seen advertising");
            });
        }, timing);
    }
    m_bluetoothWatch->watch(addresses);
}
