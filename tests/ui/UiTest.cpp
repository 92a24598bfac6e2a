#include "UiTest.h"

#include <wx/app.h>
#include <wx/dialog.h>
#include <wx/msgdlg.h>
#include <wx/utils.h>

#include <dlfcn.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "core/Logger.h"
#include "engine/Pelagor.h"
#include "ui/MainFrame.h"
#include "ui/PelagorApp.h"
#include "ui/UploadDivesProgressDialog.h"
#include "ui/AboutDilog.h"

std::string utf8(const wxString& text) {
    wxScopedCharBuffer buffer = text.utf8_str();
    return std::string(buffer.data(), buffer.length());
}

int BoxRecorder::Enter(wxDialog* dialog) {
    ShownBox box;
    box.caption = utf8(dialog->GetTitle());
    if (auto* message = dynamic_cast<wxMessageDialogBase*>(dialog)) box.message = utf8(message->GetMessage());
    boxes.push_back(box);
    if (onShow) onShow(box);
    return wxID_OK;
}

void pump(int milliseconds) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    do {
        wxTheApp->Yield(true);
        wxTheApp->ProcessPendingEvents();
        wxMilliSleep(5);
    } while (std::chrono::steady_clock::now() < end);
}

bool pumpUntil(const std::function<bool()>& condition, int timeoutMilliseconds) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMilliseconds);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        pump(20);
    }
    return true;
}

void screenshot(wxWindow* window, const std::string& name) {
    window->Raise();
    window->Refresh();
    window->Update();
    pump(800);
    // The window's own X window, so the picture is the window wherever it sits. The toolkit's GTK
    // is already loaded; its headers need not be installed.
    typedef void* (*GetWindow)(void*);
    typedef unsigned long (*GetXid)(void*);
    auto getWindow = reinterpret_cast<GetWindow>(dlsym(RTLD_DEFAULT, "gtk_widget_get_window"));
    auto getXid = reinterpret_cast<GetXid>(dlsym(RTLD_DEFAULT, "gdk_x11_window_get_xid"));
    ASSERT_TRUE(getWindow && getXid);
    void* gdk = getWindow(window->GetHandle());
    ASSERT_NE(gdk, nullptr) << name;
    std::ostringstream cmd;
    cmd << "import -window " << getXid(gdk) << " '" << NERELIO_SCREENSHOTS << "/" << name
        << ".png' 2>/dev/null";
    if (std::system(cmd.str().c_str()) != 0) ADD_FAILURE() << "screenshot failed: " << cmd.str();
}

PelagorApp* app() { return static_cast<PelagorApp*>(wxTheApp); }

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
    std::string bin = m_home + "bin";
    mkdir(bin.c_str(), 0700);
    {
        std::ofstream script(bin + "/xdg-open");
        script << "#!/bin/sh\necho \"$1\" >> '" << m_home << "opened.txt'\n";
    }
    chmod((bin + "/xdg-open").c_str(), 0700);
    std::string path = bin + ":" + (getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin");
    setenv("PATH", path.c_str(), 1);
    setenv("BROWSER", (bin + "/xdg-open").c_str(), 1);

    for (const char* key : {"dive_computer_make", "dive_computer_model", "dive_computer_port", "select_port_manual",
                            "login_email"})
        Pelagor::writeProfile(key, "");
    recorder.Register();
}

void UiTest::TearDown() {
    Pelagor::instance()->deleteDiveComputerInstance();
    app()->destroyDalogs();
    if (mainFrame) mainFrame->Destroy();
    mainFrame = nullptr;
    currentDialog = nullptr;
    pump(50);
    recorder.Unregister();
    ServiceTest::TearDown();
}

void UiTest::createWindows() {
    app()->createDialogs();
    pump(300);
}

void UiTest::plugPort(const std::string& name) { std::ofstream(m_dev + "/" + name).put('\n'); }

void UiTest::unplugPort(const std::string& name) { unlink((m_dev + "/" + name).c_str()); }

std::string UiTest::opened() {
    std::ifstream in(m_home + "opened.txt");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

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
