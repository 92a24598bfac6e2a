#pragma once
#include <string>
#include <vector>

#include "ServiceFixture.h"
#include "WxTestSupport.h"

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
    // Starts openbox on the test's display and waits until it manages windows; stopped by
    // TearDown. Title bars, focus and stacking are then a real window manager's.
    void startWindowManager();
    // Runs a shell command to its end while the windows go on answering; what it printed.
    std::string runPumping(const std::string& command);
    // Real key presses (xdotool key names, "Escape", "alt+F4", in turn) to the window, made
    // active first as a click would.
    void pressKeys(wxWindow* window, const std::string& keys);
    // A real click in the middle of the window.
    void clickOn(wxWindow* window);

    BoxRecorder recorder;
    std::string m_dev;
    std::string m_home;
    pid_t m_windowManager = -1;
};
