/*
 * Tests of resending uploads that were kept while the service could not be reached.
 * PendingResendTest signs in. Its offlineUpload points the client at a closed port, uploads,
 * points it back at the live service and labels the new history entry. UploadHistory::resend then
 * sends one chosen entry. PendingRoundTest reuses that setup with the service's database on disk,
 * so stopService and startService keep the account. It checks PendingRound::run, which goes
 * through every pending entry oldest first and finds nothing to do while another holder keeps the
 * ResendLock. State passes through profile keys such as isPending<n>, checkPendingUpload and
 * offlineRecord<n>, and the checks go by the requests the service recorded.
 */
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "ServiceFixture.h"
#include "core/InstallSettings.h"
#include "engine/OfflineRecords.h"
#include "engine/Pelagor.h"
#include "engine/PendingRound.h"
#include "engine/ResendLock.h"
#include "engine/UploadHistory.h"

namespace {

// Pending uploads made while the service was down, resent later from the history: each entry
// sends its own form, once.
class PendingResendTest : public ServiceTest {
protected:
    void SetUp() override {
        ServiceTest::SetUp();
        client.login_email(kDemoEmail, kDemoPassword);
        // Captured after sign-in, while the settings still point at the running service, so
        // offlineUpload can restore that address.
        live = api();
    }
    // An upload that finds the service down, then the done button filing it as pending.
    int offlineUpload(const std::string& xml) {
        // Only the API, ticket and graph addresses move to the closed port, so the upload cannot
        // connect and is kept.
        pointAtClosedPort();
        EXPECT_EQ(client.computerupload("SUUNTO EMU", xml, "log of " + xml), "");
        EXPECT_TRUE(client.is_offline());
        setenv("NERELIO_API_BASE", live.c_str(), 1);
        // Listed as it was kept; its label names it for the checks.
        const int entry = std::stoi(Pelagor::readProfile("maximumNumber"));
        Pelagor::writeProfile("currentDateTime" + std::to_string(entry), "date of " + xml);
        return entry;
    }
    std::vector<std::string> uploadedDocuments() {
        std::vector<std::string> docs;
        // The order is the order in which the service received the uploads. .at throws if a
        // recorded upload has no xmlFormSend part.
        for (const auto& r : recorded("/api/computerupload.json")) docs.push_back(r.values.at("xmlFormSend"));
        return docs;
    }

    StoredClient client;
    std::string live;
};

TEST_F(PendingResendTest, EachEntryResendsItsOwnFormOnce) {
    int first = offlineUpload("<first/>");
    int second = offlineUpload("<second/>");
    ASSERT_EQ(UploadHistory::pending().size(), 2u);

    // Newest first, as the menu lists them.
    EXPECT_EQ(UploadHistory::resend(second, 2), UploadHistory::Resend::Sent);
    EXPECT_EQ(uploadedDocuments(), (std::vector<std::string>{"<second/>"}));
    // The resent entry is no longer pending and takes the completion address of upload 1, the
    // first upload the service stored in this test. checkPendingUpload stays yes for the entry
    // still waiting.
    EXPECT_EQ(Pelagor::readProfile("isPending" + std::to_string(second)), "false");
    EXPECT_EQ(Pelagor::readProfile("completionURL" + std::to_string(second)), completionAddress(1));
    EXPECT_EQ(Pelagor::readProfile("checkPendingUpload"), "yes");
    // The resend leaves the entry's label untouched.
    EXPECT_EQ(Pelagor::readProfile("currentDateTime" + std::to_string(second)), "date of <second/>");

    auto left = UploadHistory::pending();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].number, first);
    EXPECT_EQ(UploadHistory::resend(first, 1), UploadHistory::Resend::Sent);
    EXPECT_EQ(uploadedDocuments(), (std::vector<std::string>{"<second/>", "<first/>"}));
    // With nothing pending left, the flag drops to no.
    EXPECT_EQ(Pelagor::readProfile("checkPendingUpload"), "no");
    EXPECT_TRUE(UploadHistory::pending().empty());
    EXPECT_EQ(UploadHistory::finished().size(), 2u);
    // Service upload 2 is the resend of the first entry. Its matching log part shows the log went
    // out with its own form.
    EXPECT_EQ(storedUpload(2)["logFormSend"], "log of <first/>");
}

TEST_F(PendingResendTest, ServiceStillDownChangesNothing) {
    int entry = offlineUpload("<dive/>");
    pointAtClosedPort();
    // With nothing reachable, the result is Offline, and the entry's pending flag and the menu
    // flag stay as they were.
    EXPECT_EQ(UploadHistory::resend(entry, 1), UploadHistory::Resend::Offline);
    EXPECT_EQ(Pelagor::readProfile("isPending" + std::to_string(entry)), "true");
    EXPECT_EQ(Pelagor::readProfile("checkPendingUpload"), "yes");
    EXPECT_EQ(UploadHistory::pending().size(), 1u);
}

TEST_F(PendingResendTest, RefusedResendRaisesAndStaysPending) {
    int entry = offlineUpload("<dive/>");
    // A 200 with success false counts as refused. Count 1 lets the retry below get the normal
    // reply.
    replyWith("/api/computerupload.json", 200, "{\"success\":false,\"message\":\"Dive log is full\"}", 1);
    try {
        UploadHistory::resend(entry, 1);
        FAIL() << "no exception";
    } catch (const NRException& e) {
        // The service's own message is raised to the caller.
        EXPECT_STREQ(e.what(), "Dive log is full");
    }
    EXPECT_EQ(Pelagor::readProfile("isPending" + std::to_string(entry)), "true");
    // A later resend goes through.
    EXPECT_EQ(UploadHistory::resend(entry, 1), UploadHistory::Resend::Sent);
    // Two requests in total: the refused one and the one that went through.
    EXPECT_EQ(uploadedDocuments().size(), 2u);
}

TEST_F(PendingResendTest, ProfileWithoutLinksResendsNewestRecordForItsSinglePendingEntry) {
    offlineUpload("<old/>");
    int entry = offlineUpload("<newest/>");
    // As an earlier installation wrote it: no link, one pending entry.
    Pelagor::writeProfile("offlineRecord" + std::to_string(entry), "");
    // Clearing the flag of entry 0, the <old/> one here, leaves a single pending entry, the one
    // case this test covers.
    Pelagor::writeProfile("isPending0", "false");
    ASSERT_EQ(UploadHistory::pending().size(), 1u);
    EXPECT_EQ(UploadHistory::resend(entry, 1), UploadHistory::Resend::Sent);
    EXPECT_EQ(uploadedDocuments(), (std::vector<std::string>{"<newest/>"}));
}

}  // namespace

namespace {

// The round the agent and `nerelio pending --resend` run by themselves: every pending upload,
// oldest first, once, under the lock the user's programs share.
class PendingRoundTest : public PendingResendTest {
protected:
    void SetUp() override {
        // Kept on disk, so the account and its session outlive a restart of the service.
        m_db = Pelagor::homeFolder() + "round-" + std::to_string(getpid()) + ".sqlite";
        // m_db has to be set before the base SetUp, whose startService passes it as --db. Left
        // empty, the service would run on an in-memory database that is lost when it stops.
        PendingResendTest::SetUp();
    }
    void TearDown() override {
        PendingResendTest::TearDown();
        // Removed only after the base TearDown has stopped the service that used it.
        std::remove(m_db.c_str());
    }
    // Reduces a report to its step outcomes so whole lists can be compared.
    static std::vector<PendingRound::Outcome> outcomes(const PendingRound::Report& report) {
        std::vector<PendingRound::Outcome> all;
        for (const auto& step : report.steps) all.push_back(step.outcome);
        return all;
    }
    std::vector<std::string> keysSent() {
        std::vector<std::string> keys;
        for (const auto& r : recorded("/api/computerupload.json")) {
            auto key = r.headers.find("idempotency-key");
            // An empty string stands in for a missing header, keeping one entry per recorded
            // upload.
            keys.push_back(key == r.headers.end() ? std::string() : key->second);
        }
        return keys;
    }
};

TEST_F(PendingRoundTest, ServiceBackSendsEveryPendingUploadOldestFirstOnce) {
    using O = PendingRound::Outcome;
    const int first = offlineUpload("<first/>");
    const int second = offlineUpload("<second/>");
    // With the service stopped, the round ends at the first entry it cannot reach. That gives one
    // Offline step, and both entries stay pending.
    stopService();
    PendingRound::Report down = PendingRound::run();
    EXPECT_EQ(down.end, PendingRound::End::Offline);
    EXPECT_EQ(outcomes(down), (std::vector<O>{O::Offline}));
    EXPECT_EQ(UploadHistory::allPending().size(), 2u);

    // The service restarts on the same port with the same database file, so the signed-in session
    // still works for the sends below.
    startService();
    PendingRound::Report back = PendingRound::run();
    EXPECT_EQ(back.end, PendingRound::End::Done);
    EXPECT_EQ(outcomes(back), (std::vector<O>{O::Sent, O::Sent}));
    ASSERT_EQ(back.sent().size(), 2u);
    EXPECT_EQ(back.sent()[0].number, first);
    EXPECT_EQ(back.sent()[1].number, second);
    EXPECT_EQ(uploadedDocuments(), (std::vector<std::string>{"<first/>", "<second/>"}));
    // Each with the key it was kept with: a retry the service already took is not stored twice.
    const std::vector<std::string> keys = keysSent();
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_FALSE(keys[0].empty());
    EXPECT_NE(keys[0], keys[1]);
    // The first key sent equals the one stored with that entry's offline record.
    EXPECT_EQ(keys[0], OfflineRecords::load(UploadHistory::offlineRecordOf(first))["idempotency_key"]);
    EXPECT_TRUE(UploadHistory::pending().empty());
    EXPECT_EQ(UploadHistory::finished().size(), 2u);
    EXPECT_EQ(Pelagor::readProfile("checkPendingUpload"), "no");

    // Nothing is left: the next round sends nothing.
    EXPECT_TRUE(PendingRound::run().empty());
    // Still two uploads on the service: the last round sent nothing.
    EXPECT_EQ(uploadedDocuments().size(), 2u);
}

TEST_F(PendingRoundTest, RefusedSessionStopsTheRoundKeepingEveryRecord) {
    offlineUpload("<first/>");
    offlineUpload("<second/>");
    replyWith("/api/computerupload.json", 401, "{\"success\":false,\"message\":\"Your session has expired\"}");
    PendingRound::Report report = PendingRound::run();
    // A 401 on the first resend ends the whole round with SessionRefused and the service's
    // message.
    EXPECT_EQ(report.end, PendingRound::End::SessionRefused);
    EXPECT_EQ(report.message, "Your session has expired");
    EXPECT_EQ(outcomes(report), (std::vector<PendingRound::Outcome>{PendingRound::Outcome::SessionRefused}));
    // The second was never tried, and both stay with their dives.
    EXPECT_EQ(recorded("/api/computerupload.json").size(), 1u);
    const auto left = UploadHistory::allPending();
    ASSERT_EQ(left.size(), 2u);
    // Each kept record still holds its form, so the refusal dropped nothing.
    for (const auto& entry : left)
        EXPECT_FALSE(OfflineRecords::load(UploadHistory::offlineRecordOf(entry.number))["xmlFormSend"].empty());
}

TEST_F(PendingRoundTest, RefusedUploadStaysAndTheRoundGoesOn) {
    using O = PendingRound::Outcome;
    const int first = offlineUpload("<first/>");
    offlineUpload("<second/>");
    // Only the first resend is refused. The round records Refused with the message, moves on,
    // sends the second and ends Done.
    replyWith("/api/computerupload.json", 200, "{\"success\":false,\"message\":\"Dive log is full\"}", 1);
    PendingRound::Report report = PendingRound::run();
    EXPECT_EQ(report.end, PendingRound::End::Done);
    EXPECT_EQ(outcomes(report), (std::vector<O>{O::Refused, O::Sent}));
    EXPECT_EQ(report.steps[0].message, "Dive log is full");
    const auto left = UploadHistory::allPending();
    // Only the refused entry stays pending.
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].number, first);
    // Still listed in the menu, the other one having gone.
    EXPECT_EQ(Pelagor::readProfile("checkPendingUpload"), "yes");
}

TEST_F(PendingRoundTest, TwoResendersAtOnceSendEachRecordOnce) {
    const std::vector<std::string> docs{"<a/>", "<b/>", "<c/>", "<d/>"};
    for (const auto& doc : docs) offlineUpload(doc);
    PendingRound::Report reports[2];
    // Two rounds run at once, one on another thread. The service still sees each document once and
    // in order, and the two reports' sends add up to four.
    std::thread other([&] { reports[1] = PendingRound::run(); });
    reports[0] = PendingRound::run();
    other.join();
    EXPECT_EQ(uploadedDocuments(), docs);
    EXPECT_EQ(reports[0].sent().size() + reports[1].sent().size(), docs.size());
    EXPECT_TRUE(UploadHistory::allPending().empty());
    EXPECT_EQ(UploadHistory::finished().size(), docs.size());
}

TEST_F(PendingRoundTest, ResenderWaitingTooLongForAnotherEndsTheRoundChangingNothing) {
    offlineUpload("<dive/>");
    // Another program holds the lock for good.
    ResendLock other(Pelagor::profile().path(), std::chrono::milliseconds(0));
    ASSERT_TRUE(other.held());
    const auto wait = SettingsProfile::lockWait();
    // The lock wait is cut to 100 ms so the round gives up quickly. The old value is put back
    // before any check runs.
    SettingsProfile::setLockWait(std::chrono::milliseconds(100));
    PendingRound::Report report = PendingRound::run();
    SettingsProfile::setLockWait(wait);
    // Busy: nothing was sent and the entry is still pending.
    EXPECT_EQ(report.end, PendingRound::End::Busy);
    EXPECT_TRUE(recorded("/api/computerupload.json").empty());
    EXPECT_EQ(UploadHistory::allPending().size(), 1u);
}

}  // namespace
