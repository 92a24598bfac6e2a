/*
 * Drives the agent's application object through start-up, device watching and exit, using the
 * shared globals (mainFrame, the upload progress dialog, aboutDialog, currentDialog, m_checker)
 * and the message boxes kept by the fixture's recorder. OnInit is expected to build all three
 * windows, show only the main one, start the device-watch timer and warn once when no tray host is
 * found; OnExit must null them again. The single-instance tests start the real agent binary: a
 * second launch has to end with status 0 after the running instance shows its window, and a frozen
 * first instance makes OnInit fail with a logged error.
 */
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <wx/log.h>
#include <wx/utils.h>

#include <fstream>

#include "TestProcesses.h"
#include "UiTest.h"
#include "core/Logger.h"
#include "engine/Pelagor.h"
#include "ui/AboutDilog.h"
#include "ui/MainFrame.h"
#include "ui/PelagorApp.h"
#include "ui/UploadDivesProgressDialog.h"
#include "TestPaths.h"

// Passed to posix_spawn so each child agent runs with this process's HOME, display and session
// bus, and therefore sees the same lock and bus name.
extern char** environ;

namespace {

// Keeps what the toolkit's error log is given instead of showing it.
class CaptureLog : public wxLog {
public:
    // Each record is appended with a trailing newline, so one logged message compares equal to
    // that message plus "\n".
    std::string text;

protected:
    // The level is ignored, so errors, warnings and plain messages are all captured alike.
    void DoLogRecord(wxLogLevel, const wxString& message, const wxLogRecordInfo&) override {
        text += utf8(message) + "\n";
    }
};

}  // namespace

class ApplicationTest : public UiTest {};

TEST_F(ApplicationTest, StartsWithTheMainWindowInFrontAndWatchesForDevices) {
    ASSERT_TRUE(app()->OnInit());
    pump(500);  // the window is mapped; hiding it before would be undone by the late map
    // No tray host on the test display.
    ASSERT_EQ(recorder.boxes.size(), 1u);
    EXPECT_EQ(recorder.boxes[0].caption, "Warning");
    EXPECT_EQ(recorder.boxes[0].message,
              "No system tray was found on this desktop. The agent keeps its main window; start it again from the "
              "applications menu to bring it back.");
    ASSERT_NE(mainFrame, nullptr);
    ASSERT_NE(uploadDivesProgressDialog, nullptr);
    ASSERT_NE(aboutDialog, nullptr);
    EXPECT_TRUE(mainFrame->IsShown());
    EXPECT_FALSE(uploadDivesProgressDialog->IsShown());
    EXPECT_FALSE(aboutDialog->IsShown());
    EXPECT_EQ(currentDialog, mainFrame);
    EXPECT_TRUE(hasLogLine("Finish loading all Dialog in startup"));
    EXPECT_TRUE(hasLogLine("Start the check for connected device timer"));

    // The watch brings the hidden window forward once per plug-in.
    wxTimer ticker;
    // Built from a local timer that is never started, so onTimer can be called directly and each
    // tick happens only where the test places it.
    wxTimerEvent tick(ticker);
    mainFrame->Hide();
    pump(100);
    // Nothing was plugged in yet, so this tick must leave the hidden window hidden.
    app()->onTimer(tick);
    EXPECT_FALSE(mainFrame->IsShown());
    plugPort("tty.usbserial-PtTFP8W4");
    EXPECT_TRUE(pumpUntil([] { return mainFrame->IsShown(); }, 3000)) << "the timer itself brings it forward";
    EXPECT_TRUE(hasLogLine("Connected device timer find a new device"));
    mainFrame->Hide();
    pump(100);
    // The port from the previous plug-in is still there; a device already announced must not show
    // the window a second time.
    app()->onTimer(tick);
    EXPECT_FALSE(mainFrame->IsShown());
    unplugPort("tty.usbserial-PtTFP8W4");
    // The tick while unplugged lets the watch notice the removal, so the following plug-in counts
    // as new.
    app()->onTimer(tick);
    plugPort("tty.usbserial-PtTFP8W4");
    app()->onTimer(tick);
    EXPECT_TRUE(mainFrame->IsShown());

    // Plugged in while shown: not announced, so hiding the window lets the next tick bring it back.
    unplugPort("tty.usbserial-PtTFP8W4");
    app()->onTimer(tick);
    plugPort("tty.usbserial-PtTFP8W4");
    app()->onTimer(tick);
    mainFrame->Hide();
    pump(100);
    app()->onTimer(tick);
    EXPECT_TRUE(mainFrame->IsShown());

    app()->OnExit();
    EXPECT_EQ(m_checker, nullptr);
    EXPECT_EQ(uploadDivesProgressDialog, nullptr);
    EXPECT_EQ(aboutDialog, nullptr);
    EXPECT_TRUE(hasLogLine("Exit from application"));
}

TEST_F(ApplicationTest, NoWarningWhereAStatusNotifierWatcherRuns) {
    // No XEmbed tray on the test display, but the freedesktop tray's watcher on the session bus.
    pid_t watcher = spawn({TestPaths::sniWatcher});
    ASSERT_GT(watcher, 0);
    // OnInit runs only once the watcher owns its bus name; starting earlier would make the tray
    // check miss it and show the warning.
    bool ready = pumpUntil([] {
        return run("gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus "
                   "--method org.freedesktop.DBus.NameHasOwner org.kde.StatusNotifierWatcher") == "(true,)\n";
    }, 20000);
    bool started = ready && app()->OnInit();
    pump(300);
    // Stopped before any assertion, since a failing ASSERT returns early and would leave the
    // watcher running.
    stop(watcher);
    ASSERT_TRUE(ready) << "the watcher did not start";
    ASSERT_TRUE(started);
    EXPECT_TRUE(recorder.boxes.empty()) << recorder.boxes[0].message;
    ASSERT_NE(mainFrame, nullptr);
    EXPECT_TRUE(mainFrame->IsShown());
    app()->OnExit();
}

TEST_F(ApplicationTest, SecondLaunchBringsTheRunningAgentForward) {
    // The first instance is this process, its main window closed (hidden) by the user.
    ASSERT_TRUE(app()->OnInit());
    pump(500);
    mainFrame->Hide();
    pump(100);
    ASSERT_FALSE(mainFrame->IsShown());

    // The second is the program, started as the applications menu would.
    std::string said = m_home + "second.err";
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    // The second launch's standard error goes to a file so its message can be checked below.
    posix_spawn_file_actions_addopen(&files, STDERR_FILENO, said.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t second = -1;
    const char* argv[] = {TestPaths::agentBin, nullptr};
    ASSERT_EQ(posix_spawn(&second, TestPaths::agentBin, &files, nullptr, const_cast<char**>(argv), environ), 0);
    posix_spawn_file_actions_destroy(&files);
    int status = -1;
    // Polled with WNOHANG while pumping, so this process keeps handling events during the wait
    // instead of blocking in waitpid.
    bool ended = pumpUntil([&] { return waitpid(second, &status, WNOHANG) == second; }, 20000);
    // On timeout the child is killed and reaped, so no agent is left running after the test.
    if (!ended) kill(second, SIGKILL), waitpid(second, nullptr, 0);
    pump(300);

    ASSERT_TRUE(ended) << "the second launch did not end";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_NE(readFile(said).find("The agent is already running: its window was brought forward."), std::string::npos)
        << readFile(said);
    EXPECT_TRUE(mainFrame->IsShown());
    EXPECT_TRUE(hasLogLine("A second launch asked for the agent's window"));
    app()->OnExit();
}

TEST_F(ApplicationTest, SecondInstanceIsRefusedWhenTheRunningOneDoesNotAnswer) {
    // The first instance: the agent itself, in the same HOME and session, then frozen.
    pid_t first = -1;
    const char* argv[] = {TestPaths::agentBin, nullptr};
    ASSERT_EQ(posix_spawn(&first, TestPaths::agentBin, nullptr, nullptr, const_cast<char**>(argv), environ), 0);
    // The lock file lives in HOME and carries the user id; its presence shows the first instance
    // got past its lock step.
    std::string lock = m_home + "NerelioAgent-" + utf8(wxGetUserId());
    bool locked = pumpUntil([&] { return access(lock.c_str(), F_OK) == 0; }, 20000);
    bool named = pumpUntil([] {
        return run("gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus "
                   "--method org.freedesktop.DBus.NameHasOwner com.nerelio.Agent") == "(true,)\n";
    }, 20000);
    // Frozen only after it holds both the lock and the bus name, so it still owns them but cannot
    // answer the second start.
    kill(first, SIGSTOP);

    CaptureLog* capture = new CaptureLog;
    wxLog* previous = wxLog::SetActiveTarget(capture);
    bool started = app()->OnInit();
    // Flushed before the old target is restored, so messages still buffered reach the capture
    // rather than the previous target.
    wxLog::FlushActive();
    wxLog::SetActiveTarget(previous);
    std::string shown = capture->text;
    delete capture;
    // SIGKILL also ends a stopped process; waitpid reaps it.
    kill(first, SIGKILL);
    waitpid(first, nullptr, 0);

    // The readiness checks come after the cleanup, so the frozen child is killed even when they
    // fail.
    ASSERT_TRUE(locked) << "the first instance did not take the lock " << lock;
    ASSERT_TRUE(named) << "the first instance did not take its name on the session bus";
    EXPECT_FALSE(started);
    EXPECT_EQ(shown, "Another program instance is already running, aborting.\n");
    EXPECT_TRUE(hasLogLine("The running agent did not answer: "));
    EXPECT_TRUE(hasLogLine("Another program instance is already running, aborting."));
    EXPECT_EQ(m_checker, nullptr);
    EXPECT_EQ(mainFrame, nullptr);
    EXPECT_TRUE(recorder.boxes.empty());
}

TEST_F(ApplicationTest, AboutBoxShowsTheAgentAndHidesWithOk) {
    createWindows();
    aboutDialog->Raise();
    aboutDialog->Show();
    EXPECT_EQ(utf8(aboutDialog->GetTitle()), "About NerelioAgent");
    EXPECT_EQ(utf8(aboutDialog->appNameText->GetLabel()), "NerelioAgent");
    // rfind with position 0 only matches at the start, so this checks that the text begins with
    // the version line.
    EXPECT_EQ(utf8(aboutDialog->aboutText->GetLabel()).rfind("Version 1.0.3 build #20141029\n", 0), 0u);
    EXPECT_EQ(aboutDialog->okButton->GetId(), wxID_OK);
    EXPECT_GE(aboutDialog->GetSize().GetWidth(), 400);
    screenshot(aboutDialog, "about");

    // A button event delivered straight to the OK button, with no real click; the dialog must hide
    // on it.
    wxCommandEvent ok(wxEVT_BUTTON, wxID_OK);
    ok.SetEventObject(aboutDialog->okButton);
    aboutDialog->okButton->ProcessWindowEvent(ok);
    pump(100);
    EXPECT_FALSE(aboutDialog->IsShown());
    aboutDialog->Show();
    EXPECT_TRUE(aboutDialog->IsShown());
}

TEST_F(ApplicationTest, ReportErrorAndCurrentDialogHelpers) {
    // An empty message still yields the "Unexpected error:" prefix and its newline.
    reportError("");
    reportError("disk full");
    ASSERT_EQ(recorder.boxes.size(), 2u);
    EXPECT_EQ(recorder.boxes[0].caption, "NerelioAgent");
    EXPECT_EQ(recorder.boxes[0].message, "Unexpected error:\n");
    EXPECT_EQ(recorder.boxes[1].message, "Unexpected error:\ndisk full");

    createWindows();
    // With false, the progress dialog becomes the current dialog without being shown.
    setCurrentDialog(uploadDivesProgressDialog, false);
    EXPECT_EQ(currentDialog, uploadDivesProgressDialog);
    EXPECT_FALSE(uploadDivesProgressDialog->IsShown());
    setCurrentDialog(mainFrame, true);
    EXPECT_TRUE(mainFrame->IsShown());
    setIsLoginEnable(false);
    EXPECT_FALSE(isLoginEnable);
    setIsLoginEnable(true);
}
