// The windows on any desktop: a title and the agent's icon for window lists and task bars, a main
// window the user can resize with its content kept centred, and labels readable on the agent's
// panel colours under a light and a dark theme, measured on what was drawn.
#include <gtest/gtest.h>
#include <dlfcn.h>
#include <unistd.h>

#include <wx/checkbox.h>
#include <wx/hyperlink.h>
#include <wx/image.h>
#include <wx/stattext.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "TestProcesses.h"
#include "UiTest.h"
#include "ui/AboutDilog.h"
#include "ui/FacbookAuthDialog.h"
#include "ui/LogDialog.h"
#include "ui/MainFrame.h"
#include "ui/PelagorApp.h"
#include "ui/UploadDivesProgressDialog.h"
#include "TestPaths.h"

namespace {

std::string xprop(wxWindow* window, const std::string& atoms) {
    return run("xprop -id " + std::to_string(xWindow(window)) + " " + atoms);
}

// The sizes the window's _NET_WM_ICON holds, as "WxH".
std::vector<std::string> iconSizes(wxWindow* window) {
    std::string text = xprop(window, "_NET_WM_ICON");
    std::vector<std::string> sizes;
    std::regex icon("Icon \\((\\d+) x (\\d+)\\)");
    for (auto m = std::sregex_iterator(text.begin(), text.end(), icon); m != std::sregex_iterator(); ++m)
        sizes.push_back((*m)[1].str() + "x" + (*m)[2].str());
    return sizes;
}

// "W by H" after `what` in WM_NORMAL_HINTS, or an empty size when the hint is not there.
wxSize sizeHint(wxWindow* window, const std::string& what) {
    std::string text = xprop(window, "WM_NORMAL_HINTS");
    std::smatch m;
    if (!std::regex_search(text, m, std::regex(what + " size: (\\d+) by (\\d+)"))) return wxSize();
    return wxSize(std::stoi(m[1].str()), std::stoi(m[2].str()));
}

struct Rgb {
    unsigned char r, g, b;
    bool operator<(const Rgb& o) const { return std::tie(r, g, b) < std::tie(o.r, o.g, o.b); }
};

std::string hex(const Rgb& c) {
    char text[8];
    std::snprintf(text, sizeof text, "#%02X%02X%02X", c.r, c.g, c.b);
    return text;
}

double luminance(const Rgb& c) {
    auto channel = [](unsigned char v) {
        double s = v / 255.0;
        return s <= 0.03928 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(c.r) + 0.7152 * channel(c.g) + 0.0722 * channel(c.b);
}

// WCAG 2 contrast ratio, 1 to 21.
double contrast(const Rgb& a, const Rgb& b) {
    double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

struct Drawn {
    Rgb background{}, text{};
    double ratio = 0;
};

// The area's most common colour is its background; its text is drawn in the colour that stands
// out most from it (the core of the glyphs, past their smoothed edges).
Drawn drawnColours(const wxImage& shot, const wxRect& area) {
    std::map<Rgb, int> counts;
    for (int y = area.y; y < area.GetBottom(); ++y)
        for (int x = area.x; x < area.GetRight(); ++x)
            ++counts[Rgb{shot.GetRed(x, y), shot.GetGreen(x, y), shot.GetBlue(x, y)}];
    Drawn d;
    int most = 0;
    for (const auto& c : counts)
        if (c.second > most) most = c.second, d.background = c.first;
    for (const auto& c : counts) {
        double ratio = contrast(c.first, d.background);
        if (ratio > d.ratio) d.ratio = ratio, d.text = c.first;
    }
    return d;
}

// Where the control's text is drawn, in the window's picture. A check box's own box is drawn by the
// theme on its own background: only its label counts.
wxRect textArea(wxWindow* top, wxWindow* control) {
    wxRect area(top->ScreenToClient(control->GetScreenPosition()), control->GetSize());
    if (dynamic_cast<wxCheckBox*>(control)) {
        struct Allocation {
            int x, y, width, height;
        };
        typedef void* (*GetChild)(void*);
        typedef void (*GetAllocation)(void*, Allocation*);
        auto child = reinterpret_cast<GetChild>(dlsym(RTLD_DEFAULT, "gtk_bin_get_child"));
        auto allocation = reinterpret_cast<GetAllocation>(dlsym(RTLD_DEFAULT, "gtk_widget_get_allocation"));
        void* label = child && allocation ? child(control->GetHandle()) : nullptr;
        if (label) {
            Allocation box{}, text{};
            allocation(control->GetHandle(), &box);
            allocation(label, &text);
            area = wxRect(area.x + text.x - box.x, area.y + text.y - box.y, text.width, text.height);
        }
    }
    return area;
}

void texts(wxWindow* window, std::vector<wxWindow*>& found) {
    for (wxWindow* child : window->GetChildren()) {
        if (child->IsTopLevel() || !child->IsShownOnScreen()) continue;
        if ((dynamic_cast<wxStaticText*>(child) || dynamic_cast<wxCheckBox*>(child) ||
             dynamic_cast<wxHyperlinkCtrl*>(child)) &&
            !child->GetLabel().empty())
            found.push_back(child);
        texts(child, found);
    }
}

class WindowLookTest : public UiTest {
protected:
    // Shows the window alone, keeps its picture as `name` and checks every text drawn in it.
    void checkReadable(wxTopLevelWindow* window, const std::string& name) {
        SCOPED_TRACE(name);
        window->Show();
        screenshot(window, name);
        wxImage shot(std::string(TestPaths::screenshots) + "/" + name + ".png", wxBITMAP_TYPE_PNG);
        ASSERT_TRUE(shot.IsOk());
        std::vector<wxWindow*> found;
        texts(window, found);
        EXPECT_FALSE(found.empty());
        for (wxWindow* control : found) {
            wxRect area = textArea(window, control).Intersect(wxRect(shot.GetSize()));
            ASSERT_FALSE(area.IsEmpty()) << utf8(control->GetLabel());
            Drawn d = drawnColours(shot, area);
            EXPECT_GE(d.ratio, 4.5) << "\"" << utf8(control->GetLabel()) << "\" drawn " << hex(d.text) << " on "
                                    << hex(d.background);
        }
        window->Hide();
        pump(100);
    }
};

TEST_F(WindowLookTest, EveryWindowHasATitleAndTheAgentsIcon) {
    createWindows();
    auto* log = new LogDialog();
    auto* facebook = new FacbookAuthDialog(nullptr, wxID_ANY, "Facebook Authorization", wxDefaultPosition,
                                           wxDefaultSize, wxDEFAULT_DIALOG_STYLE);
    struct Case {
        wxTopLevelWindow* window;
        const char* title;
    } cases[] = {
        {mainFrame, "NerelioAgent"},
        {uploadDivesProgressDialog, "Upload Dives"},
        {aboutDialog, "About NerelioAgent"},
        {log, "NerelioAgent"},
        {facebook, "Facebook Authorization"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        c.window->Show();
        pump(200);
        EXPECT_NE(xprop(c.window, "_NET_WM_NAME").find(std::string("= \"") + c.title + "\""), std::string::npos)
            << xprop(c.window, "_NET_WM_NAME");
        EXPECT_NE(xprop(c.window, "WM_NAME").find(std::string("= \"") + c.title + "\""), std::string::npos);
        std::vector<std::string> sizes = iconSizes(c.window);
        for (const char* size : {"16x16", "32x32", "48x48"})
            EXPECT_NE(std::find(sizes.begin(), sizes.end(), size), sizes.end()) << size;
        c.window->Hide();
    }
    log->Destroy();
    facebook->Destroy();
}

TEST_F(WindowLookTest, MainWindowResizesWithItsContentCentred) {
    createWindows();
    for (bool signedIn : {false, true}) {
        SCOPED_TRACE(signedIn ? "upload panel" : "login panel");
        if (signedIn) signInThroughPanel();
        wxPanel* panel = signedIn ? mainFrame->uploadDivesPanel : mainFrame->loginPanel;
        ASSERT_TRUE(panel->IsShown());
        pump(200);
        wxSize fitted = mainFrame->GetSize();
        // Larger is allowed; smaller than what the panel needs is not.
        wxSize largest = sizeHint(mainFrame, "maximum");
        EXPECT_TRUE(largest == wxSize() || (largest.x > fitted.x && largest.y > fitted.y)) << largest.x << "x" << largest.y;
        EXPECT_EQ(sizeHint(mainFrame, "minimum"), fitted);

        mainFrame->SetSize(fitted.x + 300, fitted.y + 200);
        pump(300);
        ASSERT_EQ(mainFrame->GetSize(), wxSize(fitted.x + 300, fitted.y + 200));
        wxSize client = mainFrame->GetClientSize();
        wxRect r = panel->GetRect();
        EXPECT_NEAR(r.x + r.width / 2.0, client.x / 2.0, 1.0);
        EXPECT_NEAR(r.y + r.height / 2.0, client.y / 2.0, 1.0);
        screenshot(mainFrame, signedIn ? "main-upload-resized" : "main-login-resized");
    }
}

// Under the theme the test runs with; without one, also under Adwaita's dark variant, in a run of
// its own because GTK reads GTK_THEME once at start.
TEST_F(WindowLookTest, LabelsAreReadableUnderLightAndDarkThemes) {
    const char* theme = getenv("GTK_THEME");
    std::string prefix = theme ? std::regex_replace(std::string("theme-") + theme, std::regex("[^A-Za-z0-9-]"), "-")
                               : "theme-default";
    createWindows();
    checkReadable(mainFrame, prefix + "-main-login");
    signInThroughPanel();
    checkReadable(mainFrame, prefix + "-main-upload");
    uploadDivesProgressDialog->statusText->SetLabel("Status: reading the dive computer");
    checkReadable(uploadDivesProgressDialog, prefix + "-progress");
    checkReadable(aboutDialog, prefix + "-about");
    auto* log = new LogDialog();
    checkReadable(log, prefix + "-send-log");
    log->Destroy();
    if (theme) return;

    closeWindows();
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    self[n] = '\0';
    std::string command = std::string("GTK_THEME=Adwaita:dark '") + self +
                          "' --gtest_filter=WindowLookTest.LabelsAreReadableUnderLightAndDarkThemes 2>&1";
    FILE* child = popen(command.c_str(), "r");
    ASSERT_NE(child, nullptr);
    std::string output;
    char buffer[4096];
    while (size_t got = fread(buffer, 1, sizeof buffer, child)) output.append(buffer, got);
    int status = pclose(child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "under Adwaita:dark:\n" << output;
}

}  // namespace
