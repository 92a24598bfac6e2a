#pragma once
#include <string>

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

    BoxRecorder recorder;
    std::string m_dev;
    std::string m_home;
};
