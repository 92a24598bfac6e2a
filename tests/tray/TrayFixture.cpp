/*
 * Supplies the in-process tray tests: a log target that keeps error messages, a printer and reader
 * that turn a wxMenu into nested MenuEntry values, a tray icon whose menu is built and chosen from
 * as the toolkit would, and the TrayTest fixture. SetUp points the agent's device, system and
 * library paths at empty folders under the home, clears the profile keys the menu reads, and
 * installs the box and log recorders before the dialogs and icon exist. TearDown deletes the icon,
 * closes windows and puts the old log target back.
 */
#include "TrayFixture.h"

#include <sys/stat.h>
#include <unistd.h>


#include "TestProcesses.h"
#include "engine/Pelagor.h"
#include "engine/ResendJob.h"
#include "engine/UploadHistory.h"
#include "platform/Autostart.h"
#include "platform/DesktopNotifier.h"
#include "ui/MainFrame.h"
#include "ui/PelagorApp.h"

void LogRecorder::DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo&) {
    // wxLOG_Error sits just above wxLOG_FatalError, so only those two levels are kept; warnings
    // and info messages are dropped.
    if (level <= wxLOG_Error) errors.push_back(utf8(msg));
}

std::ostream& operator<<(std::ostream& out, const MenuEntry& e) {
    out << "{" << e.id << " \"" << e.label << "\"" << (e.enabled ? "" : " disabled");
    // A checked value of -1 prints nothing, so plain items show only id, label and enabled state.
    if (e.checked >= 0) out << (e.checked ? " checked" : " unchecked");
    for (const auto& s : e.sub) out << " " << s;
    return out << "}";
}

std::vector<MenuEntry> entries(wxMenu* menu) {
    std::vector<MenuEntry> list;
    if (!menu) return list;
    for (wxMenuItem* item : menu->GetMenuItems()) {
        MenuEntry e{item->GetId(), utf8(item->GetItemLabelText()), item->IsEnabled(), {}};
        // Recursion nests a sub-menu's entries under their parent entry.
        if (item->GetSubMenu()) e.sub = entries(item->GetSubMenu());
        if (item->IsCheckable()) e.checked = item->IsChecked() ? 1 : 0;
        list.push_back(e);
    }
    return list;
}

std::vector<MenuEntry> TrayIcon::open() {
    // The toolkit deletes the menu it showed before it asks for the next one.
    delete m_shown;
    // Keeping the menu in m_shown lets choose() deliver events from it until the next open.
    m_shown = CreatePopupMenu();
    return entries(m_shown);
}

void TrayIcon::choose(int id) {
    wxCommandEvent event(wxEVT_MENU, id);
    // Before any open() m_shown is null, so the event carries no object.
    event.SetEventObject(m_shown);
    ProcessEvent(event);
}

void TrayIcon::resend(int id) {
    choose(id);
    // The wait is a non-fatal EXPECT of up to 60000 ms, so the test goes on even when the resend
    // hangs.
    EXPECT_TRUE(pumpUntil([] { return !resendJob().running(); }, 60000)) << "the resend did not end";
    pump(300);  // a few ticks of the timer that shows the outcome
}

void TrayTest::SetUp() {
    ServiceTest::SetUp();
    recorder.onlyMessageBoxes = true;
    m_home = Pelagor::homeFolder();
    mkdir((m_home + "dev").c_str(), 0700);
    mkdir((m_home + "sys").c_str(), 0700);
    setenv("NERELIO_DEV_DIR", (m_home + "dev").c_str(), 1);
    setenv("NERELIO_SYS_DIR", (m_home + "sys").c_str(), 1);
    setenv("NERELIO_LIBDC_PATH", (m_home + "no-libdivecomputer.so").c_str(), 1);

    // The browser: a script that notes the address it is given.
    installBrowser(m_home, "#!/bin/sh\necho \"$1\" >> '" + m_home + "opened.txt'\n");
    // Removing the previous file makes opened() start empty.
    unlink((m_home + "opened.txt").c_str());

    for (const char* key : {"maximumNumber", "checkLastUpload", "checkPendingUpload", "login_email", "notifications",
                            "startAtLogin"})
        Pelagor::writeProfile(key, "");
    unlink(Autostart::entryPath().c_str());
    desktopNotifier().setEnabled(true);
    recorder.Register();
    logs = new LogRecorder();
    // The old target is kept so TearDown can restore it and delete the recorder that
    // SetActiveTarget hands back.
    m_oldLog = wxLog::SetActiveTarget(logs);
    isLoginEnable = true;
    // The recorders are in place first, so boxes or errors raised while the dialogs are made are
    // caught.
    app()->createDialogs();
    tray = new TrayIcon();
    pump(200);
}

void TrayTest::TearDown() {
    delete tray;
    closeWindows();
    recorder.Unregister();
    delete wxLog::SetActiveTarget(m_oldLog);
    ServiceTest::TearDown();
}

std::string TrayTest::opened() { return readFile(m_home + "opened.txt"); }

bool TrayTest::openedBecomes(const std::string& expected) {
    // The file is read again after the wait instead of trusting pumpUntil's result.
    pumpUntil([&] { return opened() == expected; }, 10000);
    return opened() == expected;
}

int TrayTest::offlineUpload(const std::string& xml) {
    StoredClient client;
    client.login_email(kDemoEmail, kDemoPassword);
    pointAtClosedPort();
    EXPECT_EQ(client.computerupload("SUUNTO EMU", xml, "log of " + xml), "");
    EXPECT_TRUE(client.is_offline());
    pointAtService();
    // Listed as it was kept; its label names it for the checks.
    const int entry = std::stoi(Pelagor::readProfile("maximumNumber"));
    Pelagor::writeProfile("currentDateTime" + std::to_string(entry), "date of " + xml);
    return entry;
}

std::vector<std::string> TrayTest::uploadedDocuments() {
    std::vector<std::string> docs;
    // at() throws when a recorded request has no xmlFormSend field.
    for (const auto& r : recorded("/api/computerupload.json")) docs.push_back(r.values.at("xmlFormSend"));
    return docs;
}

void TrayTest::pointAtService() {
    setenv("NERELIO_API_BASE", api().c_str(), 1);
    setenv("NERELIO_SUPPORT_TICKET_URL", (base() + "desk/api/v1/tickets.json").c_str(), 1);
    setenv("NERELIO_FACEBOOK_GRAPH", (base() + "graph/").c_str(), 1);
}
