// SIGTERM ends the agent in the states where its window thread is busy elsewhere: an upload being
// sent, the offline outcome, nested modal boxes. Each case runs the agent's main loop in a death
// test's child (a fresh process with its own windows and stand-in service) and sends the signal
// there; the parent then reads what the child left in the shared profile.
#include <signal.h>
#include <unistd.h>
#include <wx/msgdlg.h>
#include <wx/timer.h>


#include "UiTest.h"
#include "engine/KnownDives.h"
#include "engine/Pelagor.h"
#include "engine/UploadHistory.h"
#include "ui/MainFrame.h"
#include "ui/PelagorApp.h"
#include "ui/UploadDivesProgressDialog.h"

namespace {

void click(wxButton* button) {
    wxCommandEvent event(wxEVT_BUTTON, button->GetId());
    event.SetEventObject(button);
    button->ProcessWindowEvent(event);
}

void terminateSelf() { kill(getpid(), SIGTERM); }

}  // namespace

class SignalShutdownTest : public UiTest {
protected:
    void SetUp() override {
        UiTest::SetUp();
        // A fresh process for the child: the toolkit's threads do not survive a bare fork.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        shareServiceWithDeathTestChild();
    }

    // In the child: the windows, signed in, the emulated Suunto chosen.
    void readyToUpload() {
        Pelagor::writeProfile("dive_computer_make", "Suunto");
        Pelagor::writeProfile("dive_computer_model", "Emulator");
        // An earlier upload's newest dive would leave nothing new to send.
        KnownDives::forget("SUUNTO EMU");
        createWindows();
        signInThroughPanel();
        if (!mainFrame->uploadDivesPanel->IsShown()) _exit(97);
        mainFrame->selectPortManualCheckBox->SetValue(true);
    }

    // The pending entry that resends offline record 0 (filed by the engine when it keeps the record).
    bool recordZeroListed() {
        for (const UploadHistory::Entry& e : UploadHistory::pending())
            if (UploadHistory::offlineRecordOf(e.number) == 0) return true;
        return false;
    }
};

TEST_F(SignalShutdownTest, WhileSendingToASilentServiceTheUploadIsKept) {
    EXPECT_EXIT(
        {
            readyToUpload();
            setenv("NERELIO_HTTP_STALL_TIMEOUT", "600", 1);
            fault("/api/computerupload.json", "stall", {{"seconds", "600"}});
            click(mainFrame->uploadDivesButton);
            // The whole form has reached the service, which keeps silent.
            if (!pumpUntil([this] { return recorded("/api/computerupload.json").size() == 1; }, 30000)) _exit(96);
            if (Pelagor::instance()->uploadDivesStep() != Pelagor::UploadStep::Sending) _exit(95);
            runMainLoopUntilSignalled(terminateSelf);
        },
        ::testing::ExitedWithCode(0), "left the main loop");
    // The form the service never answered is kept as an offline record ...
    EXPECT_EQ(Pelagor::readProfile("maximumNumberOffline"), "0");
    // ... and listed under "Pending uploads" for the next start (filed by the engine with the record).
    EXPECT_TRUE(recordZeroListed());
}

TEST_F(SignalShutdownTest, AtTheOfflineOutcomeTheUploadIsKept) {
    EXPECT_EXIT(
        {
            readyToUpload();
            pointAtClosedPort();
            click(mainFrame->uploadDivesButton);
            if (!pumpUntil([] { return uploadDivesProgressDialog->doneButton->IsShown(); }, 60000)) _exit(96);
            if (utf8(uploadDivesProgressDialog->statusText->GetLabel()) != UploadDivesProgressDialog::offlineText)
                _exit(95);
            runMainLoopUntilSignalled(terminateSelf);
        },
        ::testing::ExitedWithCode(0), "left the main loop");
    EXPECT_EQ(Pelagor::readProfile("maximumNumberOffline"), "0");
    // The diver never pressed "Finalize on Pending uploads": the entry is there all the same.
    EXPECT_TRUE(recordZeroListed());
}

TEST_F(SignalShutdownTest, NestedModalBoxesAreClosed) {
    EXPECT_EXIT(
        {
            recorder.Unregister();  // real boxes, each with its own loop
            createWindows();
            runMainLoopUntilSignalled([] {
                // The inner box opens from the outer's loop, and the signal comes from the inner's.
                wxTimer* inner = new wxTimer();
                inner->Bind(wxEVT_TIMER, [](wxTimerEvent&) {
                    wxTimer* signal = new wxTimer();
                    signal->Bind(wxEVT_TIMER, [](wxTimerEvent&) { terminateSelf(); });
                    signal->StartOnce(300);
                    wxMessageBox("inner box", "Inner");
                    // Closed by the signal: what the code opens next never shows.
                    wxMessageBox("after the inner box", "After");
                });
                inner->StartOnce(300);
                wxMessageDialog outer(nullptr, "outer box", "Outer", wxOK | wxCANCEL);
                outer.ShowModal();
            });
        },
        ::testing::ExitedWithCode(0), "left the main loop");
}
