/*
 * Helpers that drive the agent's wx interface in tests: pumping events until a condition holds,
 * recording modal dialogs instead of showing them, screenshots through ImageMagick's import,
 * finding a window's X id through GTK symbols looked up at run time, and closing windows between
 * tests. pumpUntil() is the wait that xdotool() uses so the interface keeps running while a child
 * works.
 */
#include "WxTestSupport.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <wx/app.h>
#include <wx/dialog.h>
#include <wx/msgdlg.h>
#include <wx/utils.h>

#include <dlfcn.h>
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "TestProcesses.h"
#include "engine/Pelagor.h"
#include "ui/MainFrame.h"
#include "ui/ModalDialogs.h"
#include "ui/PelagorApp.h"
#include "ui/SignalShutdown.h"
#include "TestPaths.h"

std::string utf8(const wxString& text) {
    wxScopedCharBuffer buffer = text.utf8_str();
    return std::string(buffer.data(), buffer.length());
}

// Records the title and, for message boxes, the text, then returns answer without showing
// anything; with onlyMessageBoxes set, other dialogs are neither recorded nor passed on and get
// wxID_NONE.
int BoxRecorder::Enter(wxDialog* dialog) {
    auto* message = dynamic_cast<wxMessageDialogBase*>(dialog);
    if (!message && onlyMessageBoxes) return wxID_NONE;
    ShownBox box{utf8(dialog->GetTitle()), message ? utf8(message->GetMessage()) : std::string()};
    boxes.push_back(box);
    if (onShow) onShow(box);
    if (!message && onDialog) onDialog(dialog);
    return answer;
}

// Yields and handles pending events every 5 ms; the do-while runs one round even for 0 ms.
void pump(int milliseconds) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    do {
        wxTheApp->Yield(true);
        wxTheApp->ProcessPendingEvents();
        wxMilliSleep(5);
    } while (std::chrono::steady_clock::now() < end);
}

bool xdotool(const std::vector<std::string>& args) {
    std::vector<std::string> all{"xdotool"};
    all.insert(all.end(), args.begin(), args.end());
    pid_t pid = spawn(all);
    if (pid <= 0) return false;
    int status = -1;
    // The child is reaped inside pumpUntil, so the windows keep handling events while xdotool acts
    // on them.
    pumpUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 30000);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool pumpUntil(const std::function<bool()>& condition, int timeoutMilliseconds) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMilliseconds);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        pump(20);
    }
    return true;
}

namespace {

void import(const std::string& arguments, const std::string& name) {
    std::ostringstream cmd;
    cmd << "import " << arguments << " '" << TestPaths::screenshots << "/" << name << ".png' 2>/dev/null";
    if (std::system(cmd.str().c_str()) != 0) ADD_FAILURE() << "screenshot failed: " << cmd.str();
}

}  // namespace

void screenshot(const wxRect& r, const std::string& name) {
    std::ostringstream area;
    // Crops the root window to r, e.g. 200x100 at (10,20) gives -crop 200x100+10+20; +repage drops
    // that offset from the saved image.
    area << "-window root -crop " << r.width << "x" << r.height << "+" << r.x << "+" << r.y << " +repage";
    import(area.str(), name);
}

void screenshot(wxWindow* window, const std::string& name) {
    window->Raise();
    window->Refresh();
    window->Update();
    pump(800);
    // The window's own X window, so the picture is the window wherever it sits.
    unsigned long xid = xWindow(window);
    // ASSERT_NE returns from this function on failure, so no import runs for a window without an X
    // id.
    ASSERT_NE(xid, 0u) << name;
    import("-window " + std::to_string(xid), name);
}

unsigned long xWindow(wxWindow* window) {
    // The toolkit's GTK is already loaded; its headers need not be installed.
    typedef void* (*GetWindow)(void*);
    typedef unsigned long (*GetXid)(void*);
    auto getWindow = reinterpret_cast<GetWindow>(dlsym(RTLD_DEFAULT, "gtk_widget_get_window"));
    auto getXid = reinterpret_cast<GetXid>(dlsym(RTLD_DEFAULT, "gdk_x11_window_get_xid"));
    if (!getWindow || !getXid) return 0;
    void* gdk = getWindow(window->GetHandle());
    return gdk ? getXid(gdk) : 0;
}

bool mappedByDisplay(wxWindow* window) {
    // The X server's own state: the toolkit counts a window mapped as soon as it asked for it.
    const unsigned long xid = window ? xWindow(window) : 0;
    return xid && run("xwininfo -id " + std::to_string(xid)).find("Map State: IsViewable") != std::string::npos;
}

PelagorApp* app() { return static_cast<PelagorApp*>(wxTheApp); }

// Clears the mainFrame and currentDialog globals so the next test sees no stale windows; the 50 ms
// pump lets the deferred deletion from Destroy run.
void closeWindows() {
    Pelagor::instance()->deleteDiveComputerInstance();
    app()->destroyDalogs();
    if (mainFrame) mainFrame->Destroy();
    mainFrame = nullptr;
    currentDialog = nullptr;
    pump(50);
}

// Puts an executable xdg-open holding script at the front of PATH and names it in BROWSER; home
// needs a trailing slash, since "bin" is appended directly.
void installBrowser(const std::string& home, const std::string& script) {
    std::string bin = home + "bin";
    mkdir(bin.c_str(), 0700);
    std::ofstream(bin + "/xdg-open") << script;
    chmod((bin + "/xdg-open").c_str(), 0700);
    std::string path = bin + ":" + (getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin");
    setenv("PATH", path.c_str(), 1);
    setenv("BROWSER", (bin + "/xdg-open").c_str(), 1);
}

// Never returns: a detached thread exits with 99 after seconds, otherwise the process exits with
// the main loop's status; arm runs on the loop's first pass.
void runMainLoopUntilSignalled(const std::function<void()>& arm, int seconds) {
    SignalShutdown::install();
    ModalDialogs::instance();
    std::thread([seconds] {
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        fprintf(stderr, "the agent still runs\n");
        _exit(99);
    }).detach();
    wxTheApp->CallAfter([arm] { arm(); });
    int status = app()->OnRun();
    app()->OnExit();
    fprintf(stderr, "left the main loop\n");
    fflush(stderr);
    _exit(status);
}

// Counts "<heap nr=" entries in malloc_info's XML output; -1 when the memory stream cannot be
// opened.
int mallocHeaps() {
    char* text = nullptr;
    size_t size = 0;
    FILE* out = open_memstream(&text, &size);
    if (!out) return -1;
    malloc_info(0, out);
    fclose(out);
    int count = 0;
    for (const char* at = text; (at = strstr(at, "<heap nr=")); ++at) ++count;
    free(text);
    return count;
}
