#include "ServiceFixture.h"
#include "core/InstallSettings.h"
#include "engine/Pelagor.h"
#include "engine/UploadHistory.h"

namespace {

// Pending uploads made while the service was down, resent later from the history: each entry
// sends its own form, once.
class PendingResendTest : public ServiceTest {
protected:
    void SetUp() override {
        ServiceTest::SetUp();
        client.login_email(kDemoEmail, kDemoPassword);
        live = api();
    }
    // An upload that finds the service down, then the done button filing it as pending.
    int offlineUpload(const std::string& xml) {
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
    EXPECT_EQ(Pelagor::readProfile("isPending" + std::to_string(second)), "false");
    EXPECT_EQ(Pelagor::readProfile("completionURL" + std::to_string(second)), completionAddress(1));
    EXPECT_EQ(Pelagor::readProfile("checkPendingUpload"), "yes");
    EXPECT_EQ(Pelagor::readProfile("currentDateTime" + std::to_string(second)), "date of <second/>");

    auto left = UploadHistory::pending();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].number, first);
    EXPECT_EQ(UploadHistory::resend(first, 1), UploadHistory::Resend::Sent);
    EXPECT_EQ(uploadedDocuments(), (std::vector<std::string>{"<second/>", "<first/>"}));
    EXPECT_EQ(Pelagor::readProfile("checkPendingUpload"), "no");
    EXPECT_TRUE(UploadHistory::pending().empty());
    EXPECT_EQ(UploadHistory::finished().size(), 2u);
    EXPECT_EQ(storedUpload(2)["logFormSend"], "log of <first/>");
}

TEST_F(PendingResendTest, ServiceStillDownChangesNothing) {
    int entry = offlineUpload("<dive/>");
    pointAtClosedPort();
    EXPECT_EQ(UploadHistory::resend(entry, 1), UploadHistory::Resend::Offline);
    EXPECT_EQ(Pelagor::readProfile("isPending" + std::to_string(entry)), "true");
    EXPECT_EQ(Pelagor::readProfile("checkPendingUpload"), "yes");
    EXPECT_EQ(UploadHistory::pending().size(), 1u);
}

TEST_F(PendingResendTest, RefusedResendRaisesAndStaysPending) {
    int entry = offlineUpload("<dive/>");
    replyWith("/api/computerupload.json", 200, "{\"success\":false,\"message\":\"Dive log is full\"}", 1);
    try {
        UploadHistory::resend(entry, 1);
        FAIL() << "no exception";
    } catch (const NRException& e) {
        EXPECT_STREQ(e.what(), "Dive log is full");
    }
    EXPECT_EQ(Pelagor::readProfile("isPending" + std::to_string(entry)), "true");
    // A later resend goes through.
    EXPECT_EQ(UploadHistory::resend(entry, 1), UploadHistory::Resend::Sent);
    EXPECT_EQ(uploadedDocuments().size(), 2u);
}

TEST_F(PendingResendTest, ProfileWithoutLinksResendsNewestRecordForItsSinglePendingEntry) {
    offlineUpload("<old/>");
    int entry = offlineUpload("<newest/>");
    // As an earlier installation wrote it: no link, one pending entry.
    Pelagor::writeProfile("offlineRecord" + std::to_string(entry), "");
    Pelagor::writeProfile("isPending0", "false");
    ASSERT_EQ(UploadHistory::pending().size(), 1u);
    EXPECT_EQ(UploadHistory::resend(entry, 1), UploadHistory::Resend::Sent);
    EXPECT_EQ(uploadedDocuments(), (std::vector<std::string>{"<newest/>"}));
}

}  // namespace
