#pragma once
#include <wx/modalhook.h>
#include <wx/window.h>

#include <functional>
#include <string>
#include <vector>

#include "ServiceFixture.h"

class PelagorApp;

// A message box as the code asked for it; the hook answers OK without showing it.
struct ShownBox {
    std::string caption;
    std::string message;
};

class BoxRecorder : public wxModalDialogHook {
public:
    int Enter(wxDialog* dialog) override;
    void Exit(wxDialog*) override {}

    std::vector<ShownBox> boxes;
    // Runs while the box would be on screen, e.g. to take a screenshot.
    std::function<void(const ShownBox&)> onShow;
};

// Lets the toolkit run for a while, delivering timers and events.
void pump(int milliseconds);
// Pumps until the condition holds; false on timeout.
bool pumpUntil(const std::function<bool()>& condition, int timeoutMilliseconds);
// Saves the window as build/screenshots/<name>.png.
void screenshot(wxWindow* window, const std::string& name);
PelagorApp* app();
std::string utf8(const wxString& text);

// Each test: the stand-in service with its demo account, an empty device folder of its own, no
// dive computer library, a fake browser that notes what it was asked to open, and the message
// boxes recorded instead of shown.
class UiTest : public ServiceTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // Creates the windows as start-up does; destroyed again by TearDown.
    void createWindows();
    // A file in the device folder, which then lists it as a port.
    void plugPort(const std::string& name);
    void unplugPort(const std::string& name);
    // What the fake browser was asked to open, one address a line.
    std::string opened();
    // Signs in through the login panel with the demo account.
    void signInThroughPanel();
    // Presses "Upload Dives" and waits for the job to end and the dialog to settle.
    void uploadAndWait();
    bool hasLogLine(const std::string& text);

    BoxRecorder recorder;
    std::string m_dev;
    std::string m_home;
};
