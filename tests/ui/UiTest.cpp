#include "UiTest.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/Logger.h"
#include "TestProcesses.h"
#include "engine/Pelagor.h"
#include "ui/MainFrame.h"
#include "ui/PelagorApp.h"
#include "ui/UploadDivesProgressDialog.h"
#include "ui/AboutDilog.h"

void UiTest::SetUp() {
    ServiceTest::SetUp();
    m_home = Pelagor::homeFolder();
    m_dev = m_home + "dev";
    mkdir(m_dev.c_str(), 0700);
    mkdir((m_home + "sys").c_str(), 0700);
    setenv("NERELIO_DEV_DIR", m_dev.c_str(), 1);
    setenv("NERELIO_SYS_DIR", (m_home + "sys").c_str(), 1);
    setenv("NERELIO_LIBDC_PATH", (m_home + "no-libdivecomputer.so").c_str(), 1);

    // The browser: a script that notes the address it is given.
    installBrowser(m_home, "#!/bin/sh\necho \"$1\" >> '" + m_home + "opened.txt'\n");

    for (const char* key : {"dive_computer_make", "dive_computer_model", "dive_computer_port", "select_port_manual",
                            "login_email"})
        Pelagor::writeProfile(key, "");
    recorder.Register();
}

void UiTest::TearDown() {
    closeWindows();
    if (m_windowManager > 0) stop(m_windowManager);
    m_windowManager = -1;
    recorder.Unregister();
    ServiceTest::TearDown();
}

void UiTest::createWindows() {
    app()->createDialogs();
    // A test that hides the main window at once (its first press of "Upload Dives") must not see
    // it come back when the window manager, slow on a loaded machine, maps it after that.
    // Now and then the manager takes longer than this: the test goes on and meets the race.
    if (m_windowManager > 0) pumpUntil([] { return mappedByDisplay(mainFrame); }, 10000);
    pump(300);
}

void UiTest::plugPort(const std::string& name) { std::ofstream(m_dev + "/" + name).put('\n'); }

void UiTest::unplugPort(const std::string& name) { unlink((m_dev + "/" + name).c_str()); }

std::string UiTest::opened() { return readFile(m_home + "opened.txt"); }

void UiTest::signInThroughPanel() {
    mainFrame->emailTextCtrl->SetValue(kDemoEmail);
    mainFrame->passwordTextCtrl->SetValue(kDemoPassword);
    wxCommandEvent click(wxEVT_BUTTON, mainFrame->loginButton->GetId());
    click.SetEventObject(mainFrame->loginButton);
    mainFrame->loginButton->ProcessWindowEvent(click);
    pump(100);
}

void UiTest::uploadAndWait() {
    wxCommandEvent click(wxEVT_BUTTON, mainFrame->uploadDivesButton->GetId());
    click.SetEventObject(mainFrame->uploadDivesButton);
    mainFrame->uploadDivesButton->ProcessWindowEvent(click);
    pumpUntil([] { return !Pelagor::instance()->isUploadDivesRuning(); }, 60000);
    pump(400);  // a few ticks of the progress dialog
}

bool UiTest::hasLogLine(const std::string& text) { return Logger::toString().find(text) != std::string::npos; }

void UiTest::startWindowManager() {
    m_windowManager = spawn({"openbox", "--sm-disable"});
    ASSERT_GT(m_windowManager, 0) << "openbox did not start";
    ASSERT_TRUE(pumpUntil([] { return run("xprop -root _NET_SUPPORTING_WM_CHECK").find("window id") !=
                                      std::string::npos; }, 20000))
        << "openbox manages no windows";
}

std::string UiTest::runPumping(const std::string& command) {
    std::string out = m_home + "command.out";
    unlink(out.c_str());
    pid_t pid = spawn({"sh", "-c", command + " > '" + out + "' 2>&1"});
    if (pid <= 0) return "";
    int status = 0;
    if (!pumpUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 20000)) stop(pid);
    return readFile(out);
}

void UiTest::clickOn(wxWindow* window) {
    ASSERT_TRUE(window->IsShownOnScreen());
    // Placed from the top-level window as the X server has it now: the toolkit learns of a move
    // by the window manager late, and a click at its old screen place lands beside the button.
    wxWindow* top = wxGetTopLevelParent(window);
    const wxRect r = window->GetScreenRect();
    const wxPoint origin = top->ClientToScreen(wxPoint(0, 0));
    ASSERT_TRUE(xdotool({"mousemove", "--window", std::to_string(xWindow(top)), "--sync",
                         std::to_string(r.x + r.width / 2 - origin.x), std::to_string(r.y + r.height / 2 - origin.y),
                         "click", "1"}));
    pump(300);
}

void UiTest::pressKeys(wxWindow* window, const std::string& keys) {
    ASSERT_TRUE(window->IsShownOnScreen());
    ASSERT_TRUE(xdotool({"windowactivate", "--sync", std::to_string(xWindow(window))}));
    pump(300);
    std::istringstream in(keys);
    for (std::string key; in >> key;) ASSERT_TRUE(xdotool({"key", "--clearmodifiers", key}));
    pump(500);
}
