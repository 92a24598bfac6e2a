#include <wx/timer.h>

#include "TrayFixture.h"
#include "engine/Pelagor.h"
#include "ui/FacbookAuthDialog.h"
#include "ui/MainFrame.h"
#include "ui/PelagorApp.h"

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

TEST_F(FacebookTest, MainWindowSignsInThroughFacebook) {
    wxCommandEvent click(wxEVT_BUTTON, mainFrame->FBconnectButton->GetId());
    mainFrame->FBconnectButton->ProcessWindowEvent(click);
    EXPECT_TRUE(recorder.boxes.empty());
    EXPECT_TRUE(Pelagor::instance()->restore_login());
    EXPECT_TRUE(mainFrame->uploadDivesPanel->IsShown());
}

TEST_F(FacebookTest, ClosedDialogGivesTheBox) {
    setenv("NERELIO_FACEBOOK_APP_ID", "999999999999999", 1);
    // The user closes the window: the dialog the main window opened ends with cancel.
    wxTimer timer;
    timer.Bind(wxEVT_TIMER, [](wxTimerEvent&) {
        for (wxWindow* w : wxTopLevelWindows)
            if (auto* d = dynamic_cast<FacbookAuthDialog*>(w)) d->Close();
    });
    timer.StartOnce(5000);
    wxCommandEvent click(wxEVT_BUTTON, mainFrame->FBconnectButton->GetId());
    mainFrame->FBconnectButton->ProcessWindowEvent(click);
    unsetenv("NERELIO_FACEBOOK_APP_ID");
    ASSERT_EQ(recorder.boxes.size(), 1u);
    EXPECT_EQ(recorder.boxes[0].message, "Login have not been completed.");
    EXPECT_FALSE(Pelagor::instance()->restore_login());
}

}  // namespace
