#pragma once
#include <wx/app.h>
#include <wx/snglinst.h>
#include <wx/timer.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

class wxDialog;
class MainFrame;
class UploadDivesProgressDialog;
class AboutDilog;
class PelagorTaskBarIcon;
class StatusNotifierTray;
class DesktopNotifier;
class PendingResender;
class BluetoothWatch;
class AutoUploadWatch;
namespace AppActivation {
class Owner;
}

// The application object: start-up and shutdown order, the long-lived windows and the device
// watch that brings the main window forward when a dive computer is plugged in.
class PelagorApp : public wxApp {
public:
    PelagorApp();
    ~PelagorApp() override;
    // Opens the display without GTK's OpenGL probe (see the definition).
    bool Initialize(int& argc, wxChar** argv) override;
    bool OnInit() override;
    // Zero at once when OnInit handed over to the running agent.
    int OnRun() override;
    int OnExit() override;

    void SureProcessToForeground();
    void createDialogs();
    void destroyDalogs();
    void onTimer(wxTimerEvent& event);
    // Adds the agent to the programs the desktop starts at login.
    void InitStartOnLogin();
    // There is no Dock here: no second icon is made.
    void createDocIcon();
    // A second launch asked for the agent: the current window comes forward.
    void bringForward(const std::string& startupId);
    // The window "Upload Dives" and the tray icon bring forward: the progress dialog while a job
    // runs or its outcome waits, otherwise the current dialog.
    static wxDialog* windowToBringForward();
    // A job runs or its outcome waits for the diver.
    static bool uploadUnderWay();

    // Automatic upload over Bluetooth: the remembered devices to listen for (empty: no scanning at
    // all) and what to do when one is heard advertising. onSeen runs on the window thread, once per
    // appearance, with the address in upper case (an empty one only logs). Call again whenever
    // the set changes.
    void watchBluetoothComputers(const std::vector<std::string>& addresses,
                                 std::function<void(const std::string& address)> onSeen);
    // What the tray icon's tooltip says (both kinds of tray).
    void showTrayStatus(const std::string& text);

    PelagorTaskBarIcon* m_taskBarIcon = nullptr;
    PelagorTaskBarIcon* m_dockIcon = nullptr;
    // The tray item where a StatusNotifierWatcher runs; null where the XEmbed icon is used.
    StatusNotifierTray* m_statusNotifier = nullptr;
    // Sends the pending uploads again by itself.
    PendingResender* m_resender = nullptr;

private:
    void createTaskBarIcon();

    void startDeviceWatch();
    // Asks an agent that holds the instance lock to come forward; true when it answered.
    bool handOverToRunningAgent();

    wxTimer* m_timer = nullptr;
    bool m_deviceSeen = false;
    // The heap was trimmed since the windows were last closed.
    bool m_heapTrimmed = false;
    AppActivation::Owner* m_activation = nullptr;
    bool m_handedOver = false;
    std::unique_ptr<BluetoothWatch> m_bluetoothWatch;
    std::function<void(const std::string&)> m_onBluetoothSeen;
};


// The single-instance guard; null until OnInit and after OnExit.
extern wxSingleInstanceChecker* m_checker;
// The window that the tray menu's "Upload Dives" brings forward.
extern wxDialog* currentDialog;
// Whether the tray menu offers login and logout.
extern bool isLoginEnable;

extern MainFrame* mainFrame;
extern UploadDivesProgressDialog* uploadDivesProgressDialog;
extern AboutDilog* aboutDialog;

// Shows "Unexpected error:\n" + text in a modal box captioned with the application's name.
void reportError(const std::string& text);
// The shown window a message box belongs to (the one the diver works in), or null when none shows.
wxWindow* boxParent();
void setCurrentDialog(wxDialog* dialog, bool show);
void setIsLoginEnable(bool enable);
// A window the tray opens: shown and brought to the front, above the main window.
void showFromTray(wxDialog* dialog);
// The agent's one desktop notifier; call it on the window thread.
DesktopNotifier& desktopNotifier();
// The tray's switches, kept in the settings profile. Notifications are on unless switched off.
bool notificationsOn();
void setNotificationsOn(bool on);
// Start at login: whether the autostart entry is there and on. Switched off, later starts leave
// it out instead of adding it again.
bool startAtLoginOn();
void setStartAtLogin(bool on);
// Uploads the new dives of the computers the diver chose when they connect; call it on the
// window thread.
AutoUploadWatch& autoUploadWatch();
// Opens an address in the default browser, but only an http or https one; false when refused.
bool openWebAddress(const std::string& address);
