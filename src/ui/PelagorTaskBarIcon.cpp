/*
 * Builds and serves the tray icon's popup menu. Each time the menu opens, CreatePopupMenu rebuilds
 * it from the upload history, the automatic-upload settings and the session. It also refills
 * parallel lists whose positions match the item ids, so each handler turns an id back into a
 * position and looks up the entry it stands for. Resending a pending upload goes through one
 * shared ResendJob: a 100 ms timer polls it and showResendOutcome reports the result in a box.
 * TrayMenu and the icon's destructor keep either side from touching the other after it is deleted.
 */
#include "ui/PelagorTaskBarIcon.h"

#include <wx/app.h>
#include <wx/dialog.h>
#include <wx/msgdlg.h>

#include <exception>

#include "core/Logger.h"
#include "engine/AutoUpload.h"
#include "engine/Pelagor.h"
#include "engine/ResendJob.h"
#include "engine/UploadHistory.h"
#include "ui/AboutDilog.h"
#include "ui/LogDialog.h"
#include "ui/MainFrame.h"
#include "ui/PelagorApp.h"

// The toolkit deletes the menu it was given once it has been shown; this one tells its icon, so
// that a late handler never relabels a menu that is gone.
class TrayMenu : public wxMenu {
public:
    explicit TrayMenu(PelagorTaskBarIcon* owner) : m_owner(owner) {}
    // Clears the icon's pointers only while the icon still points at this menu; a newer menu, or
    // an icon being destroyed, has already cut m_owner.
    ~TrayMenu() override {
        if (m_owner && m_owner->_menu == this) {
            m_owner->_menu = nullptr;
            m_owner->_pending_uploads_menu = nullptr;
            m_owner->_last_uploads_menu = nullptr;
        }
    }
    // Null once the icon has made a newer menu or has been destroyed.
    PelagorTaskBarIcon* m_owner;
};

namespace {

// Takes the explicit length, so the UTF-8 labels from the history and settings are never read in
// the locale's encoding.
wxString fromUtf8(const std::string& text) { return wxString::FromUTF8(text.data(), text.size()); }

// The same id is given to the timer and to Bind, so the timer's events reach onResendTimer and no
// other handler.
const int kResendTimerId = 300;

}  // namespace

// Each of the first five positions of the pending and last-upload lists has its own handler, which
// passes its position on.
wxBEGIN_EVENT_TABLE(PelagorTaskBarIcon, wxTaskBarIcon)
    EVT_MENU(PelagorTaskBarIcon::PU_UPLOAD_DIVES, PelagorTaskBarIcon::OnMenuUploadDives)
    EVT_MENU(PelagorTaskBarIcon::PU_PENDING_UPLOADS, PelagorTaskBarIcon::OnMenuPendingUploads)
    EVT_MENU(PelagorTaskBarIcon::ID_PENDING_UPLOADS0 + 0, PelagorTaskBarIcon::OnMenuPendingUploads0)
    EVT_MENU(PelagorTaskBarIcon::ID_PENDING_UPLOADS0 + 1, PelagorTaskBarIcon::OnMenuPendingUploads1)
    EVT_MENU(PelagorTaskBarIcon::ID_PENDING_UPLOADS0 + 2, PelagorTaskBarIcon::OnMenuPendingUploads2)
    EVT_MENU(PelagorTaskBarIcon::ID_PENDING_UPLOADS0 + 3, PelagorTaskBarIcon::OnMenuPendingUploads3)
    EVT_MENU(PelagorTaskBarIcon::ID_PENDING_UPLOADS0 + 4, PelagorTaskBarIcon::OnMenuPendingUploads4)
    EVT_MENU(PelagorTaskBarIcon::PU_LAST_UPLOADS, PelagorTaskBarIcon::OnMenuLastUploads)
    EVT_MENU(PelagorTaskBarIcon::ID_LAST_UPLOADS0 + 0, PelagorTaskBarIcon::OnMenuLastUploads0)
    EVT_MENU(PelagorTaskBarIcon::ID_LAST_UPLOADS0 + 1, PelagorTaskBarIcon::OnMenuLastUploads1)
    EVT_MENU(PelagorTaskBarIcon::ID_LAST_UPLOADS0 + 2, PelagorTaskBarIcon::OnMenuLastUploads2)
    EVT_MENU(PelagorTaskBarIcon::ID_LAST_UPLOADS0 + 3, PelagorTaskBarIcon::OnMenuLastUploads3)
    EVT_MENU(PelagorTaskBarIcon::ID_LAST_UPLOADS0 + 4, PelagorTaskBarIcon::OnMenuLastUploads4)
    EVT_MENU(PelagorTaskBarIcon::PU_LOGOUT, PelagorTaskBarIcon::OnMenuLogout)
    EVT_MENU(PelagorTaskBarIcon::PU_ABOUT, PelagorTaskBarIcon::OnMenuAbout)
    EVT_MENU(PelagorTaskBarIcon::PU_LOG, PelagorTaskBarIcon::OnMenuLog)
    EVT_MENU(PelagorTaskBarIcon::PU_UPDATE, PelagorTaskBarIcon::OnMenuUpdate)
    EVT_MENU(PelagorTaskBarIcon::PU_EXIT, PelagorTaskBarIcon::OnMenuExit)
    EVT_MENU(PelagorTaskBarIcon::PU_NOTIFICATIONS, PelagorTaskBarIcon::OnMenuNotifications)
    EVT_MENU(PelagorTaskBarIcon::PU_START_AT_LOGIN, PelagorTaskBarIcon::OnMenuStartAtLogin)
    EVT_TASKBAR_LEFT_DOWN(PelagorTaskBarIcon::OnLeftButtonDClick)
wxEND_EVENT_TABLE()

PelagorTaskBarIcon::PelagorTaskBarIcon(wxTaskBarIconType kind)
    : wxTaskBarIcon(kind), _kind(kind), _resend_timer(this, kResendTimerId) {
    Bind(wxEVT_TIMER, &PelagorTaskBarIcon::onResendTimer, this, kResendTimerId);
    // One handler for the whole id range; appendAutoUpload stops before passing
    // ID_AUTO_UPLOAD_LAST, so every check item it adds falls in this range.
    Bind(wxEVT_MENU, &PelagorTaskBarIcon::onMenuAutoUpload, this, ID_AUTO_UPLOAD0, ID_AUTO_UPLOAD_LAST);
}

PelagorTaskBarIcon::~PelagorTaskBarIcon() {
    // A resend still running goes on; its outcome is no longer shown by this icon.
    _resend_timer.Stop();
    // The current menu may outlive the icon; cutting its owner keeps its destructor from writing
    // into the freed icon.
    if (auto* menu = dynamic_cast<TrayMenu*>(_menu)) menu->m_owner = nullptr;
}

// A Dock icon gets its quit entry from the system, and CreatePopupMenu then returns an empty menu.
bool PelagorTaskBarIcon::haveQuitMenuFromSystem() const { return _kind == wxTBI_DOCK; }

void PelagorTaskBarIcon::SureProcessToForeground() {
    // Does nothing when the running application is not a PelagorApp.
    if (auto* app = dynamic_cast<PelagorApp*>(wxTheApp)) app->SureProcessToForeground();
}

void PelagorTaskBarIcon::bringForward() {
    // A box not yet on screen (still being made, or answered by a test's hook) has no window.
    if (_update_box && _update_box->GetHandle()) _update_box->Raise();
}

// The lists are filled in the same order as the item ids. For example, two pending entries
// numbered 7 and 9 become ids ID_PENDING_UPLOADS0+0 and +1 with _pending_indexes {7, 9}, so
// choosing the second one resends entry 9.
void PelagorTaskBarIcon::appendUploadLists() {
    std::vector<UploadHistory::Entry> pending = UploadHistory::pending();
    if (!pending.empty()) {
        _pending_uploads_menu = new wxMenu();
        for (size_t i = 0; i < pending.size(); ++i) {
            _pending_dates.push_back(UploadHistory::label(pending[i]));
            _pending_indexes.push_back(pending[i].number);
            _pending_uploads_menu->Append(ID_PENDING_UPLOADS0 + int(i), fromUtf8(_pending_dates.back()));
        }
        // The sub-menu's own entry carries PU_PENDING_UPLOADS, whose handler does nothing.
        _menu->AppendSubMenu(_pending_uploads_menu, "Pending uploads")->SetId(PU_PENDING_UPLOADS);
    }

    // Always a sub-menu: an entry that does nothing when chosen looks broken, so an empty
    // history says so, greyed.
    _last_uploads_menu = new wxMenu();
    std::vector<UploadHistory::Entry> finished = UploadHistory::finished();
    for (size_t i = 0; i < finished.size(); ++i) {
        _last_dates.push_back(UploadHistory::label(finished[i]));
        _last_urls.push_back(finished[i].url);
        _last_uploads_menu->Append(ID_LAST_UPLOADS0 + int(i), fromUtf8(_last_dates.back()));
    }
    if (finished.empty()) _last_uploads_menu->Append(ID_NO_UPLOADS, noUploadsText)->Enable(false);
    _menu->AppendSubMenu(_last_uploads_menu, "Last uploads")->SetId(PU_LAST_UPLOADS);
}

void PelagorTaskBarIcon::appendAutoUpload() {
    // The computers dives were sent from, each with its automatic-upload check.
    _auto_computers.clear();
    wxMenu* autoMenu = new wxMenu();
    for (const AutoUpload::Computer& c : AutoUpload::known()) {
        // The id follows the number of computers kept so far, so position and id stay one step
        // apart from ID_AUTO_UPLOAD0.
        const int id = ID_AUTO_UPLOAD0 + int(_auto_computers.size());
        // Computers beyond the bound range are left out of the menu instead of getting ids no
        // handler answers.
        if (id > ID_AUTO_UPLOAD_LAST) break;
        // The (type, serial) pair is what onMenuAutoUpload reads back at id minus ID_AUTO_UPLOAD0.
        _auto_computers.emplace_back(c.type, c.serial);
        autoMenu->AppendCheckItem(id, fromUtf8(c.label()))->Check(c.on);
    }
    if (_auto_computers.empty()) autoMenu->Append(ID_NO_COMPUTERS, noComputersText)->Enable(false);
    _menu->AppendSubMenu(autoMenu, "Automatic upload")->SetId(PU_AUTO_UPLOAD);
}

wxMenu* PelagorTaskBarIcon::CreatePopupMenu() {
    // The icon's destructor only detaches the current menu, so an older one still held by the
    // toolkit is cut loose here.
    if (auto* old = dynamic_cast<TrayMenu*>(_menu)) old->m_owner = nullptr;
    _menu = new TrayMenu(this);
    _pending_uploads_menu = nullptr;
    _last_uploads_menu = nullptr;
    // Stale positions must never reach a handler: the lists always describe this menu.
    _pending_dates.clear();
    _pending_indexes.clear();
    _last_dates.clear();
    _last_urls.clear();
    // The lists above are cleared even for the empty Dock menu, so no handler finds old entries.
    if (haveQuitMenuFromSystem()) return _menu;

    _menu->Append(PU_UPLOAD_DIVES, "Upload Dives");

    appendUploadLists();
    appendAutoUpload();

    bool signedIn = false;
    try {
        signedIn = Pelagor::instance()->restore_login();
    } catch (const std::exception& e) {
        // The menu must open even when the session cannot be checked; it then offers "Login".
        Logger::append(std::string("Unable to check the session for the tray menu: ") + e.what());
    }
    // A failed session check leaves signedIn false, so the entry reads "Login".
    _menu->Append(PU_LOGOUT, signedIn ? "Logout" : "Login");
    _menu->AppendCheckItem(PU_NOTIFICATIONS, "Notifications")->Check(notificationsOn());
    _menu->AppendCheckItem(PU_START_AT_LOGIN, "Start at login")->Check(startAtLoginOn());
    _menu->Append(PU_ABOUT, "About");
    _menu->Append(PU_LOG, "Send Log");
    _menu->Append(PU_UPDATE, "Check for update");
    _menu->Append(PU_EXIT, "Exit");
    // While isLoginEnable is false the entry shows but cannot be chosen.
    _menu->Enable(PU_LOGOUT, isLoginEnable);
    return _menu;
}

void PelagorTaskBarIcon::onMenuAutoUpload(wxCommandEvent& event) {
    const size_t position = size_t(event.GetId() - ID_AUTO_UPLOAD0);
    // An id that maps past the stored computers is ignored.
    if (position >= _auto_computers.size()) return;
    const auto& computer = _auto_computers[position];
    // From the settings, not the event: a StatusNotifierItem host does not tick the item itself.
    const bool on = !AutoUpload::isOn(computer.first, computer.second);
    try {
        AutoUpload::set(computer.first, computer.second, on);
    } catch (const std::exception& e) {
        reportError(std::string("Automatic upload could not be switched: ") + e.what());
        return;
    }
    // Keeps the main window's own check in step with the setting just written.
    if (mainFrame) mainFrame->refreshAutoUploadCheck();
}

void PelagorTaskBarIcon::OnMenuUploadDives(wxCommandEvent&) {
    // With no window to bring forward, only the process comes to the foreground.
    if (wxDialog* window = PelagorApp::windowToBringForward()) {
        window->Raise();
        window->Show();
    }
    SureProcessToForeground();
}

// A left click on the icon does the same as "Upload Dives".
void PelagorTaskBarIcon::OnLeftButtonDClick(wxTaskBarIconEvent&) {
    wxCommandEvent event;
    OnMenuUploadDives(event);
    SureProcessToForeground();
}

// Choosing a sub-menu's own entry does nothing; its items carry the actions.
void PelagorTaskBarIcon::OnMenuPendingUploads(wxCommandEvent&) {}
void PelagorTaskBarIcon::OnMenuLastUploads(wxCommandEvent&) {}

const char* const PelagorTaskBarIcon::resendUnderWayText =
    "A pending upload is being sent. Please wait until it is done, then choose the next one.";

// One job for the whole process, shared by every icon, so a resend started from one icon makes
// start() return false for any other.
ResendJob& PelagorTaskBarIcon::resendJob() {
    static ResendJob job;
    return job;
}

void PelagorTaskBarIcon::resendPending(size_t position) {
    // A position past the pending list (a stale or unknown id) does nothing.
    if (position >= _pending_indexes.size()) return;
    ResendJob& job = resendJob();
    bool started = false;
    try {
        // Never on the window thread: a service that answers slowly would freeze the agent.
        started = job.start(_pending_indexes[position], _pending_indexes.size());
    } catch (const std::exception& e) {
        reportError(e.what());
        return;
    }
    // The job did not start, so the diver is told to wait for the resend already running.
    if (!started) {
        wxMessageDialog box(boxParent(), resendUnderWayText, wxString::FromUTF8(Pelagor::AppName()), wxOK | wxCENTRE);
        box.ShowModal();
        return;
    }
    Logger::append(std::string("Sending pending upload ") + std::to_string(_pending_indexes[position]) + " again");
    // Polled every 100 ms until onResendTimer sees the job finished.
    _resend_timer.Start(100, wxTIMER_CONTINUOUS);
}

void PelagorTaskBarIcon::onResendTimer(wxTimerEvent&) {
    // Runs on the window thread, so the outcome box is shown there, once, after the job stops
    // running.
    if (resendJob().running()) return;
    _resend_timer.Stop();
    showResendOutcome();
}

const char* const PelagorTaskBarIcon::noUploadsText = "No uploads yet";
const char* const PelagorTaskBarIcon::noComputersText = "Upload from a computer once to choose it here";

namespace {
// " of 17 Dec 14:05 - Mares M2, 3 dives": which upload a resend's message is about.
std::string subject(const ResendJob::Result& result) {
    // A negative history number or an empty label leaves the message without a subject.
    if (result.historyNumber < 0) return std::string();
    const std::string label = UploadHistory::label(UploadHistory::entry(result.historyNumber));
    return label.empty() ? std::string() : " of " + label;
}
}  // namespace

void PelagorTaskBarIcon::showResendOutcome() {
    // take() hands over the result; None means there is nothing to report and no box shows.
    ResendJob::Result result = resendJob().take();
    switch (result.outcome) {
    case ResendJob::Outcome::None:
        break;
    case ResendJob::Outcome::Sent: {
        // The entry moved to "Last uploads", where its page completes the import.
        std::string text = "The pending upload" + subject(result) + " was sent to Nerelio.\n" +
                           "Choose it under \"Last uploads\" to complete the import.";
        Logger::append(text);
        wxMessageDialog box(boxParent(), fromUtf8(text), wxString::FromUTF8(Pelagor::AppName()), wxOK | wxCENTRE);
        box.ShowModal();
        break;
    }
    case ResendJob::Outcome::Offline: {
        Logger::append("The pending upload" + subject(result) + " could not be sent: still offline");
        wxMessageDialog box(boxParent(),
                            "You are currently offline. Connect to the internet and click on pending menu "
                            "item to upload it.",
                            "Warning", wxOK | wxCENTRE);
        box.ShowModal();
        break;
    }
    case ResendJob::Outcome::NothingToSend:
        reportError("The dives of this pending upload were not kept, so there is nothing to send again. "
                    "Please upload them from the dive computer once more.");
        break;
    case ResendJob::Outcome::SessionRefused: {
        // The entry stays pending; it goes once the diver has signed in again.
        Pelagor::instance()->logoff();
        if (mainFrame) mainFrame->InitLoginPanel();
        std::string text = result.message + "\nSign in again, then send it from \"Pending uploads\".";
        wxMessageDialog box(boxParent(), fromUtf8(text), wxString::FromUTF8(Pelagor::AppName()), wxOK | wxCENTRE);
        box.ShowModal();
        break;
    }
    case ResendJob::Outcome::Refused: {
        // The service's own words, said to be its refusal of this upload.
        Logger::append(result.message);
        std::string text = "Nerelio refused the pending upload" + subject(result) + ":\n" + result.message +
                           "\nIt stays under \"Pending uploads\".";
        wxMessageDialog box(boxParent(), fromUtf8(text), wxString::FromUTF8(Pelagor::AppName()), wxOK | wxCENTRE);
        box.ShowModal();
        break;
    }
    case ResendJob::Outcome::Failed:
        reportError(result.message);
        break;
    }
}

void PelagorTaskBarIcon::OnMenuPendingUploads0(wxCommandEvent&) { resendPending(0); }
void PelagorTaskBarIcon::OnMenuPendingUploads1(wxCommandEvent&) { resendPending(1); }
void PelagorTaskBarIcon::OnMenuPendingUploads2(wxCommandEvent&) { resendPending(2); }
void PelagorTaskBarIcon::OnMenuPendingUploads3(wxCommandEvent&) { resendPending(3); }
void PelagorTaskBarIcon::OnMenuPendingUploads4(wxCommandEvent&) { resendPending(4); }

void PelagorTaskBarIcon::openLastUpload(size_t position) {
    // A position past the list of addresses does nothing.
    if (position >= _last_urls.size()) return;
    // The address came from the service: only a web address goes to the browser.
    if (!openWebAddress(_last_urls[position]))
        Logger::append(std::string("Refused to open a last upload address that is not a web address"));
}

void PelagorTaskBarIcon::OnMenuLastUploads0(wxCommandEvent&) { openLastUpload(0); }
void PelagorTaskBarIcon::OnMenuLastUploads1(wxCommandEvent&) { openLastUpload(1); }
void PelagorTaskBarIcon::OnMenuLastUploads2(wxCommandEvent&) { openLastUpload(2); }
void PelagorTaskBarIcon::OnMenuLastUploads3(wxCommandEvent&) { openLastUpload(3); }
void PelagorTaskBarIcon::OnMenuLastUploads4(wxCommandEvent&) { openLastUpload(4); }

// When the diver is signed in, this logs off and relabels the open menu's entry; otherwise it acts
// as "Login" and brings the current window forward like "Upload Dives".
void PelagorTaskBarIcon::OnMenuLogout(wxCommandEvent& event) {
    try {
        if (Pelagor::instance()->restore_login()) {
            Pelagor::instance()->logoff();
            if (mainFrame) mainFrame->InitLoginPanel();
            // _menu is null once the toolkit has deleted the shown menu, so there is nothing to
            // relabel.
            if (_menu) _menu->SetLabel(PU_LOGOUT, "Login");
            return;
        }
    } catch (const std::exception& e) {
        reportError(e.what());
        return;
    }
    OnMenuUploadDives(event);
}

void PelagorTaskBarIcon::OnMenuAbout(wxCommandEvent&) {
    showFromTray(aboutDialog);
}

void PelagorTaskBarIcon::OnMenuLog(wxCommandEvent&) {
    // One send-log dialog: choosing the entry again brings it forward. A sent one is hidden on its
    // way out and does not count.
    LogDialog* dialog = nullptr;
    // When several are found, the last shown one that is not about to be destroyed is used.
    for (wxWindow* window : wxTopLevelWindows)
        if (auto* open = dynamic_cast<LogDialog*>(window))
            if (open->IsShown() && !wxTheApp->IsScheduledForDestruction(open)) dialog = open;
    // With none open, a new dialog is made and shown by showFromTray.
    if (!dialog) dialog = new LogDialog();
    showFromTray(dialog);
}

void PelagorTaskBarIcon::OnMenuUpdate(wxCommandEvent&) {
    // The boxes below are modal: their loop delivers a second choice of this entry, which must
    // neither ask the service again nor open a box inside the box.
    if (_checking_update) {
        bringForward();
        return;
    }
    // Resets the flag and the box pointer on every return, the exception path included, so the
    // next choice of the entry asks the service again.
    struct Checking {
        PelagorTaskBarIcon* icon;
        ~Checking() {
            icon->_checking_update = false;
            icon->_update_box = nullptr;
        }
    } checking{this};
    _checking_update = true;
    std::string address;
    try {
        address = Pelagor::instance()->check_update();
    } catch (const std::exception& e) {
        reportError(e.what());
        return;
    }
    // An empty address from check_update means no newer version; any other value is taken as the
    // download address.
    if (address.empty()) {
        wxMessageDialog box(boxParent(), "You already have the most recent agent version :)", "Update",
                            wxOK | wxICON_QUESTION);
        // The box is declared after the guard, so it is destroyed first; the guard then clears the
        // pointer before any event can reach bringForward.
        _update_box = &box;
        box.ShowModal();
        return;
    }
    wxMessageDialog box(boxParent(), "A new version can be downloaded, do you want to download it?", "Question",
                        wxYES_NO | wxNO_DEFAULT | wxICON_QUESTION);
    _update_box = &box;
    // Only "Yes" opens the address, and only when openWebAddress accepts it as http or https; a
    // refused one is only logged.
    if (box.ShowModal() == wxID_YES && !openWebAddress(address))
        Logger::append(std::string("Refused to open a download address that is not a web address"));
}

// Flips the stored setting rather than reading the item's check mark, in the same way as the
// automatic-upload handler.
void PelagorTaskBarIcon::OnMenuNotifications(wxCommandEvent&) { setNotificationsOn(!notificationsOn()); }

void PelagorTaskBarIcon::OnMenuStartAtLogin(wxCommandEvent&) { setStartAtLogin(!startAtLoginOn()); }

void PelagorTaskBarIcon::OnMenuExit(wxCommandEvent&) {
    // Ends the main loop, so shutdown runs through the application's OnExit.
    if (wxTheApp) wxTheApp->ExitMainLoop();
}
