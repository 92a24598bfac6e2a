// The agent in a Wayland session: weston, nested in the test's own X display (its headless backend
// has no seat, which GTK needs), with a StatusNotifierWatcher on the session bus as Wayland
// desktops have. The agent starts, signs in, uploads the emulated Suunto, and its tray menu is
// driven through the item as a host would. GTK picks its backend once, at start: the checks run in
// a second run of this test with GDK_BACKEND=wayland.
#include <gtest/gtest.h>
#include <dlfcn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <wx/display.h>
#include <wx/modalhook.h>
#include <wx/timer.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <regex>
#include <string>
#include <vector>

#include "TestProcesses.h"
#include "UiTest.h"
#include "engine/Pelagor.h"
#include "ui/AboutDilog.h"
#include "ui/LogDialog.h"
#include "ui/MainFrame.h"
#include "ui/ModalDialogs.h"
#include "ui/PelagorApp.h"
#include "ui/PelagorTaskBarIcon.h"
#include "ui/UploadDivesProgressDialog.h"
#include "TestPaths.h"

namespace {

const char* const kSocket = "nerelio-wayland-test";

void click(wxButton* button) {
    wxCommandEvent event(wxEVT_BUTTON, button->GetId());
    event.SetEventObject(button);
    button->ProcessWindowEvent(event);
}

// The host's side of a D-Bus call, made while this process goes on serving its item.
std::string hostCall(const std::string& arguments, const std::string& scratch) {
    pid_t pid = spawn({"sh", "-c", "gdbus call --session " + arguments + " > '" + scratch + "' 2>&1"});
    if (pid <= 0) return "";
    int status = 0;
    pumpUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 20000);
    return readFile(scratch);
}

// The name GDK gave its display: the Wayland socket's under Wayland, ":N" under X11.
std::string gdkDisplayName() {
    typedef void* (*GetDefault)();
    typedef const char* (*GetName)(void*);
    auto getDefault = reinterpret_cast<GetDefault>(dlsym(RTLD_DEFAULT, "gdk_display_get_default"));
    auto getName = reinterpret_cast<GetName>(dlsym(RTLD_DEFAULT, "gdk_display_get_name"));
    if (!getDefault || !getName || !getDefault()) return "";
    const char* name = getName(getDefault());
    return name ? name : "";
}

// The window the compositor is told the window is a dialog of, as GTK holds it.
void* transientFor(wxWindow* window) {
    typedef void* (*GetTransientFor)(void*);
    auto get = reinterpret_cast<GetTransientFor>(dlsym(RTLD_DEFAULT, "gtk_window_get_transient_for"));
    return get && window->GetHandle() ? get(window->GetHandle()) : nullptr;
}

// Whether the window is on the screen as GTK has it; the toolkit's message boxes are GTK's own
// dialogs, which the toolkit does not count as shown.
bool mapped(wxWindow* window) {
    typedef int (*GetMapped)(void*);
    auto get = reinterpret_cast<GetMapped>(dlsym(RTLD_DEFAULT, "gtk_widget_get_mapped"));
    return get && window->GetHandle() && get(window->GetHandle());
}

class WaylandTest : public UiTest {
protected:
    // Outside Wayland: starts the compositor, drawing into this test's X display, runs the current
    // test again in it with `environment` added, and returns true. Inside: false.
    bool rerunInWayland(const std::string& environment = "") {
        if (getenv("WAYLAND_DISPLAY")) return false;
        std::string runtime = getenv("XDG_RUNTIME_DIR") ? getenv("XDG_RUNTIME_DIR") : m_home + "run";
        mkdir(runtime.c_str(), 0700);
        setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        pid_t weston = spawn({"weston", "--backend=x11-backend.so", std::string("--socket=") + kSocket,
                              "--idle-time=0", "--width=1280", "--height=1000", "--log=" + m_home + "weston.log"});
        EXPECT_GT(weston, 0);
        if (weston <= 0) return true;
        std::string socket = runtime + "/" + kSocket;
        bool up = pumpUntil([&] { return access(socket.c_str(), F_OK) == 0; }, 20000);
        std::string output;
        int status = -1;
        if (up) {
            char self[4096];
            ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
            self[n > 0 ? n : 0] = '\0';
            const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
            std::string command = environment + " WAYLAND_DISPLAY=" + kSocket + " GDK_BACKEND=wayland '" + self +
                                  "' --gtest_filter=" + test->test_suite_name() + "." + test->name() + " 2>&1";
            FILE* child = popen(command.c_str(), "r");
            char buffer[4096];
            while (size_t got = fread(buffer, 1, sizeof buffer, child)) output.append(buffer, got);
            status = pclose(child);
        }
        stop(weston);
        EXPECT_TRUE(up) << "weston did not start:\n" << readFile(m_home + "weston.log");
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "in the Wayland session:\n" << output;
        return true;
    }
};

TEST_F(WaylandTest, StartSignInUploadAndTrayMenuThroughTheItem) {
    if (rerunInWayland()) return;

    ASSERT_EQ(gdkDisplayName(), kSocket) << "not a Wayland session";
    pid_t watcher = spawn({"sh", "-c", std::string("exec '") + TestPaths::sniWatcher + "' > '" + m_home + "watcher.out'"});
    ASSERT_GT(watcher, 0);
    ASSERT_TRUE(pumpUntil([&] { return readFile(m_home + "watcher.out").find("ready\n") != std::string::npos; }, 20000));

    // Start: the item registers, and with it there is no warning.
    Pelagor::writeProfile("dive_computer_make", "Suunto");
    Pelagor::writeProfile("dive_computer_model", "Emulator");
    ASSERT_TRUE(app()->OnInit());
    pump(1000);
    EXPECT_TRUE(recorder.boxes.empty()) << recorder.boxes[0].message;
    std::smatch item;
    std::string said = readFile(m_home + "watcher.out");
    ASSERT_TRUE(std::regex_search(said, item, std::regex("item (\\S+) /StatusNotifierItem\n"))) << said;
    const std::string dest = "--dest " + item[1].str() + " --object-path /MenuBar --method com.canonical.dbusmenu.";
    screenshot(wxRect(0, 0, 1280, 1000), "wayland-main-login");

    // Sign in and upload the emulated Suunto (it needs no port: the first press asks for one).
    signInThroughPanel();
    ASSERT_TRUE(mainFrame->uploadDivesPanel->IsShown());
    pump(500);
    screenshot(wxRect(0, 0, 1280, 1000), "wayland-main-upload");
    click(mainFrame->uploadDivesButton);
    recorder.boxes.clear();
    click(mainFrame->uploadDivesButton);
    ASSERT_TRUE(pumpUntil([] { return uploadDivesProgressDialog->doneButton->IsShown(); }, 60000));
    EXPECT_EQ(utf8(uploadDivesProgressDialog->statusText->GetLabel()), UploadDivesProgressDialog::successText);
    EXPECT_EQ(count("uploads"), 1);
    pump(500);
    screenshot(wxRect(0, 0, 1280, 1000), "wayland-progress-success");
    click(uploadDivesProgressDialog->doneButton);
    pump(300);

    // The tray menu through the item: signed in now, with the upload under "Last uploads".
    EXPECT_EQ(hostCall(dest + "AboutToShow -- 0", m_home + "call.out"), "(true,)\n");
    std::string layout = hostCall(dest + "GetLayout -- 0 -1 []", m_home + "call.out");
    std::vector<std::string> labels;
    std::string aboutId;
    std::regex entry("\\((\\d+), \\{'label': <'([^']*)'>");
    for (auto m = std::sregex_iterator(layout.begin(), layout.end(), entry); m != std::sregex_iterator(); ++m) {
        labels.push_back((*m)[2].str());
        if ((*m)[2].str() == "About") aboutId = (*m)[1].str();
    }
    ASSERT_EQ(labels.size(), 12u) << layout;
    EXPECT_EQ(labels[0], "Upload Dives");
    EXPECT_EQ(labels[1], "Last uploads");
    // The computer just read is offered for automatic upload.
    EXPECT_EQ(labels[3], "Automatic upload");
    EXPECT_EQ(labels[4], "Suunto Emulator, serial 1234405");
    EXPECT_EQ(labels[5], "Logout");
    hostCall(dest + "Event -- " + aboutId + " clicked '<int32 0>' 0", m_home + "call.out");
    EXPECT_TRUE(pumpUntil([] { return aboutDialog->IsShown(); }, 10000));
    pump(500);
    screenshot(wxRect(0, 0, 1280, 1000), "wayland-about");

    app()->OnExit();
    closeWindows();
    stop(watcher);
}

// At a large font the signed-in window still fits the screen (the compositor cannot move a
// window back onto it), and the tray's dialogs are the main window's, so that they open over it
// rather than apart in a corner.
TEST_F(WaylandTest, WindowsFitTheScreenAndDialogsBelongToTheirWindow) {
    if (rerunInWayland("GDK_DPI_SCALE=1.5")) return;

    ASSERT_EQ(gdkDisplayName(), kSocket) << "not a Wayland session";
    Pelagor::writeProfile("dive_computer_make", "Suunto");
    Pelagor::writeProfile("dive_computer_model", "Emulator");
    createWindows();
    // The compositor places the window once, as it first shows: it may grow downwards, but wider
    // it would reach past the screen's right edge.
    const int width = mainFrame->GetSize().x;
    signInThroughPanel();
    ASSERT_TRUE(mainFrame->uploadDivesPanel->IsShown());
    pump(500);
    const wxRect screen = wxDisplay(0u).GetGeometry();
    EXPECT_EQ(mainFrame->GetSize().x, width);
    EXPECT_LE(mainFrame->GetSize().x, screen.width);
    EXPECT_LE(mainFrame->GetSize().y, screen.height);
    screenshot(wxRect(0, 0, 1280, 1000), "wayland-large-font-main-upload");

    PelagorTaskBarIcon tray(wxTBI_CUSTOM_STATUSITEM);
    for (int entry : {PelagorTaskBarIcon::PU_ABOUT, PelagorTaskBarIcon::PU_LOG}) {
        const bool about = entry == PelagorTaskBarIcon::PU_ABOUT;
        SCOPED_TRACE(about ? "about" : "send log");
        wxCommandEvent event(wxEVT_MENU, entry);
        tray.ProcessEvent(event);
        pump(800);
        wxTopLevelWindow* window = about ? static_cast<wxTopLevelWindow*>(aboutDialog) : nullptr;
        for (wxWindow* w : wxTopLevelWindows)
            if (!about && dynamic_cast<LogDialog*>(w) && w->IsShown()) window = static_cast<wxTopLevelWindow*>(w);
        ASSERT_NE(window, nullptr);
        EXPECT_EQ(transientFor(window), mainFrame->GetHandle());
        screenshot(wxRect(0, 0, 1280, 1000), about ? "wayland-large-font-about" : "wayland-large-font-send-log");
        window->Close();
        pump(300);
    }
}

// The agent's message boxes and the PIN box open over the window the diver is looking at: the
// compositor is told whose they are, instead of placing them apart in a corner.
TEST_F(WaylandTest, MessageBoxesBelongToTheWindowTheDiverSees) {
    if (rerunInWayland()) return;

    ASSERT_EQ(gdkDisplayName(), kSocket) << "not a Wayland session";
    // A real model whose cable is a plain file: reading it fails, and the errors are shown.
    plugPort("tty.usbserial-PtTFP8W4");
    Pelagor::writeProfile("dive_computer_make", "Suunto");
    Pelagor::writeProfile("dive_computer_model", "Vyper (Nerelio internal driver)");
    createWindows();
    signInThroughPanel();
    ASSERT_TRUE(mainFrame->uploadDivesPanel->IsShown());
    pump(500);

    // The boxes run for real; each is looked at once it shows, then answered with Cancel.
    recorder.Unregister();
    ModalDialogs::instance();
    OpenedDialog opened;
    opened.Register();
    void* owner = nullptr;
    bool answered = false;
    std::string shot;
    wxTimer look;
    look.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
        if (!opened.dialog || answered || !mapped(opened.dialog)) return;
        owner = transientFor(opened.dialog);
        screenshot(wxRect(0, 0, 1280, 1000), shot);
        answered = ModalDialogs::instance().endInnermost();
    });
    look.Start(200);

    std::future<std::string> pin;
    pid_t other = -1;
    struct Case {
        const char* what;
        std::function<void()> open;
        std::function<wxWindow*()> over;
    } cases[] = {
        {"wayland-box-upload-errors", [] { click(mainFrame->uploadDivesButton); },
         [] { return static_cast<wxWindow*>(uploadDivesProgressDialog); }},
        {"wayland-box-unexpected-error", [] { reportError("The disk is full"); },
         [] { return static_cast<wxWindow*>(mainFrame); }},
        {"wayland-box-bluetooth-pin", [&] { pin = std::async(std::launch::async, [] { return MainFrame::askPin("Teric"); }); },
         [] { return static_cast<wxWindow*>(mainFrame); }},
        // The upload's window alone is shown, and another application has the keyboard: the
        // toolkit's own guess of a parent finds nothing.
        {"wayland-box-error-behind-another-application", [&] {
             EXPECT_EQ(pin.get(), "");  // the PIN box above was declined
             mainFrame->Hide();
             setCurrentDialog(uploadDivesProgressDialog, true);
             pump(500);
             other = spawn({"weston-flower"});
             pumpUntil([] { return wxWindow::FindFocus() == nullptr; }, 10000);
             pump(500);
             reportError("The disk is full");
         },
         [] { return static_cast<wxWindow*>(uploadDivesProgressDialog); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        opened.dialog = nullptr;
        owner = nullptr;
        answered = false;
        shot = c.what;
        c.open();
        EXPECT_TRUE(pumpUntil([&] { return answered; }, 60000));
        EXPECT_NE(owner, nullptr);
        EXPECT_EQ(owner, c.over()->GetHandle());
        pump(300);
    }
    if (other > 0) stop(other);
    look.Stop();
    opened.Unregister();
    recorder.Register();
}

}  // namespace
