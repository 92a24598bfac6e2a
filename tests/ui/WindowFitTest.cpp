// The windows keep a size that fits a laptop screen at a large font: messages break into lines
// instead of widening their window, the progress shows its step, percentage and dive count in
// full, and nothing is cut or pushed off the screen. The large-font checks run again on a
// 1366x768 screen of their own at GDK_DPI_SCALE=1.5 under openbox.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/display.h>
#include <wx/scrolwin.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "TestProcesses.h"
#include "UiTest.h"
#include "engine/Pelagor.h"
#include "ui/AboutDilog.h"
#include "ui/LogDialog.h"
#include "ui/MainFrame.h"
#include "ui/PelagorApp.h"
#include "ui/UploadDivesProgressDialog.h"

namespace {

// Names the environment variable that marks the child run started by rerunOnLaptopScreen; only its
// presence counts, not its value.
const char* const kLaptopRun = "NERELIO_LAPTOP_SCREEN";

// True only inside that child run, which has its own 1366x768 Xvfb screen at GDK_DPI_SCALE=1.5.
bool onLaptopScreen() { return getenv(kLaptopRun) != nullptr; }

// Formats a rectangle as WxH+X+Y for failure messages, e.g. width 300, height 200 at (10, 20)
// gives "300x200+10+20".
std::string text(const wxRect& r) {
    std::ostringstream out;
    out << r.width << "x" << r.height << "+" << r.x << "+" << r.y;
    return out.str();
}

// Sends wxEVT_BUTTON straight through the button's own handlers, as a click would, without a
// pointer or focus on the window.
void click(wxButton* button) {
    wxCommandEvent event(wxEVT_BUTTON, button->GetId());
    event.SetEventObject(button);
    button->ProcessWindowEvent(event);
}

// Collects shown labels, fields, buttons, choices and check boxes depth first. Top-level children
// are separate windows and are skipped. A hidden child is skipped together with everything under
// it, because the continue comes before the recursion. Matching and non-matching children are both
// searched further down.
void controls(wxWindow* window, std::vector<wxWindow*>& found) {
    for (wxWindow* child : window->GetChildren()) {
        if (child->IsTopLevel() || !child->IsShownOnScreen()) continue;
        if (dynamic_cast<wxStaticText*>(child) || dynamic_cast<wxTextCtrl*>(child) ||
            dynamic_cast<wxButton*>(child) || dynamic_cast<wxChoice*>(child) || dynamic_cast<wxCheckBox*>(child))
            found.push_back(child);
        controls(child, found);
    }
}

// What is wrong with the shown window: off the screen, a control outside it, or one given less
// room than its text needs.
std::vector<std::string> misfits(wxTopLevelWindow* top) {
    std::vector<std::string> wrong;
    // Only the first display's geometry is compared, which is the only screen of the Xvfb run.
    const wxRect screen = wxDisplay(0u).GetGeometry();
    const wxRect frame = top->GetScreenRect();
    if (!screen.Contains(frame)) wrong.push_back("window " + text(frame) + " is not within the screen " + text(screen));
    std::vector<wxWindow*> found;
    controls(top, found);
    for (wxWindow* control : found) {
        const std::string name = "\"" + utf8(control->GetLabel()) + "\"";
        // The control's full extent on the screen, before it is clipped to any scrolled ancestor.
        wxRect place(control->GetScreenPosition(), control->GetSize());
        // In an area that scrolls, only the part the area shows is on the window.
        for (wxWindow* up = control->GetParent(); up && up != top; up = up->GetParent())
            if (dynamic_cast<wxScrolledWindow*>(up)) place.Intersect(up->GetScreenRect());
        // Checked after clipping, so a control scrolled out of view inside a scrolled area is not
        // counted as outside the window.
        if (!frame.Contains(place)) wrong.push_back(name + " at " + text(place) + " is outside its window " + text(frame));
        // Any control's best size is what its text needs.
        wxSize need = control->GetBestSize();
        auto* field = dynamic_cast<wxTextCtrl*>(control);
        // A text field's width is the layout's, and a message field's height its minimum.
        if (field) need = wxSize(0, field->IsMultiLine() ? field->GetMinSize().y : need.y);
        const wxSize have = control->GetSize();
        // A shortfall in either dimension alone is reported.
        if (have.x < need.x || have.y < need.y) {
            std::ostringstream out;
            out << name << " has " << have.x << "x" << have.y << ", needs " << need.x << "x" << need.y;
            wrong.push_back(out.str());
        }
    }
    return wrong;
}

// Ends every line with a newline, so no problems give "" and a failed EXPECT_EQ prints every
// problem at once.
std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const std::string& line : lines) out += line + "\n";
    return out;
}

// Each check that takes rerunOnLaptopScreen passes only if both the run on the current display and
// the child run on the laptop screen pass.
class WindowFitTest : public UiTest {
protected:
    // Runs the current test again on a 1366x768 screen of its own at GDK_DPI_SCALE=1.5.
    void rerunOnLaptopScreen() {
        // The child run returns here, so it never starts a child of its own.
        if (onLaptopScreen()) return;
        const std::string said = m_home + "laptop-display";
        // With -displayfd 1, Xvfb writes the display number it chose and a newline to standard
        // output, which lands in the file. exec makes the spawned process Xvfb itself, so stop
        // ends the server.
        pid_t xvfb = spawn({"sh", "-c", "exec Xvfb -displayfd 1 -screen 0 1366x768x24 -nolisten tcp > '" + said +
                                            "' 2>/dev/null"});
        ASSERT_GT(xvfb, 0);
        // The newline marks the number as complete. 20000 is the limit passed to pumpUntil.
        bool up = pumpUntil([&] { return readFile(said).find('\n') != std::string::npos; }, 20000);
        std::string output;
        int status = -1;
        if (up) {
            std::string display = readFile(said);
            // Keeps the number before the newline, e.g. "99\n" becomes "99", giving DISPLAY=:99
            // below.
            display.erase(display.find('\n'));
            char self[4096];
            // readlink does not add a terminator. The size minus one leaves room for one, and on
            // failure n is -1 and the path becomes empty.
            ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
            self[n > 0 ? n : 0] = '\0';
            const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
            // The filter runs only the current test in the child. 2>&1 brings the child's gtest
            // failures into the output shown on failure.
            std::string command = std::string("DISPLAY=:") + display + " GDK_DPI_SCALE=1.5 " + kLaptopRun + "=1 '" +
                                  self + "' --gtest_filter=" + test->test_suite_name() + "." + test->name() + " 2>&1";
            FILE* child = popen(command.c_str(), "r");
            char buffer[4096];
            while (size_t got = fread(buffer, 1, sizeof buffer, child)) output.append(buffer, got);
            // pclose returns a wait status, decoded below with WIFEXITED and WEXITSTATUS.
            status = pclose(child);
        }
        // Xvfb is stopped before the assertions, because a failed ASSERT returns from this method
        // and would otherwise leave the server running.
        stop(xvfb);
        ASSERT_TRUE(up) << "Xvfb did not start";
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "on a 1366x768 screen at 1.5x:\n" << output;
    }

    // The shown window fits; its picture is kept as `name`, prefixed on the laptop screen.
    void checkFits(wxTopLevelWindow* window, const std::string& name) {
        // The pump lets layout and drawing settle before the picture and the measurements. The
        // "laptop-" prefix keeps the two runs from overwriting each other's pictures.
        SCOPED_TRACE(name);
        pump(300);
        screenshot(window, onLaptopScreen() ? "laptop-" + name : name);
        EXPECT_EQ(joined(misfits(window)), "");
    }
};

TEST_F(WindowFitTest, ProgressShowsStepPercentAndDiveCountInFull) {
    createWindows();
    UploadDivesProgressDialog* dialog = uploadDivesProgressDialog;
    // The done button is hidden so that only the running-progress layout is measured.
    dialog->doneButton->Hide();
    dialog->showProgressGauge();
    dialog->Show();
    // shown is the expected percentage label: the percent and " %", then " - " and the dive text
    // when there is one. For example, 3 with "41 new dives" gives "3 % - 41 new dives".
    struct Case {
        const char* step;
        int percent;
        const char* dives;
        const char* shown;
    } cases[] = {
        {"Status: Reading the dive computer", 0, "", "0 %"},
        {"Status: Reading the dive computer", 3, "41 new dives", "3 % - 41 new dives"},
        {"Status: Reading the dive computer", 51, "Dive 8 of 41", "51 % - Dive 8 of 41"},
        {"Status: Reading the dive computer", 2, "8 dives read", "2 % - 8 dives read"},
        {"Status: Reading the dive computer", 100, "Dive 138 of 141", "100 % - Dive 138 of 141"},
        {"Status: Sending the dives to Nerelio", 100, "sending 141 dives", "100 % - sending 141 dives"},
    };
    // Each update is checked for its texts, its gauge value and its fit, so a long dive count that
    // widens the dialog fails on its own case.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shown);
        dialog->showProgress(c.step, c.percent, c.dives);
        pump(100);
        EXPECT_EQ(utf8(dialog->statusText->GetLabel()), c.step);
        EXPECT_EQ(utf8(dialog->percentText->GetLabel()), c.shown);
        EXPECT_EQ(dialog->progressGauge->GetValue(), c.percent);
        EXPECT_EQ(joined(misfits(dialog)), "");
    }
    screenshot(dialog, onLaptopScreen() ? "laptop-progress-dive-count" : "progress-dive-count");
    // Runs after this run's own checks, so the dialog is checked on both screens.
    rerunOnLaptopScreen();
}

// On the laptop screen the port row and the longest message need more than its 768 px: the
// message scrolls instead of pushing the window past the bottom.
TEST_F(WindowFitTest, UploadPanelGrowsTallerNotWiderWithEachMessage) {
    // The Xvfb screen of the child run starts without a window manager, so one is started there.
    if (onLaptopScreen()) startWindowManager();
    createWindows();
    signInThroughPanel();
    ASSERT_TRUE(mainFrame->uploadDivesPanel->IsShown());
    mainFrame->portPanel->Show();
    mainFrame->fitWindow();
    pump(200);
    // The width after the port row is shown and fitted. Every message below must keep it.
    const int width = mainFrame->GetSize().x;
    const std::string sentence = "No Suunto Vyper is plugged in. Connect it with its USB cable. ";
    std::string longest;
    // Eight sentences long, the only message that may need scrolling.
    for (int i = 0; i < 8; ++i) longest += sentence;
    // A 40-character word that cannot be broken into lines.
    const std::string oneWord(40, 'x');
    // The empty message comes last, so the window has to shrink back after the longest.
    const std::vector<std::string> messages = {
        "Searching for the dive computer...",
        sentence,
        sentence + sentence,
        longest,
        "Found " + oneWord + ".",
        "",
    };
    int height = 0;
    for (const std::string& message : messages) {
        SCOPED_TRACE(message.substr(0, 60));
        mainFrame->deviceSearchText->SetLabel(wxString::FromUTF8(message));
        mainFrame->fitWindow();
        pump(200);
        EXPECT_EQ(mainFrame->GetSize().x, width);
        EXPECT_EQ(utf8(mainFrame->deviceSearchText->GetLabel()), message);
        EXPECT_EQ(joined(misfits(mainFrame)), "");
        wxScrolledWindow* area = mainFrame->messageArea;
        // The area scrolls when its content is taller than the part it shows.
        const bool scrolls = area->GetVirtualSize().y > area->GetClientSize().y;
        // Only the longest message scrolls, and only on the laptop screen, where the window would
        // otherwise pass the bottom of the 768 px screen.
        if (message == longest) {
            height = mainFrame->GetSize().y;
            screenshot(mainFrame, onLaptopScreen() ? "laptop-main-long-message" : "main-long-message");
            EXPECT_EQ(scrolls, onLaptopScreen());
            // Its last line can be scrolled to.
            area->Scroll(0, area->GetVirtualSize().y);
            pump(200);
            EXPECT_LE(mainFrame->deviceSearchText->GetScreenRect().GetBottom(), area->GetScreenRect().GetBottom());
            EXPECT_EQ(joined(misfits(mainFrame)), "");
        } else {
            EXPECT_FALSE(scrolls);
        }
    }
    // The longest message took lines, which the window gives back once it is gone.
    EXPECT_LT(mainFrame->GetSize().y, height);
    rerunOnLaptopScreen();
}

// On the normal display this test only starts the child run; all its checks happen on the laptop
// screen.
TEST_F(WindowFitTest, EveryWindowFitsALaptopScreenAtLargeFont) {
    if (!onLaptopScreen()) {
        rerunOnLaptopScreen();
        return;
    }
    startWindowManager();
    // Both profile values are written before the windows are created.
    Pelagor::writeProfile("dive_computer_make", "Suunto");
    Pelagor::writeProfile("dive_computer_model", "Emulator");
    createWindows();
    checkFits(mainFrame, "main-login");
    signInThroughPanel();
    ASSERT_TRUE(mainFrame->uploadDivesPanel->IsShown());
    mainFrame->portPanel->Show();
    mainFrame->fitWindow();
    checkFits(mainFrame, "main-upload");

    uploadDivesProgressDialog->Show();
    uploadDivesProgressDialog->showProgressGauge();
    uploadDivesProgressDialog->showProgress("Status: Reading the dive computer", 51, "Dive 38 of 141");
    checkFits(uploadDivesProgressDialog, "progress-running");
    uploadDivesProgressDialog->Hide();

    mainFrame->portPanel->Hide();
    mainFrame->fitWindow();
    mainFrame->downloadAllCheckBox->SetValue(true);
    click(mainFrame->uploadDivesButton);
    // Clicks a second time only if the dialog did not appear after the first click.
    if (!uploadDivesProgressDialog->IsShown()) click(mainFrame->uploadDivesButton);
    // Waits, with a limit of 60000, until the done button appears, which marks the end of the
    // upload.
    ASSERT_TRUE(pumpUntil([] { return uploadDivesProgressDialog->doneButton->IsShown(); }, 60000));
    checkFits(uploadDivesProgressDialog, "progress-success");
    uploadDivesProgressDialog->Hide();

    aboutDialog->Show();
    checkFits(aboutDialog, "about");
    aboutDialog->Hide();

    // Created here and destroyed at the end of the test, unlike the windows from createWindows.
    auto* log = new LogDialog();
    log->Show();
    checkFits(log, "send-log");
    // The diver can make it larger.
    const wxSize fitted = log->GetSize();
    const wxSize message = log->messageText->GetSize();
    log->SetSize(fitted.x + 200, fitted.y + 150);
    pump(500);
    // The requested size must be kept exactly, and the message field must take part of the growth
    // in both directions.
    EXPECT_EQ(log->GetSize(), wxSize(fitted.x + 200, fitted.y + 150));
    EXPECT_GT(log->messageText->GetSize().x, message.x);
    EXPECT_GT(log->messageText->GetSize().y, message.y);
    log->Destroy();
}

}  // namespace
