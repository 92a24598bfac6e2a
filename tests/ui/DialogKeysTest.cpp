// The dialogs under a real window manager (openbox) with real key presses: each has a default
// button for Return and answers Escape as soon as it shows, without a Tab first; the windows the
// tray opens come up above the main window.
#include <gtest/gtest.h>

#include <wx/event.h>
#include <wx/modalhook.h>
#include <wx/textdlg.h>
#include <wx/timer.h>

#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "TestProcesses.h"
#include "UiTest.h"
#include "core/InstallSettings.h"
#include "engine/Pelagor.h"
#include "ui/AboutDilog.h"
#include "ui/LogDialog.h"
#include "ui/MainFrame.h"
#include "ui/PelagorApp.h"
#include "ui/PelagorTaskBarIcon.h"
#include "ui/UploadDivesProgressDialog.h"

namespace {

void click(wxButton* button) {
    wxCommandEvent event(wxEVT_BUTTON, button->GetId());
    event.SetEventObject(button);
    button->ProcessWindowEvent(event);
}

// The shown send-log dialog, or null.
LogDialog* shownLogDialog() {
    for (wxWindow* window : wxTopLevelWindows)
        if (auto* log = dynamic_cast<LogDialog*>(window))
            if (log->IsShown() && !wxTheApp->IsScheduledForDestruction(log)) return log;
    return nullptr;
}

// Where the window manager stacks the window's frame, bottom first; -1 when it is not listed.
int stackPosition(wxWindow* window) {
    std::string text = run("xprop -root _NET_CLIENT_LIST_STACKING");
    std::regex id("0x[0-9a-f]+");
    int position = 0;
    for (auto m = std::sregex_iterator(text.begin(), text.end(), id); m != std::sregex_iterator(); ++m, ++position)
        if (std::stoul(m->str(), nullptr, 16) == xWindow(window)) return position;
    return -1;
}

class DialogKeysTest : public UiTest {
protected:
    void SetUp() override {
        UiTest::SetUp();
        startWindowManager();
        tray.reset(new PelagorTaskBarIcon(wxTBI_CUSTOM_STATUSITEM));
    }
    void TearDown() override {
        tray.reset();
        UiTest::TearDown();
    }

    // The tray menu's entry, chosen as the toolkit delivers it.
    void chooseFromTray(int id) {
        wxCommandEvent event(wxEVT_MENU, id);
        tray->ProcessEvent(event);
        pump(800);
    }

    // Uploads every dive of the emulated Suunto and waits for the outcome.
    void uploadToOutcome() {
        mainFrame->downloadAllCheckBox->SetValue(true);
        click(mainFrame->uploadDivesButton);
        // An emulator may ask for a port on the first press; the second one then starts.
        if (!uploadDivesProgressDialog->IsShown()) click(mainFrame->uploadDivesButton);
        ASSERT_TRUE(pumpUntil([] { return uploadDivesProgressDialog->doneButton->IsShown(); }, 60000));
        pump(500);
    }

    std::unique_ptr<PelagorTaskBarIcon> tray;
};

TEST_F(DialogKeysTest, UploadOutcomeAnswersReturnAndEscapeAtOnce) {
    Pelagor::writeProfile("dive_computer_make", "Suunto");
    Pelagor::writeProfile("dive_computer_model", "Emulator");
    createWindows();
    signInThroughPanel();
    ASSERT_TRUE(mainFrame->uploadDivesPanel->IsShown());
    struct Case {
        const char* key;
        bool opensCompletionPage;  // Return presses "Finalize on Nerelio"
    } cases[] = {{"Return", true}, {"Escape", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        uploadToOutcome();
        ASSERT_EQ(utf8(uploadDivesProgressDialog->statusText->GetLabel()), UploadDivesProgressDialog::successText);
        if (std::string(c.key) == "Return") screenshot(uploadDivesProgressDialog, "keys-progress-outcome");
        installBrowser(m_home, "#!/bin/sh\necho \"$1\" >> '" + m_home + "opened.txt'\n");
        std::remove((m_home + "opened.txt").c_str());
        pressKeys(uploadDivesProgressDialog, c.key);
        EXPECT_FALSE(uploadDivesProgressDialog->IsShown());
        if (c.opensCompletionPage)
            EXPECT_TRUE(pumpUntil([&] { return opened().find("/complete?t=") != std::string::npos; }, 10000));
        else
            EXPECT_EQ(opened(), "");
        // The main window is back for the next upload, whatever way the outcome was left.
        mainFrame->Show();
        pump(300);
    }
}

TEST_F(DialogKeysTest, WindowsFromTheTrayComeAboveTheMainWindowAndAnswerKeys) {
    createWindows();
    ASSERT_TRUE(mainFrame->IsShown());
    const std::string home = InstallSettings::get("SERVICE_HOME");
    struct Case {
        const char* what;
        int entry;
        const char* key;
    } cases[] = {
        {"about", PelagorTaskBarIcon::PU_ABOUT, "Return"},
        {"about", PelagorTaskBarIcon::PU_ABOUT, "Escape"},
        {"send log", PelagorTaskBarIcon::PU_LOG, "Return"},
        {"send log", PelagorTaskBarIcon::PU_LOG, "Escape"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.what) + ", " + c.key);
        // The diver works in the main window, then picks the entry from the tray.
        runPumping("xdotool windowactivate --sync " + std::to_string(xWindow(mainFrame)));
        pump(300);
        chooseFromTray(c.entry);
        const bool about = c.entry == PelagorTaskBarIcon::PU_ABOUT;
        wxTopLevelWindow* window = about ? static_cast<wxTopLevelWindow*>(aboutDialog) : shownLogDialog();
        ASSERT_NE(window, nullptr);
        ASSERT_TRUE(window->IsShown());
        EXPECT_GT(stackPosition(window), stackPosition(mainFrame)) << run("xprop -root _NET_CLIENT_LIST_STACKING");
        if (std::string(c.key) == "Return") screenshot(wxRect(0, 0, 1280, 1024), about ? "keys-about" : "keys-send-log");

        recorder.boxes.clear();
        std::remove((m_home + "opened.txt").c_str());
        pressKeys(window, c.key);
        if (about) {
            // Ok is the default: Return closes the box and opens nothing, Escape the same.
            EXPECT_FALSE(aboutDialog->IsShown());
            EXPECT_EQ(opened(), "") << "the home page " << home << " was opened";
        } else if (std::string(c.key) == "Return") {
            // "Send Log" is the default: with no address it says so, and the dialog stays.
            ASSERT_EQ(recorder.boxes.size(), 1u);
            EXPECT_EQ(recorder.boxes[0].message, "Please specify an email");
            ASSERT_NE(shownLogDialog(), nullptr);
            shownLogDialog()->Close();
            pump(300);
        } else {
            EXPECT_TRUE(recorder.boxes.empty());
            EXPECT_EQ(shownLogDialog(), nullptr);
        }
    }
}

// The box asking for the PIN a Bluetooth computer shows: Return gives what was typed, Escape
// declines as Cancel does, at once and without a Tab first.
TEST_F(DialogKeysTest, BluetoothPinBoxAnswersReturnAndEscape) {
    createWindows();
    ASSERT_TRUE(mainFrame->IsShown());
    // The box runs for real; once it shows, the keys are typed into it by xdotool from outside.
    OpenedDialog opened;
    recorder.Unregister();
    opened.Register();
    struct Case {
        const char* keys;
        const char* answer;
    } cases[] = {
        {"1 2 3 4 Return", "1234"},
        {"1 2 Escape", ""},
        {"Escape", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keys);
        opened.dialog = nullptr;
        pid_t typing = -1;
        int typed = -1;
        // The box runs its own loop: if the keys do nothing, the test ends it after a while.
        bool endedByTest = false;
        auto start = std::chrono::steady_clock::now();
        wxTimer look;
        look.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
            if (!opened.dialog || !opened.dialog->IsModal()) return;
            if (typing < 0) {
                EXPECT_NE(dynamic_cast<wxTextEntryDialog*>(opened.dialog), nullptr);
                if (std::string(c.keys) == "Escape") screenshot(opened.dialog, "keys-bluetooth-pin");
                typing = spawn({"sh", "-c", "xdotool windowactivate --sync " + std::to_string(xWindow(opened.dialog)) +
                                                " && sleep 0.3 && xdotool key --clearmodifiers --delay 100 " + c.keys});
                start = std::chrono::steady_clock::now();
            } else if (std::chrono::steady_clock::now() - start > std::chrono::seconds(10)) {
                endedByTest = true;
                opened.dialog->EndModal(wxID_CANCEL);
            }
        });
        look.Start(200);
        std::future<std::string> pin = std::async(std::launch::async, [] { return MainFrame::askPin("Teric"); });
        ASSERT_TRUE(pumpUntil([&] { return pin.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 30000));
        look.Stop();
        if (typing > 0) typed = waitpid(typing, nullptr, 0) == typing;
        EXPECT_EQ(typed, 1);
        EXPECT_FALSE(endedByTest) << "the box did not answer " << c.keys;
        EXPECT_EQ(pin.get(), c.answer);
        pump(300);
    }
    opened.Unregister();
    recorder.Register();
}

}  // namespace
