// A diver's whole path through the agent, in one run: the application starts as the program does
// (tray icon in a real tray host, login item), the diver signs in, uploads the emulated Suunto,
// finishes in the browser, finds the upload under "Last uploads", uploads the emulated Mares while
// the service is down and resends it from "Pending uploads" once the service is back. Mouse clicks
// and keys are real X input; the browser is headless Chromium.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <wx/app.h>
#include <wx/choice.h>
#include <wx/textctrl.h>

#include <sstream>
#include <string>
#include <vector>

#include "TestProcesses.h"
#include "TrayFixture.h"
#include "engine/Pelagor.h"
#include "engine/UploadHistory.h"
#include "platform/Autostart.h"
#include "platform/SecretStore.h"
#include "ui/MainFrame.h"
#include "ui/PelagorApp.h"
#include "ui/PelagorTaskBarIcon.h"
#include "ui/UploadDivesProgressDialog.h"
#include "TestPaths.h"

namespace {

const char* const kPromptText = "Unable to detect port autmaticaly.\nPlease, select it manualy and try again.";

void clickOn(wxWindow* window) {
    wxRect r = window->GetScreenRect();
    ASSERT_TRUE(xdotool({"mousemove", "--sync", std::to_string(r.x + r.width / 2),
                         std::to_string(r.y + r.height / 2), "click", "1"}));
    pump(200);
}

void typeInto(wxTextCtrl* field, const std::string& text) {
    clickOn(field);
    ASSERT_TRUE(xdotool({"type", "--delay", "15", text}));
    pump(100);
}

// The way to an entry of the tray menu with the keyboard: the menu opens with nothing selected,
// and the keys pass over separators and disabled entries.
std::vector<std::string> keysTo(const std::vector<MenuEntry>& menu, int id) {
    auto selectable = [](const MenuEntry& e) { return !e.label.empty() && e.enabled; };
    std::vector<std::string> keys;
    for (const MenuEntry& e : menu) {
        if (!selectable(e)) continue;
        keys.push_back("Down");
        if (e.id == id) {
            keys.push_back("Return");
            return keys;
        }
        // A sub-menu opens with its first entry selected.
        std::vector<std::string> inner{"Right"};
        for (const MenuEntry& s : e.sub) {
            if (!selectable(s)) continue;
            if (s.id == id) {
                keys.insert(keys.end(), inner.begin(), inner.end());
                keys.push_back("Return");
                return keys;
            }
            inner.push_back("Down");
        }
    }
    return {};
}

class WholePathTest : public ServiceTest {
protected:
    void SetUp() override {
        m_home = Pelagor::homeFolder();
        m_db = m_home + "service.sqlite";
        ServiceTest::SetUp();
        if (HasFatalFailure()) return;
        mkdir((m_home + "dev").c_str(), 0700);
        mkdir((m_home + "sys").c_str(), 0700);
        setenv("NERELIO_DEV_DIR", (m_home + "dev").c_str(), 1);
        setenv("NERELIO_SYS_DIR", (m_home + "sys").c_str(), 1);
        setenv("NERELIO_LIBDC_PATH", (m_home + "no-libdivecomputer.so").c_str(), 1);

        // The browser notes the address and loads it in headless Chromium, keeping what it drew.
        std::ostringstream browser;
        browser << "#!/bin/sh\n"
                << "cd '" << m_home << "'\n"
                << "echo \"$1\" >> opened.txt\n"
                << "n=$(wc -l < opened.txt)\n"
                << "unset DBUS_SESSION_BUS_ADDRESS\n"
                << "timeout 60 chromium --headless --no-sandbox --disable-gpu --disable-quic --no-first-run"
                   " --disable-background-networking --disable-component-update --disable-sync"
                   " --ignore-certificate-errors --hide-scrollbars --user-data-dir=\"$PWD/chromium-$n\""
                   " --window-size=900,1600 --screenshot=\""
                << TestPaths::screenshots << "/whole-path-page-$n.png\" --dump-dom \"$1\" > page-$n.part 2> chromium-$n.err\n"
                << "mv page-$n.part page-$n.html\n";
        installBrowser(m_home, browser.str());

        m_trayer = spawn({"trayer", "--edge", "top", "--align", "right", "--widthtype", "request", "--height",
                          "32", "--SetDockType", "true"});
        ASSERT_GT(m_trayer, 0);
        ASSERT_TRUE(pumpUntil([] { return !run("xdotool search --classname trayer").empty(); }, 10000));
        recorder.Register();
    }

    void TearDown() override {
        if (m_started) {
            app()->OnExit();
            closeWindows();
        }
        recorder.Unregister();
        stop(m_trayer);
        ServiceTest::TearDown();
    }

    std::string opened() { return readFile(m_home + "opened.txt"); }
    // What Chromium drew for the n-th address opened, once it is done.
    std::string page(int n) {
        std::string path = m_home + "page-" + std::to_string(n) + ".html";
        pumpUntil([&] { return access(path.c_str(), F_OK) == 0; }, 90000);
        return readFile(path);
    }

    // The agent's icon as the tray host shows it: our small visible window.
    std::string iconWindow() {
        std::vector<std::string> icons = visibleWindows("--pid " + std::to_string(getpid()), 64);
        return icons.empty() ? "" : icons[0];
    }

    // Opens the tray menu with a right click on the icon and picks the entry with the keyboard.
    void chooseFromTray(int id) {
        TrayIcon preview;
        std::vector<MenuEntry> menu = preview.open();
        std::vector<std::string> keys = keysTo(menu, id);
        ASSERT_FALSE(keys.empty()) << "no entry " << id << " in " << ::testing::PrintToString(menu);
        std::string icon = iconWindow();
        ASSERT_FALSE(icon.empty()) << "no tray icon";
        std::vector<std::string> args{"mousemove", "--window", icon, "11", "15", "click", "3", "sleep", "1", "key",
                                      "--delay", "150"};
        args.insert(args.end(), keys.begin(), keys.end());
        ASSERT_TRUE(xdotool(args));
        pump(300);
    }

    void chooseComputer(const std::string& make, const std::string& model) {
        ASSERT_TRUE(mainFrame->selectMakeChoice->SetStringSelection(wxString::FromUTF8(make)));
        wxCommandEvent chosen(wxEVT_CHOICE, mainFrame->selectMakeChoice->GetId());
        chosen.SetEventObject(mainFrame->selectMakeChoice);
        chosen.SetInt(mainFrame->selectMakeChoice->GetSelection());
        mainFrame->selectMakeChoice->ProcessWindowEvent(chosen);
        ASSERT_TRUE(mainFrame->selectModelChoice->SetStringSelection(wxString::FromUTF8(model)));
        pump(100);
    }

    // Presses "Upload Dives" until the job starts (an emulator has no port to detect, so the first
    // press asks for one), then waits for the outcome.
    void uploadDives() {
        recorder.boxes.clear();
        clickOn(mainFrame->uploadDivesButton);
        if (!Pelagor::instance()->isUploadDivesRuning() && !uploadDivesProgressDialog->IsShown()) {
            ASSERT_EQ(recorder.boxes.size(), 1u);
            EXPECT_EQ(recorder.boxes[0].message, kPromptText);
            recorder.boxes.clear();
            clickOn(mainFrame->uploadDivesButton);
        }
        ASSERT_TRUE(pumpUntil([] { return uploadDivesProgressDialog->doneButton->IsShown(); }, 90000));
        EXPECT_TRUE(recorder.boxes.empty()) << recorder.boxes[0].message;
    }

    BoxRecorder recorder;
    std::string m_home;
    pid_t m_trayer = -1;
    bool m_started = false;
};

TEST_F(WholePathTest, FirstStartUploadFinishAndResendWhatWaitedOffline) {
    const std::string autostart = m_home + ".config/autostart/NerelioAgent.desktop";
    ASSERT_NE(access(autostart.c_str(), F_OK), 0);

    // First start, as the program starts.
    ASSERT_TRUE(app()->OnInit());
    m_started = true;
    pump(1000);
    EXPECT_TRUE(recorder.boxes.empty()) << "a tray host is running: no warning";
    EXPECT_TRUE(app()->m_taskBarIcon && app()->m_taskBarIcon->IsIconInstalled());
    char exe[4096] = {};
    ASSERT_GT(readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
    EXPECT_NE(readFile(autostart).find("Exec=" + Autostart::execValue(exe) + "\n"), std::string::npos)
        << readFile(autostart);
    ASSERT_TRUE(mainFrame->IsShown());
    ASSERT_TRUE(mainFrame->loginPanel->IsShown());
    EXPECT_FALSE(iconWindow().empty());

    // Sign in with the demo account, typed and clicked.
    typeInto(mainFrame->emailTextCtrl, kDemoEmail);
    typeInto(mainFrame->passwordTextCtrl, kDemoPassword);
    EXPECT_EQ(utf8(mainFrame->emailTextCtrl->GetValue()), kDemoEmail);
    clickOn(mainFrame->loginButton);
    ASSERT_TRUE(pumpUntil([] { return mainFrame->uploadDivesPanel->IsShown(); }, 20000));
    EXPECT_EQ(Pelagor::instance()->getLogedUser(), "Demo Diver");
    // The session is kept by the desktop's keyring, not in memory.
    EXPECT_FALSE(SecretStore::inMemory());
    EXPECT_NE(Pelagor::readSecureProfile("user_info").find("Demo Diver"), std::string::npos);

    // The emulated Suunto, to the end: success, then the browser on the completion page.
    chooseComputer("Suunto", "Emulator");
    uploadDives();
    EXPECT_EQ(utf8(uploadDivesProgressDialog->statusText->GetLabel()), UploadDivesProgressDialog::successText);
    std::string url = Pelagor::instance()->completionURL();
    EXPECT_EQ(url, completionAddress(1));
    screenshot(uploadDivesProgressDialog, "whole-path-success");
    clickOn(uploadDivesProgressDialog->doneButton);
    EXPECT_TRUE(mainFrame->IsShown());
    std::string suuntoPage = page(1);
    EXPECT_EQ(opened(), url + "\n");
    EXPECT_NE(suuntoPage.find("<h1>Upload received</h1>"), std::string::npos) << suuntoPage;
    EXPECT_NE(suuntoPage.find("<td class=\"text\">2010-07-31</td><td class=\"text\">14:34:00</td>"),
              std::string::npos);
    EXPECT_NE(suuntoPage.find("<svg class=\"profile\""), std::string::npos);

    // "Last uploads" offers it and opens it again.
    chooseFromTray(PelagorTaskBarIcon::ID_LAST_UPLOADS0);
    EXPECT_TRUE(pumpUntil([&] { return opened() == url + "\n" + url + "\n"; }, 10000)) << opened();
    EXPECT_NE(page(2).find("<h1>Upload received</h1>"), std::string::npos);

    // The service goes away: the emulated Mares is kept as a pending upload.
    stopService();
    chooseComputer("Mares", "M2 Emulator");
    uploadDives();
    EXPECT_EQ(utf8(uploadDivesProgressDialog->statusText->GetLabel()), UploadDivesProgressDialog::offlineText);
    clickOn(uploadDivesProgressDialog->doneButton);
    EXPECT_EQ(Pelagor::readProfile("checkPendingUpload"), "yes");
    ASSERT_EQ(UploadHistory::offlineRecordOf(1), 0);

    // Back online, the pending entry is sent: the service holds each upload once.
    startService();
    ASSERT_TRUE(pumpUntil([&] { return count("uploads") == 1; }, 5000));
    chooseFromTray(PelagorTaskBarIcon::ID_PENDING_UPLOADS0);
    EXPECT_TRUE(pumpUntil([&] { return count("uploads") == 2; }, 20000));
    // The diver is told which upload went.
    ASSERT_TRUE(pumpUntil([&] { return !recorder.boxes.empty(); }, 5000));
    ASSERT_EQ(recorder.boxes.size(), 1u);
    EXPECT_NE(recorder.boxes[0].message.find(" - Mares M2 Emulator, 41 dives was sent to Nerelio."), std::string::npos)
        << recorder.boxes[0].message;
    EXPECT_EQ(count("uploads"), 2);
    EXPECT_EQ(storedUpload(1)["computer_model"], "SUUNTO EMU");
    EXPECT_EQ(storedUpload(2)["computer_model"], "MARES EMU");
    EXPECT_NE(storedUpload(2)["xmlFormSend"].find("<vendor>Mares</vendor>"), std::string::npos);
    EXPECT_EQ(Pelagor::readProfile("isPending1"), "false");

    // Nothing is left to resend.
    TrayIcon preview;
    for (const MenuEntry& e : preview.open()) {
        if (e.id != PelagorTaskBarIcon::PU_PENDING_UPLOADS) continue;
        EXPECT_TRUE(e.sub.empty() || !e.enabled) << e;
    }
}

}  // namespace
