#include <sys/stat.h>
#include <unistd.h>
#include <wx/timer.h>

#include <cstdio>

#include "TestProcesses.h"
#include "TrayFixture.h"
#include "engine/Pelagor.h"
#include "ui/FacbookAuthDialog.h"
#include "ui/MainFrame.h"
#include "ui/PelagorApp.h"
#include "TestPaths.h"

namespace {

TEST(FacebookToken, TakenFromTheAddress) {
    struct Case {
        const char* address;
        const char* token;
    };
    const Case cases[] = {
        {"https://n.test/connect/login_success.html#access_token=ABC123&expires_in=5183999", "ABC123"},
        {"https://n.test/connect/login_success.html#access_token=ABC123", ""},
        {"https://n.test/connect/login_success.html#error=access_denied&error_reason=user_denied", ""},
        {"https://n.test/a?x=1&access_token=T1&access_token=T2&e=1", "T1"},
    };
    for (const auto& c : cases) EXPECT_EQ(FacbookAuthDialog::tokenIn(c.address), c.token) << c.address;
}

// The dialog against the stand-in's OAuth dialog, ended by a timer if it does not end itself.
class FacebookTest : public TrayTest {
protected:
    int runDialog(FacbookAuthDialog& dialog, int giveUpMs, const std::string& shot = "") {
        wxTimer timer;
        bool shotTaken = false;
        timer.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
            if (!shot.empty() && !shotTaken) {
                shotTaken = true;
                screenshot(dialog.GetScreenRect(), shot);
            }
            if (dialog.IsModal()) dialog.EndModal(wxID_CANCEL);
        });
        timer.StartOnce(giveUpMs);
        int result = dialog.ShowModal();
        timer.Stop();
        return result;
    }
};

TEST_F(FacebookTest, TokenFromTheRedirectEndsTheDialog) {
    FacbookAuthDialog dialog(nullptr);
    EXPECT_EQ(runDialog(dialog, 60000), wxID_OK);
    std::string token = dialog.Token();
    ASSERT_FALSE(token.empty());
    auto asked = recorded("/facebook/dialog/oauth");
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].query["client_id"], "123456789012345");
    EXPECT_EQ(asked[0].query["response_type"], "token");
    EXPECT_EQ(asked[0].query["redirect_uri"], base() + "connect/login_success.html");
    // The success page was loaded before the dialog ended.
    EXPECT_EQ(recorded("/connect/login_success.html").size(), 1u);
    EXPECT_FALSE(Pelagor::instance()->get_id_from_token(token).empty());
}

TEST_F(FacebookTest, RefusedApplicationLeavesNoToken) {
    // The stand-in refuses an unknown application; the page stays until the user closes it.
    setenv("NERELIO_FACEBOOK_APP_ID", "999999999999999", 1);
    FacbookAuthDialog dialog(nullptr);
    EXPECT_EQ(runDialog(dialog, 6000, "facebook-dialog-refused-app"), wxID_CANCEL);
    unsetenv("NERELIO_FACEBOOK_APP_ID");
    EXPECT_EQ(dialog.Token(), "");
    EXPECT_EQ(recorded("/facebook/dialog/oauth").size(), 1u);
}

// The sign-in as the main window runs it: the helper program, its window found on the display.
class FacebookSignInTest : public FacebookTest {
protected:
    void SetUp() override {
        FacebookTest::SetUp();
        setenv("NERELIO_WEB_SIGNIN", TestPaths::webSigninBin, 1);
    }
    void TearDown() override {
        unsetenv("NERELIO_WEB_SIGNIN");
        unsetenv("NERELIO_FACEBOOK_APP_ID");
        FacebookTest::TearDown();
    }
    void click(wxButton* button) {
        wxCommandEvent event(wxEVT_BUTTON, button->GetId());
        event.SetEventObject(button);
        button->ProcessWindowEvent(event);
    }
    // The helpers this test started that still run.
    int helpers() {
        std::string count = run("pgrep -c -P " + std::to_string(getpid()) + " -x nerelio-web-sig");
        return count.empty() ? 0 : std::stoi(count);
    }
    // The helper's window once it shows, the main window running meanwhile; empty when none.
    std::string signInWindow() {
        std::string window;
        pumpUntil(
            [&] {
                window = run("xdotool search --onlyvisible --name '^Facebook Authorization$' | head -1");
                return !window.empty();
            },
            60000);
        return window.substr(0, window.find('\n'));
    }
    // The support folder's script that asks a window to close as a window manager's close box does.
    static std::string closeWindow() {
        std::string support = TestPaths::sniWatcher;
        return support.substr(0, support.rfind('/')) + "/close_window.py";
    }
    bool ended() {
        return pumpUntil([&] { return !recorder.boxes.empty() || mainFrame->uploadDivesPanel->IsShown(); }, 90000);
    }
    // A stand-in for the helper: a shell script in the test's HOME.
    std::string script(const std::string& name, const std::string& body) {
        std::string path = std::string(getenv("HOME")) + "/" + name;
        FILE* f = fopen(path.c_str(), "w");
        fprintf(f, "#!/bin/sh\n%s\n", body.c_str());
        fclose(f);
        chmod(path.c_str(), 0755);
        return path;
    }
};

TEST_F(FacebookSignInTest, MainWindowSignsInThroughTheHelper) {
    click(mainFrame->FBconnectButton);
    std::string window = signInWindow();
    ASSERT_FALSE(window.empty());
    // The web view's 800 x 600 and its border, as the dialog has always been.
    std::string geometry = run("xdotool getwindowgeometry --shell " + window);
    EXPECT_NE(geometry.find("WIDTH=802"), std::string::npos) << geometry;
    EXPECT_NE(geometry.find("HEIGHT=602"), std::string::npos) << geometry;
    // A second press while the window is open starts no second helper.
    click(mainFrame->FBconnectButton);
    EXPECT_EQ(helpers(), 1);
    ASSERT_TRUE(ended());
    EXPECT_TRUE(recorder.boxes.empty()) << recorder.boxes[0].message;
    EXPECT_TRUE(Pelagor::instance()->restore_login());
    EXPECT_TRUE(mainFrame->uploadDivesPanel->IsShown());
    EXPECT_EQ(recorded("/facebook/dialog/oauth").size(), 1u);
    EXPECT_EQ(helpers(), 0);
}

TEST_F(FacebookSignInTest, ClosedWindowGivesTheBox) {
    // The refused application's page stays until the user closes the window.
    setenv("NERELIO_FACEBOOK_APP_ID", "999999999999999", 1);
    click(mainFrame->FBconnectButton);
    std::string window = signInWindow();
    ASSERT_FALSE(window.empty());
    pump(5000);
    screenshot(wxRect(0, 0, 1280, 1024), "facebook-signin-refused-app");
    EXPECT_EQ(run(closeWindow() + " " + window + " 2>&1"), "");
    ASSERT_TRUE(ended());
    ASSERT_EQ(recorder.boxes.size(), 1u);
    EXPECT_EQ(recorder.boxes[0].message, "Login have not been completed.");
    EXPECT_TRUE(recorded("/api/login_fb").empty());
    EXPECT_FALSE(Pelagor::instance()->restore_login());
    EXPECT_TRUE(mainFrame->loginPanel->IsShown());
}

TEST_F(FacebookSignInTest, HelperThatFailsIsTheDiversToKnowAndEmailStillSignsIn) {
    struct Case {
        const char* name;
        std::string helper;
        const char* says;
    } cases[] = {
        {"missing", "/nonexistent/nerelio-web-signin",
         "The Facebook sign-in window could not be opened: Failed to execute child process"},
        {"crashes", script("crashes", "kill -SEGV $$"), "The Facebook sign-in window ended unexpectedly (signal 11)."},
        {"fails", script("fails", "echo 'warning: noise' >&2; echo 'nerelio-web-signin: cannot open the display.' >&2; exit 1"),
         "The Facebook sign-in window could not be opened: nerelio-web-signin: cannot open the display."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        setenv("NERELIO_WEB_SIGNIN", c.helper.c_str(), 1);
        recorder.boxes.clear();
        click(mainFrame->FBconnectButton);
        ASSERT_TRUE(ended());
        ASSERT_EQ(recorder.boxes.size(), 1u);
        EXPECT_EQ(recorder.boxes[0].message.rfind(c.says, 0), 0u) << recorder.boxes[0].message;
        EXPECT_NE(recorder.boxes[0].message.find("Sign in with your e-mail address"), std::string::npos);
        EXPECT_TRUE(recorded("/api/login_fb").empty());
        // The window works on: the e-mail sign-in goes through.
        recorder.boxes.clear();
        mainFrame->emailTextCtrl->SetValue(kDemoEmail);
        mainFrame->passwordTextCtrl->SetValue(kDemoPassword);
        click(mainFrame->loginButton);
        EXPECT_TRUE(pumpUntil([&] { return mainFrame->uploadDivesPanel->IsShown(); }, 10000));
        EXPECT_TRUE(recorder.boxes.empty());
        Pelagor::instance()->logoff();
        mainFrame->InitLoginPanel();
    }
}

}  // namespace
