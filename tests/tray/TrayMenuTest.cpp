#include "TrayFixture.h"
#include <wx/timer.h>

#include <chrono>
#include <fstream>
#include <unistd.h>

#include "engine/Pelagor.h"
#include "engine/ResendJob.h"
#include "engine/UploadHistory.h"
#include "FakeNotifications.h"
#include "platform/Autostart.h"
#include "platform/DesktopNotifier.h"
#include "ui/AboutDilog.h"
#include "ui/MainFrame.h"
#include "ui/PelagorApp.h"
#include "ui/UploadDivesProgressDialog.h"

namespace {

using T = PelagorTaskBarIcon;

MenuEntry item(int id, const std::string& label, bool enabled = true) { return {id, label, enabled, {}}; }
MenuEntry check(int id, const std::string& label, bool checked) { return {id, label, true, {}, checked ? 1 : 0}; }
MenuEntry sub(int id, const std::string& label, std::vector<MenuEntry> items) { return {id, label, true, items}; }

std::vector<MenuEntry> menuWith(std::vector<MenuEntry> history, const std::string& login, bool loginEnabled = true) {
    std::vector<MenuEntry> menu{item(T::PU_UPLOAD_DIVES, "Upload Dives")};
    menu.insert(menu.end(), history.begin(), history.end());
    // No computer has uploaded yet: nothing to choose for automatic upload.
    menu.push_back(sub(T::PU_AUTO_UPLOAD, "Automatic upload", {item(T::ID_NO_COMPUTERS, T::noComputersText, false)}));
    for (auto e : {item(T::PU_LOGOUT, login, loginEnabled), check(T::PU_NOTIFICATIONS, "Notifications", true),
                   check(T::PU_START_AT_LOGIN, "Start at login", false), item(T::PU_ABOUT, "About"),
                   item(T::PU_LOG, "Send Log"),
                   item(T::PU_UPDATE, "Check for update"), item(T::PU_EXIT, "Exit")})
        menu.push_back(e);
    return menu;
}

// The entry of a menu with this id, wherever it is.
MenuEntry entryOf(const std::vector<MenuEntry>& menu, int id) {
    for (const MenuEntry& e : menu)
        if (e.id == id) return e;
    return {0, "no such entry", false, {}};
}

std::string date(int n) { return "2014/10/2" + std::to_string(n) + " - 17:0" + std::to_string(n); }
// The menu's label of date(n).
std::string shown(int n) { return "2" + std::to_string(n) + " Oct 2014 17:0" + std::to_string(n); }

// The box that says a pending upload went.
std::string sentText(const std::string& label) {
    return "The pending upload of " + label +
           " was sent to Nerelio.\nChoose it under \"Last uploads\" to complete the import.";
}

TEST_F(TrayTest, MenuOfAnEmptyProfile) {
    // "Last uploads" says there are none, greyed.
    EXPECT_EQ(tray->open(), menuWith({sub(T::PU_LAST_UPLOADS, "Last uploads",
                                          {item(T::ID_NO_UPLOADS, "No uploads yet", false)})},
                                     "Login"));
    tray->choose(T::ID_NO_UPLOADS);
    EXPECT_TRUE(recorder.boxes.empty());
    pump(300);
    EXPECT_EQ(opened(), "");
}

TEST_F(TrayTest, MenuListsFiveNewestOfEachKind) {
    // Records 0..6, record 5 pending; then one more pending and two more finished.
    for (int n = 0; n <= 6; ++n) {
        if (n == 5)
            UploadHistory::recordPending("", date(n), false);
        else
            UploadHistory::recordFinished(base() + "uploads/" + std::to_string(n) + "/complete", date(n));
    }
    EXPECT_EQ(tray->open(),
              menuWith({sub(T::PU_PENDING_UPLOADS, "Pending uploads", {item(10, shown(5))}),
                        sub(T::PU_LAST_UPLOADS, "Last uploads",
                            {item(1, shown(6)), item(2, shown(4)), item(3, shown(3)), item(4, shown(2)),
                             item(5, shown(1))})},
                       "Login"));

    // Each finished entry opens its own page.
    tray->choose(2);
    tray->choose(5);
    EXPECT_TRUE(openedBecomes(base() + "uploads/4/complete\n" + base() + "uploads/1/complete\n")) << opened();
}

TEST_F(TrayTest, EntriesSayWhichComputerAndHowManyDives) {
    UploadHistory::recordFinished(base() + "uploads/1/complete", "2014/10/29 - 17:05");  // an earlier version's
    UploadHistory::recordFinished(base() + "uploads/2/complete", "2025/12/17 - 14:05", {"Mares M2", 3});
    UploadHistory::recordPendingFor("", "2025/12/18 - 08:30", -1, {"Suunto Vyper", 1});
    EXPECT_EQ(tray->open(),
              menuWith({sub(T::PU_PENDING_UPLOADS, "Pending uploads", {item(10, "18 Dec 2025 08:30 - Suunto Vyper, 1 dive")}),
                        sub(T::PU_LAST_UPLOADS, "Last uploads",
                            {item(1, "17 Dec 2025 14:05 - Mares M2, 3 dives"), item(2, "29 Oct 2014 17:05")})},
                       "Login"));
}

TEST_F(TrayTest, LoginEntryFollowsSessionAndUpload) {
    ASSERT_TRUE(Pelagor::instance()->login_email(kDemoEmail, kDemoPassword));
    EXPECT_EQ(entryOf(tray->open(), T::PU_LOGOUT), item(T::PU_LOGOUT, "Logout"));

    // An upload being followed greys the entry; leaving the progress dialog brings it back.
    setIsLoginEnable(false);
    setCurrentDialog(uploadDivesProgressDialog, true);
    EXPECT_EQ(entryOf(tray->open(), T::PU_LOGOUT), item(T::PU_LOGOUT, "Logout", false));
    mainFrame->Hide();
    tray->choose(T::PU_UPLOAD_DIVES);
    EXPECT_TRUE(uploadDivesProgressDialog->IsShown());
    EXPECT_FALSE(mainFrame->IsShown());

    wxCommandEvent cancel(wxEVT_BUTTON, uploadDivesProgressDialog->actionButton->GetId());
    uploadDivesProgressDialog->actionButton->ProcessWindowEvent(cancel);
    EXPECT_EQ(entryOf(tray->open(), T::PU_LOGOUT), item(T::PU_LOGOUT, "Logout"));
    EXPECT_EQ(currentDialog, mainFrame);
}

TEST_F(TrayTest, NotificationsSwitch) {
    FakeNotifications daemon;
    auto notificationsEntry = [&] { return entryOf(tray->open(), T::PU_NOTIFICATIONS); };
    auto shownAfterNotify = [&](const std::string& summary) {
        desktopNotifier().notify(summary, "body");
        pump(500);
        return daemon.shown().size();
    };
    EXPECT_EQ(notificationsEntry(), check(T::PU_NOTIFICATIONS, "Notifications", true));
    ASSERT_EQ(shownAfterNotify("while on"), 1u);

    // Off: kept in the profile, and nothing reaches the notification service.
    tray->choose(T::PU_NOTIFICATIONS);
    EXPECT_EQ(Pelagor::readProfile("notifications"), "off");
    EXPECT_EQ(notificationsEntry(), check(T::PU_NOTIFICATIONS, "Notifications", false));
    EXPECT_EQ(shownAfterNotify("while off"), 1u);

    tray->choose(T::PU_NOTIFICATIONS);
    EXPECT_EQ(notificationsEntry(), check(T::PU_NOTIFICATIONS, "Notifications", true));
    EXPECT_EQ(shownAfterNotify("on again"), 2u);
    EXPECT_EQ(daemon.shown().back().summary, "on again");
}

TEST_F(TrayTest, StartAtLoginSwitch) {
    auto startEntry = [&] { return entryOf(tray->open(), T::PU_START_AT_LOGIN); };
    auto entryThere = [] { return access(Autostart::entryPath().c_str(), F_OK) == 0; };
    // The first start adds the entry, as before.
    app()->InitStartOnLogin();
    ASSERT_TRUE(entryThere());
    EXPECT_EQ(startEntry(), check(T::PU_START_AT_LOGIN, "Start at login", true));

    // Unchecked: the entry goes, and later starts respect that.
    tray->choose(T::PU_START_AT_LOGIN);
    EXPECT_FALSE(entryThere());
    EXPECT_EQ(startEntry(), check(T::PU_START_AT_LOGIN, "Start at login", false));
    app()->InitStartOnLogin();
    EXPECT_FALSE(entryThere());

    // Checked again: back, and kept by later starts.
    tray->choose(T::PU_START_AT_LOGIN);
    EXPECT_TRUE(entryThere());
    EXPECT_EQ(startEntry(), check(T::PU_START_AT_LOGIN, "Start at login", true));
    EXPECT_EQ(Pelagor::readProfile("startAtLogin"), "yes");
    app()->InitStartOnLogin();
    EXPECT_TRUE(entryThere());

    // An entry the desktop's settings disabled in place reads as off.
    std::ofstream(Autostart::entryPath()) << "[Desktop Entry]\nExec=/bin/true\nHidden=true\n";
    EXPECT_EQ(startEntry(), check(T::PU_START_AT_LOGIN, "Start at login", false));
}

TEST_F(TrayTest, LogoutReturnsMainWindowToLoginPanel) {
    ASSERT_TRUE(Pelagor::instance()->login_email(kDemoEmail, kDemoPassword));
    mainFrame->InitLoginPanel();
    ASSERT_TRUE(mainFrame->uploadDivesPanel->IsShown());
    tray->open();
    tray->choose(T::PU_LOGOUT);
    EXPECT_FALSE(Pelagor::instance()->restore_login());
    EXPECT_TRUE(mainFrame->loginPanel->IsShown());
    EXPECT_FALSE(mainFrame->uploadDivesPanel->IsShown());
    // The shown menu is relabelled at once, and the next one reads the same.
    EXPECT_EQ(utf8(tray->lastMenu()->GetLabel(T::PU_LOGOUT)), "Login");
    EXPECT_EQ(entryOf(tray->open(), T::PU_LOGOUT), item(T::PU_LOGOUT, "Login"));

    // "Login" brings up the main window.
    mainFrame->Hide();
    tray->choose(T::PU_LOGOUT);
    EXPECT_TRUE(mainFrame->IsShown());
}

TEST_F(TrayTest, AboutShowsTheOneAboutBox) {
    tray->open();
    tray->choose(T::PU_ABOUT);
    tray->choose(T::PU_ABOUT);
    EXPECT_TRUE(aboutDialog->IsShown());
}

// What each resend sends, and what it leaves in the profile, is PendingResendTest's; here the menu
// and the boxes the diver sees.
TEST_F(TrayTest, ResentUploadsMoveFromPendingToLastUploads) {
    offlineUpload("<first/>");
    offlineUpload("<second/>");
    auto menu = tray->open();
    ASSERT_EQ(menu.at(1), sub(T::PU_PENDING_UPLOADS, "Pending uploads",
                              {item(10, "date of <second/>"), item(11, "date of <first/>")}));

    tray->resend(11);  // the older one first
    ASSERT_EQ(recorder.boxes.size(), 1u);
    EXPECT_EQ(recorder.boxes[0].message, sentText("date of <first/>"));
    recorder.boxes.clear();
    menu = tray->open();
    ASSERT_EQ(menu.at(1), sub(T::PU_PENDING_UPLOADS, "Pending uploads", {item(10, "date of <second/>")}));
    ASSERT_EQ(menu.at(2).sub, std::vector<MenuEntry>{item(1, "date of <first/>")});

    tray->resend(10);
    ASSERT_EQ(recorder.boxes.size(), 1u);
    EXPECT_EQ(recorder.boxes[0].message, sentText("date of <second/>"));
    recorder.boxes.clear();
    menu = tray->open();
    // No pending entry is left, so the sub-menu is gone; both are finished, newest first.
    EXPECT_EQ(menu, menuWith({sub(T::PU_LAST_UPLOADS, "Last uploads",
                                  {item(1, "date of <second/>"), item(2, "date of <first/>")})},
                             "Logout"));
    tray->choose(1);
    EXPECT_TRUE(openedBecomes(completionAddress(2) + "\n")) << opened();
    EXPECT_TRUE(recorder.boxes.empty());
}

TEST_F(TrayTest, ResendThatCannotGoThroughChangesNothing) {
    struct Case {
        const char* name;
        bool down;  // else the service refuses
        ShownBox box;
    };
    const std::vector<Case> cases{
        {"service still down", true,
         {"Warning",
          "You are currently offline. Connect to the internet and click on pending menu item to upload it."}},
        {"service refuses", false,
         {"NerelioAgent",
          "Nerelio refused the pending upload of date of <dive/>:\nDive log is full\n"
          "It stays under \"Pending uploads\"."}},
    };
    offlineUpload("<dive/>");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        recorder.boxes.clear();
        if (c.down)
            pointAtClosedPort();
        else
            replyWith("/api/computerupload.json", 200, "{\"success\":false,\"message\":\"Dive log is full\"}", 1);
        tray->open();
        tray->resend(10);
        pointAtService();
        ASSERT_EQ(recorder.boxes.size(), 1u);
        EXPECT_EQ(recorder.boxes[0].caption, c.box.caption);
        EXPECT_EQ(recorder.boxes[0].message, c.box.message);
        EXPECT_EQ(tray->open().at(1).sub, std::vector<MenuEntry>{item(10, "date of <dive/>")});
    }
    // Once the service takes it, it moves to "Last uploads", and the diver is told.
    recorder.boxes.clear();
    tray->resend(10);
    ASSERT_EQ(recorder.boxes.size(), 1u);
    EXPECT_EQ(recorder.boxes[0].caption, "NerelioAgent");
    EXPECT_EQ(recorder.boxes[0].message, sentText("date of <dive/>"));
    EXPECT_EQ(tray->open(), menuWith({sub(T::PU_LAST_UPLOADS, "Last uploads", {item(1, "date of <dive/>")})}, "Logout"));
}

TEST_F(TrayTest, ResendRunsOnAWorkerWhileTheServiceIsSilent) {
    offlineUpload("<slow/>");
    // The service says nothing for six seconds, then that it is busy; the client waits for it.
    setenv("NERELIO_HTTP_STALL_TIMEOUT", "60", 1);
    fault("/api/computerupload.json", "stall", {{"seconds", "6"}, {"count", "1"}});
    tray->open();
    auto pressed = std::chrono::steady_clock::now();
    tray->choose(10);
    EXPECT_LT(std::chrono::steady_clock::now() - pressed, std::chrono::seconds(2)) << "the window thread waited";
    ASSERT_TRUE(PelagorTaskBarIcon::resendJob().running());

    // The window thread stays free: timers run, the menu opens, and a second press starts nothing.
    int ticks = 0;
    wxTimer ticker;
    ticker.Bind(wxEVT_TIMER, [&](wxTimerEvent&) { ++ticks; });
    ticker.Start(50);
    pump(500);
    ticker.Stop();
    EXPECT_GE(ticks, 3);
    EXPECT_EQ(tray->open().at(1).sub, std::vector<MenuEntry>{item(10, "date of <slow/>")});
    tray->choose(10);
    ASSERT_EQ(recorder.boxes.size(), 1u);
    EXPECT_EQ(recorder.boxes[0].caption, "NerelioAgent");
    EXPECT_EQ(recorder.boxes[0].message, PelagorTaskBarIcon::resendUnderWayText);
    EXPECT_TRUE(PelagorTaskBarIcon::resendJob().running());

    // When the service finally answers that it is busy, the diver is told as before.
    ASSERT_TRUE(pumpUntil([] { return !PelagorTaskBarIcon::resendJob().running(); }, 30000));
    ASSERT_TRUE(pumpUntil([this] { return recorder.boxes.size() == 2; }, 3000));
    EXPECT_EQ(recorder.boxes[1].caption, "Warning");
    EXPECT_EQ(recorder.boxes[1].message,
              "You are currently offline. Connect to the internet and click on pending menu item to upload it.");
    EXPECT_EQ(tray->open().at(1).sub, std::vector<MenuEntry>{item(10, "date of <slow/>")});
    // One request: the second press sent nothing.
    EXPECT_EQ(uploadedDocuments(), std::vector<std::string>{"<slow/>"});

    // The next press goes through.
    recorder.boxes.clear();
    tray->open();
    tray->resend(10);
    ASSERT_EQ(recorder.boxes.size(), 1u);
    EXPECT_EQ(recorder.boxes[0].message, sentText("date of <slow/>"));
}

TEST_F(TrayTest, PendingEntryWithoutItsDivesSaysSo) {
    // An entry written before entries kept their link, with no offline record left to pair with.
    Pelagor::writeProfile("maximumNumber", "0");
    Pelagor::writeProfile("currentDateTime0", "lonely");
    Pelagor::writeProfile("isPending0", "true");
    Pelagor::writeProfile("offlineRecord0", "");  // an earlier test's entry 0 may have left its link
    Pelagor::writeProfile("checkPendingUpload", "yes");
    ASSERT_EQ(tray->open().at(1).sub, std::vector<MenuEntry>{item(10, "lonely")});
    tray->resend(10);
    ASSERT_EQ(recorder.boxes.size(), 1u);
    EXPECT_EQ(recorder.boxes[0].caption, "NerelioAgent");
    EXPECT_EQ(recorder.boxes[0].message.rfind("Unexpected error:\nThe dives of this pending upload", 0), 0u)
        << recorder.boxes[0].message;
    EXPECT_TRUE(uploadedDocuments().empty());
    EXPECT_EQ(Pelagor::readProfile("isPending0"), "true");
}

TEST_F(TrayTest, DoneButtonFilesTheUpload) {
    ASSERT_TRUE(Pelagor::instance()->login_email(kDemoEmail, kDemoPassword));
    wxCommandEvent done(wxEVT_BUTTON, uploadDivesProgressDialog->doneButton->GetId());
    uploadDivesProgressDialog->doneButton->ProcessWindowEvent(done);
    // Without a completion address it is filed as pending.
    EXPECT_EQ(Pelagor::readProfile("isPending0"), "true");
    EXPECT_EQ(Pelagor::readProfile("checkPendingUpload"), "yes");
    EXPECT_EQ(currentDialog, mainFrame);
    EXPECT_TRUE(isLoginEnable);
}

TEST_F(TrayTest, CheckForUpdate) {
    tray->open();
    tray->choose(T::PU_UPDATE);
    ASSERT_EQ(recorder.boxes.size(), 1u);
    EXPECT_EQ(recorder.boxes[0].caption, "Update");
    EXPECT_EQ(recorder.boxes[0].message, "You already have the most recent agent version :)");

    // A newer agent: the user is asked, No opens nothing, Yes opens the download page.
    std::string newer = "{\"version\":\"20990101\",\"url\":\"" + base() + "download/new\"}";
    replyWith("/api/version/", 200, newer);
    for (int answer : {wxID_NO, wxID_YES}) {
        recorder.boxes.clear();
        recorder.answer = answer;
        tray->choose(T::PU_UPDATE);
        ASSERT_EQ(recorder.boxes.size(), 1u);
        EXPECT_EQ(recorder.boxes[0].caption, "Question");
        EXPECT_EQ(recorder.boxes[0].message, "A new version can be downloaded, do you want to download it?");
    }
    EXPECT_TRUE(openedBecomes(base() + "download/new\n")) << opened();
}

TEST_F(TrayTest, CheckForUpdateChosenAgainWhileItsBoxIsOpen) {
    tray->open();
    // The box's own loop delivers the second choice.
    recorder.onShow = [&](const ShownBox&) {
        if (recorder.boxes.size() == 1) tray->choose(T::PU_UPDATE);
    };
    tray->choose(T::PU_UPDATE);
    EXPECT_EQ(recorder.boxes.size(), 1u);
    EXPECT_EQ(recorded("/api/version/agent_linux").size(), 1u);

    // Once the box is answered, the entry asks again.
    recorder.onShow = nullptr;
    tray->choose(T::PU_UPDATE);
    EXPECT_EQ(recorder.boxes.size(), 2u);
    EXPECT_EQ(recorded("/api/version/agent_linux").size(), 2u);
}

}  // namespace
