#pragma once
#include <wx/gdicmn.h>
#include <wx/modalhook.h>
#include <wx/window.h>

#include <functional>
#include <string>
#include <vector>

class PelagorApp;

// Notes each modal dialog as it opens and lets it run for real.
struct OpenedDialog : wxModalDialogHook {
    wxDialog* dialog = nullptr;
    int Enter(wxDialog* d) override {
        dialog = d;
        return wxID_NONE;
    }
    void Exit(wxDialog*) override {}
};

// The heaps malloc hands memory out from: its main one and any arena it gave a thread.
int mallocHeaps();

// A modal box as the code asked for it; the hook answers it without showing it.
struct ShownBox {
    std::string caption;
    std::string message;
};

class BoxRecorder : public wxModalDialogHook {
public:
    int Enter(wxDialog* dialog) override;
    void Exit(wxDialog*) override {}

    std::vector<ShownBox> boxes;
    int answer = wxID_OK;
    // Other modal windows (the Facebook window) then run for real instead of ending at once.
    bool onlyMessageBoxes = false;
    // Runs while the box would be on screen, e.g. to take a screenshot.
    std::function<void(const ShownBox&)> onShow;
    // Runs with any other modal dialog before it ends with `answer`, e.g. to type into it.
    std::function<void(wxDialog*)> onDialog;
};

// Lets the toolkit run for a while, delivering timers and events.
void pump(int milliseconds);
// Pumps until the condition holds; false on timeout.
bool pumpUntil(const std::function<bool()>& condition, int timeoutMilliseconds);
// Saves the window, or an area of the screen, as build/screenshots/<name>.png.
void screenshot(wxWindow* window, const std::string& name);
void screenshot(const wxRect& area, const std::string& name);
PelagorApp* app();
// The X window the toolkit made for a window, or 0 when it has none yet.
unsigned long xWindow(wxWindow* window);
// True once the X server has mapped the window. Until then, under a window manager, a window
// hidden at once can come back: the manager maps it late, and the toolkit marks it shown again.
bool mappedByDisplay(wxWindow* window);
// Runs xdotool with these arguments while the toolkit goes on handling what it does to our
// windows; true when it succeeded.
bool xdotool(const std::vector<std::string>& args);
// Ends any upload job and destroys the windows start-up made, so the next test starts afresh.
void closeWindows();
std::string utf8(const wxString& text);
// For a death test's child: runs the agent's main loop as the program does, with its signal
// handling armed; `arm` runs from inside the loop and sends the signal when it chooses. The child
// ends with the status the program would end with, after printing "left the main loop" once
// OnExit is done, or with 99 when it still runs after `seconds`.
[[noreturn]] void runMainLoopUntilSignalled(const std::function<void()>& arm, int seconds = 5);
// Makes `script` the browser the agent opens addresses with: home/bin/xdg-open, which $BROWSER and
// the recorder that run-on-display.sh registers with GIO for http and https both start.
void installBrowser(const std::string& home, const std::string& script);
