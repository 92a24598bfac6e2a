#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "FakeNotifications.h"
#include "TrayFixture.h"
#include "core/Logger.h"
#include "engine/Pelagor.h"
#include "engine/ResendJob.h"
#include "engine/UploadHistory.h"
#include "ui/MainFrame.h"
#include "ui/PelagorApp.h"
#include "ui/PendingResender.h"

namespace {

using T = PelagorTaskBarIcon;

// The agent sends its pending uploads by itself: a shortened back-off, the stand-in service
// stopped and started again, the outcome read from a fake notification daemon on the test's bus.
class AutoResendTest : public TrayTest {
protected:
    void SetUp() override {
        // On disk, so the account and its session outlive a restart of the service.
        m_db = Pelagor::homeFolder() + "resend-" + std::to_string(getpid()) + ".sqlite";
        setenv("NERELIO_RESEND_RETRY_FIRST_MS", "300", 1);
        setenv("NERELIO_RESEND_RETRY_LAST_MS", "600", 1);
        TrayTest::SetUp();
    }
    void TearDown() override {
        delete resender;
        pumpUntil([] { return !T::resendJob().running(); }, 30000);
        TrayTest::TearDown();
        std::remove(m_db.c_str());
        unsetenv("NERELIO_RESEND_RETRY_FIRST_MS");
        unsetenv("NERELIO_RESEND_RETRY_LAST_MS");
    }
    // The notifications shown, once `count` have come.
    std::vector<FakeNotifications::Shown> shownOnce(size_t count) {
        pumpUntil([&] { return daemon.shown().size() >= count; }, 20000);
        return daemon.shown();
    }
    std::vector<std::string> pendingLabels() {
        for (const MenuEntry& e : tray->open())
            if (e.id == T::PU_PENDING_UPLOADS) {
                std::vector<std::string> labels;
                for (const MenuEntry& s : e.sub) labels.push_back(s.label);
                return labels;
            }
        return {};
    }

    FakeNotifications daemon;
    PendingResender* resender = nullptr;
};

TEST_F(AutoResendTest, ServiceBackSendsThePendingUploadWithoutAClickAndSaysSo) {
    const int entry = offlineUpload("<dive/>");
    stopService();
    resender = new PendingResender();
    resender->start();
    // Tried while the service is down (the log says when it tries again), nothing changes.
    ASSERT_TRUE(pumpUntil([] { return Logger::toString().find("still unreachable") != std::string::npos; }, 20000));
    EXPECT_EQ(pendingLabels(), (std::vector<std::string>{"date of <dive/>"}));
    EXPECT_TRUE(daemon.shown().empty());

    startService();
    ASSERT_TRUE(pumpUntil([&] { return Pelagor::readProfile("isPending" + std::to_string(entry)) == "false"; }, 20000))
        << "not sent by itself";
    const auto shown = shownOnce(1);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].summary, "Pending uploads sent");
    EXPECT_EQ(shown[0].body,
              "Your pending upload (date of <dive/>) was sent to Nerelio. Choose it under \"Last uploads\" to "
              "complete the import.");
    EXPECT_EQ(shown[0].actions, (std::vector<std::string>{"finalize", "Finalize on Nerelio"}));
    // The menu's lists follow: gone from "Pending uploads", there under "Last uploads".
    EXPECT_TRUE(pendingLabels().empty());
    EXPECT_EQ(UploadHistory::finished().size(), 1u);

    daemon.click(shown[0].id, "finalize");
    EXPECT_TRUE(openedBecomes(completionAddress(1) + "\n"));
    // Later rounds find nothing more to send: once.
    pump(1500);
    EXPECT_EQ(uploadedDocuments(), (std::vector<std::string>{"<dive/>"}));
    EXPECT_EQ(daemon.shown().size(), 1u);
}

TEST_F(AutoResendTest, RefusedSessionAsksToSignInAndKeepsTheUploads) {
    offlineUpload("<first/>");
    offlineUpload("<second/>");
    replyWith("/api/computerupload.json", 401, "{\"success\":false,\"message\":\"Your session has expired\"}");
    mainFrame->Hide();
    resender = new PendingResender();
    resender->start();
    const auto shown = shownOnce(1);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].summary, "Sign in to send your pending uploads");
    EXPECT_EQ(shown[0].body,
              "Your session has expired\nYour pending uploads are kept and sent once you have signed in again.");
    // One refusal is enough: the second upload is not tried, and neither is any later round
    // before the diver signs in again.
    pump(1500);
    EXPECT_EQ(recorded("/api/computerupload.json").size(), 1u);
    EXPECT_EQ(daemon.shown().size(), 1u);
    EXPECT_EQ(pendingLabels(), (std::vector<std::string>{"date of <second/>", "date of <first/>"}));
    // No window popped up by itself; the click opens the sign-in.
    EXPECT_FALSE(mainFrame->IsShown());
    daemon.click(shown[0].id, "default");
    ASSERT_TRUE(pumpUntil([] { return mainFrame->IsShown(); }, 5000));
    EXPECT_TRUE(mainFrame->loginPanel->IsShown());
    screenshot(mainFrame, "pending-resend-sign-in");
}

}  // namespace
