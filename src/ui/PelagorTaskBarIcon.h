#pragma once
#include <wx/menu.h>
#include <wx/taskbar.h>
#include <wx/timer.h>

#include <string>
#include <utility>
#include <vector>

class ResendJob;

// The tray icon and its menu. The menu is rebuilt from the settings profile and the session at
// every opening, so it always shows the current history and the current sign-in state.
class PelagorTaskBarIcon : public wxTaskBarIcon {
public:
    enum {
        ID_LAST_UPLOADS0 = 1,  // 1..5: the finished uploads, newest first
        ID_PENDING_UPLOADS0 = 10,  // 10..14: the pending uploads, newest first
        ID_NO_UPLOADS = 20,        // the greyed entry of an empty "Last uploads"
        ID_AUTO_UPLOAD0 = 30,      // 30..49: the known computers of "Automatic upload"
        ID_AUTO_UPLOAD_LAST = 49,
        ID_NO_COMPUTERS = 50,      // the greyed entry of an empty "Automatic upload"
        PU_AUTO_UPLOAD = 10012,
        PU_UPLOAD_DIVES = 10002,
        PU_PENDING_UPLOADS = 10003,
        PU_LAST_UPLOADS = 10004,
        PU_LOGOUT = 10005,
        PU_ABOUT = 10006,
        PU_LOG = 10007,
        PU_UPDATE = 10008,
        PU_EXIT = 10009,
        PU_NOTIFICATIONS = 10010,
        PU_START_AT_LOGIN = 10011,
    };

    explicit PelagorTaskBarIcon(wxTaskBarIconType kind = wxTBI_DEFAULT_TYPE);
    ~PelagorTaskBarIcon() override;

    wxMenu* CreatePopupMenu() override;
    // The Dock kind gets its quit entry from the system and none of ours.
    bool haveQuitMenuFromSystem() const;
    void SureProcessToForeground();
    // An entry chosen again while its action still runs: the box that action has open comes forward.
    void bringForward();

    void OnLeftButtonDClick(wxTaskBarIconEvent& event);
    void OnMenuUploadDives(wxCommandEvent& event);
    void OnMenuPendingUploads(wxCommandEvent& event);
    void OnMenuPendingUploads0(wxCommandEvent& event);
    void OnMenuPendingUploads1(wxCommandEvent& event);
    void OnMenuPendingUploads2(wxCommandEvent& event);
    void OnMenuPendingUploads3(wxCommandEvent& event);
    void OnMenuPendingUploads4(wxCommandEvent& event);
    void OnMenuLastUploads(wxCommandEvent& event);
    void OnMenuLastUploads0(wxCommandEvent& event);
    void OnMenuLastUploads1(wxCommandEvent& event);
    void OnMenuLastUploads2(wxCommandEvent& event);
    void OnMenuLastUploads3(wxCommandEvent& event);
    void OnMenuLastUploads4(wxCommandEvent& event);
    void OnMenuLogout(wxCommandEvent& event);
    void OnMenuAbout(wxCommandEvent& event);
    void OnMenuLog(wxCommandEvent& event);
    void OnMenuUpdate(wxCommandEvent& event);
    void OnMenuExit(wxCommandEvent& event);
    // Check items: each choice turns the current state over (a StatusNotifierItem's click carries
    // no check state of its own).
    void OnMenuNotifications(wxCommandEvent& event);
    void OnMenuStartAtLogin(wxCommandEvent& event);

    // The menu of the last build while the toolkit still holds it; null once it is gone.
    wxMenu* lastMenu() const { return _menu; }

    // The one resend of a pending upload the agent runs at a time, whichever icon started it.
    static ResendJob& resendJob();
    static const char* const resendUnderWayText;
    static const char* const noUploadsText;
    static const char* const noComputersText;

protected:
    // Parts of the menu: "Pending uploads" and "Last uploads", then "Automatic upload".
    void appendUploadLists();
    void appendAutoUpload();
    // Starts the resend on its worker; its outcome is shown once the timer sees it end.
    void resendPending(size_t position);
    void onResendTimer(wxTimerEvent& event);
    void showResendOutcome();
    void openLastUpload(size_t position);
    // Switches automatic upload of the computer at this position of "Automatic upload".
    void onMenuAutoUpload(wxCommandEvent& event);
    // The computers "Automatic upload" lists, in menu order: type key and serial number.
    std::vector<std::pair<std::string, std::string>> _auto_computers;

    wxTaskBarIconType _kind;
    wxMenu* _menu = nullptr;
    wxMenu* _pending_uploads_menu = nullptr;
    wxMenu* _last_uploads_menu = nullptr;
    std::vector<std::string> _pending_dates;
    std::vector<int> _pending_indexes;
    std::vector<std::string> _last_dates;
    std::vector<std::string> _last_urls;
    // "Check for update" is asking the service or showing its answer; the box, once it is open.
    bool _checking_update = false;
    wxWindow* _update_box = nullptr;
    wxTimer _resend_timer;

    friend class TrayMenu;
    wxDECLARE_EVENT_TABLE();
};
