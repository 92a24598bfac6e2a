/*
 * Drives the main window's login panel against the service the fixture runs, then checks which
 * panel shows, which boxes the recorder caught and what the profile remembers. Sign-in is driven
 * three ways: by a synthesized button event, by a synthesized Enter in the password field, and by
 * real pointer and key input from wxUIActionSimulator. Other cases cover a saved session at start,
 * a web sign-in that returns no token, the scaling of the user picture, and which addresses reach
 * the fake browser.
 */
#include <wx/image.h>
#include <wx/filefn.h>
#include <wx/filename.h>
#include <wx/mstream.h>
#include <wx/uiaction.h>

#include "UiTest.h"
#include "engine/Pelagor.h"
#include "ui/MainFrame.h"
#include "ui/PelagorApp.h"

namespace {

// Sends the same wxEVT_TEXT_ENTER the control raises on Enter straight to the password field's
// handlers, so neither focus nor a window manager is needed.
void pressEnterInPassword() {
    wxCommandEvent enter(wxEVT_TEXT_ENTER, mainFrame->passwordTextCtrl->GetId());
    enter.SetEventObject(mainFrame->passwordTextCtrl);
    mainFrame->passwordTextCtrl->ProcessWindowEvent(enter);
}

// Builds an in-memory PNG of the given size in one colour for showUserPicture. The vector is sized
// from the stream first so that CopyTo fills it whole.
std::vector<unsigned char> png(int width, int height) {
    wxImage image(width, height);
    image.SetRGB(wxRect(0, 0, width, height), 30, 110, 180);
    wxMemoryOutputStream out;
    image.SaveFile(out, wxBITMAP_TYPE_PNG);
    std::vector<unsigned char> bytes(out.GetSize());
    out.CopyTo(bytes.data(), bytes.size());
    return bytes;
}

}  // namespace

class LoginPanelTest : public UiTest {};

TEST_F(LoginPanelTest, StartsOnTheLoginPanelWithTheRememberedAddress) {
    Pelagor::writeProfile("login_email", "reef@example.com");
    createWindows();
    EXPECT_TRUE(mainFrame->IsShown());
    EXPECT_EQ(currentDialog, mainFrame);
    EXPECT_TRUE(mainFrame->loginPanel->IsShown());
    EXPECT_FALSE(mainFrame->uploadDivesPanel->IsShown());
    EXPECT_EQ(utf8(mainFrame->emailTextCtrl->GetValue()), "reef@example.com");
    EXPECT_EQ(utf8(mainFrame->passwordTextCtrl->GetValue()), "");
    EXPECT_GE(mainFrame->GetSize().GetWidth(), 500);
    EXPECT_GE(mainFrame->GetSize().GetHeight(), 450);
    screenshot(mainFrame, "main-window-login");
}

// Enter in the password field signs in exactly as the button does.
TEST_F(LoginPanelTest, SignInByEmail) {
    struct Case {
        const char* name;
        const char* password;
        bool serviceDown;
        bool byEnter;
        bool signedIn;
        const char* box;  // "caption|message", empty when none
    } cases[] = {
        {"accepted", kDemoPassword, false, false, true, ""},
        {"accepted by Enter", kDemoPassword, false, true, true, ""},
        // The service's own answers, shown as they are.
        {"refused", "wrong", false, false, false, "NerelioAgent|Invalid email or password"},
        {"service down", kDemoPassword, true, false, false,
         "NerelioAgent|Nerelio could not be reached. Check your internet connection and try again."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pelagor::instance()->logoff();
        Pelagor::writeProfile("login_email", "old@example.com");
        if (c.serviceDown) pointAtClosedPort();
        recorder.boxes.clear();
        createWindows();
        mainFrame->emailTextCtrl->SetValue(kDemoEmail);
        mainFrame->passwordTextCtrl->SetValue(c.password);
        if (c.byEnter) {
            pressEnterInPassword();
        } else {
            wxCommandEvent click(wxEVT_BUTTON, mainFrame->loginButton->GetId());
            click.SetEventObject(mainFrame->loginButton);
            mainFrame->loginButton->ProcessWindowEvent(click);
        }
        pump(100);
        EXPECT_EQ(mainFrame->uploadDivesPanel->IsShown(), c.signedIn);
        EXPECT_EQ(mainFrame->loginPanel->IsShown(), !c.signedIn);
        EXPECT_EQ(Pelagor::readProfile("login_email"), c.signedIn ? kDemoEmail : "old@example.com");
        if (c.signedIn) {
            EXPECT_TRUE(recorder.boxes.empty());
            EXPECT_EQ(utf8(mainFrame->userNameText->GetLabel()), "Logged in as: Demo Diver");
            EXPECT_TRUE(hasLogLine("Success login"));
        } else {
            ASSERT_EQ(recorder.boxes.size(), 1u);
            EXPECT_EQ(recorder.boxes[0].caption, "NerelioAgent");
            EXPECT_EQ(recorder.boxes[0].caption + "|" + recorder.boxes[0].message, c.box);
            // A failed sign-in leaves the typed password in its field.
            EXPECT_EQ(utf8(mainFrame->passwordTextCtrl->GetValue()), c.password);
        }
        // Rebuilds the whole fixture: TearDown closes the windows and unregisters the recorder,
        // and SetUp registers it again, so the next case creates its windows from a fresh state.
        TearDown();
        SetUp();
    }
}

// The real input path: the pointer clicks into the fields, the keyboard types, Enter signs in.
TEST_F(LoginPanelTest, TypingTheAccountAndPressingEnterSignsIn) {
    createWindows();
    wxUIActionSimulator sim;
    auto clickInto = [&](wxWindow* field) {
        // Moves the pointer 10 pixels in from the field's left edge and halfway down, then clicks,
        // so the field takes focus as it would from a diver's click.
        sim.MouseMove(field->GetScreenRect().GetPosition() + wxPoint(10, field->GetSize().GetHeight() / 2));
        pump(100);
        sim.MouseClick();
        pump(200);
    };
    clickInto(mainFrame->emailTextCtrl);
    sim.Text(kDemoEmail);
    pump(200);
    clickInto(mainFrame->passwordTextCtrl);
    sim.Text(kDemoPassword);
    pump(200);
    ASSERT_EQ(utf8(mainFrame->emailTextCtrl->GetValue()), kDemoEmail);
    // Return goes to the password field, which has focus from the last click. The sign-in then
    // talks to the service, hence the wait of up to 15 seconds.
    sim.Char(WXK_RETURN);
    EXPECT_TRUE(pumpUntil([] { return mainFrame->uploadDivesPanel->IsShown(); }, 15000));
    EXPECT_EQ(Pelagor::readProfile("login_email"), kDemoEmail);
    EXPECT_TRUE(recorder.boxes.empty());
}

TEST_F(LoginPanelTest, SavedSessionOpensTheUploadPanelAtStart) {
    // Signs in through the engine before any window exists, so createWindows finds the saved
    // session and opens the upload panel straight away.
    ASSERT_TRUE(Pelagor::instance()->login_email(kDemoEmail, kDemoPassword));
    createWindows();
    EXPECT_TRUE(mainFrame->uploadDivesPanel->IsShown());
    EXPECT_FALSE(mainFrame->loginPanel->IsShown());
    EXPECT_TRUE(hasLogLine("User already logged in"));
    EXPECT_EQ(utf8(mainFrame->userNameText->GetLabel()), "Logged in as: Demo Diver");
    EXPECT_TRUE(recorder.boxes.empty());
    screenshot(mainFrame, "main-window-upload");
}

TEST_F(LoginPanelTest, FacebookWithoutATokenIsNotCompleted) {
    createWindows();
    // A sign-in window closed without a token: the helper ends with an empty answer.
    setenv("NERELIO_WEB_SIGNIN", "/bin/true", 1);
    wxCommandEvent click(wxEVT_BUTTON, mainFrame->FBconnectButton->GetId());
    click.SetEventObject(mainFrame->FBconnectButton);
    mainFrame->FBconnectButton->ProcessWindowEvent(click);
    pumpUntil([&] { return !recorder.boxes.empty(); }, 10000);
    // Unset before the assertions, because a failing ASSERT returns from the test and would leave
    // the variable set for later tests.
    unsetenv("NERELIO_WEB_SIGNIN");
    ASSERT_EQ(recorder.boxes.size(), 1u);
    EXPECT_EQ(recorder.boxes[0].caption, "Pelagor");
    EXPECT_EQ(recorder.boxes[0].message, "Login have not been completed.");
    // No request reached /api/login_fb.
    EXPECT_TRUE(recorded("/api/login_fb").empty());
    EXPECT_TRUE(mainFrame->loginPanel->IsShown());
}

TEST_F(LoginPanelTest, PictureIsScaledIntoItsBoxKeepingItsShape) {
    createWindows();
    // A short name keeps the account column at the picture's own width.
    mainFrame->userNameText->SetLabel("");
    mainFrame->uploadDivesPanel->Show();
    mainFrame->Layout();
    // The box is 100 by 100, and each picture is scaled by one factor to fit it: 300x150 by 1/3 to
    // 100x50, 100x400 by 1/4 to 25x100, and 50x50 up by 2 to 100x100.
    ASSERT_EQ(mainFrame->userPictureBitmap->GetSize(), wxSize(100, 100));
    struct Case {
        int width, height;
        wxSize shown;
    } cases[] = {{50, 50, {100, 100}}, {300, 150, {100, 50}}, {100, 400, {25, 100}}, {100, 100, {100, 100}}};
    for (const Case& c : cases) {
        ASSERT_TRUE(mainFrame->showUserPicture(png(c.width, c.height))) << c.width << "x" << c.height;
        EXPECT_EQ(mainFrame->userPictureBitmap->GetBitmap().GetSize(), c.shown) << c.width << "x" << c.height;
    }
    std::vector<unsigned char> junk = {'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'm', 'a', 'g', 'e'};
    // Bytes that are no image are refused, and the bitmap keeps the 100x100 size of the last
    // picture shown.
    EXPECT_FALSE(mainFrame->showUserPicture(junk));
    EXPECT_EQ(mainFrame->userPictureBitmap->GetBitmap().GetSize(), wxSize(100, 100));
    // The temporary copy of the picture does not stay behind.
    wxString left = wxFindFirstFile(wxFileName::GetTempDir() + "/NerelioAgent*");
    EXPECT_TRUE(left.empty()) << left;
}

TEST_F(LoginPanelTest, OnlyWebAddressesReachTheBrowser) {
    struct Case {
        const char* address;
        bool opened;
    } cases[] = {
        {"https://www.nerelio.com/uploads/1/complete", true},
        {"HTTP://example.com/x", true},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"/uploads/1/complete", false},
        {"https:///nohost", false},
        {"", false},
    };
    // Only the return value is checked here: true for the http and https addresses that have a
    // host, in any letter case, and false for the rest.
    for (const Case& c : cases) EXPECT_EQ(openWebAddress(c.address), c.opened) << c.address;
    // The browser runs in the background: the two launches may land in either order.
    auto both = [this] {
        std::string text = opened();
        return text.find("https://www.nerelio.com/uploads/1/complete\n") != std::string::npos &&
               text.find("HTTP://example.com/x\n") != std::string::npos;
    };
    EXPECT_TRUE(pumpUntil(both, 10000)) << opened();
    // The file holds exactly the two accepted addresses and nothing more, so none of the refused
    // ones reached the browser.
    EXPECT_EQ(opened().size(), std::string("https://www.nerelio.com/uploads/1/complete\nHTTP://example.com/x\n").size());
}
