#pragma once
#include <wx/app.h>
#include <wx/snglinst.h>
#include <wx/timer.h>

#include <string>

class wxDialog;
class MainFrame;
class UploadDivesProgressDialog;
class AboutDilog;
class PelagorTaskBarIcon;

// The application object: start-up and shutdown order, the long-lived windows and the device
// watch that brings the main window forward when a dive computer is plugged in.
class PelagorApp : public wxApp {
public:
    PelagorApp();
    ~PelagorApp() override;
    bool OnInit() override;
    int OnExit() override;

    void SureProcessToForeground();
    void createDialogs();
    void destroyDalogs();
    void onTimer(wxTimerEvent& event);
    // Adds the agent to the programs the desktop starts at login.
    void InitStartOnLogin();
    // There is no Dock here: no second icon is made.
    void createDocIcon();

    PelagorTaskBarIcon* m_taskBarIcon = nullptr;
    PelagorTaskBarIcon* m_dockIcon = nullptr;

private:
    void createTaskBarIcon();

    void startDeviceWatch();

    wxTimer* m_timer = nullptr;
    bool m_deviceSeen = false;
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
void setCurrentDialog(wxDialog* dialog, bool show);
void setIsLoginEnable(bool enable);
// Opens an address in the default browser, but only an http or https one; false when refused.
bool openWebAddress(const std::string& address);
