/*
 * Checks resending of a pending upload whose form is kept in the spool folder by OfflineRecords.
 * SetUp signs in and builds a form with the saved session token and a log of at least 1500 KiB. It
 * keeps that form as an offline record and takes the newest history number as the entry linked to
 * it. One test resends first while the service cannot be reached and then while it can, and checks
 * that the form arrives whole and that the entry and the spool are cleared. The other deletes the
 * spool and expects the resend to fail and leave the entry pending.
 */
#include <filesystem>

#include "ServiceFixture.h"
#include "core/InstallSettings.h"
#include "engine/OfflineRecords.h"
#include "engine/Pelagor.h"
#include "engine/UploadHistory.h"

namespace fs = std::filesystem;

namespace {

const char* const kUploadPath = "/api/computerupload.json";

// A pending upload kept by OfflineRecords, resent from the history against the stand-in service.
class SpooledResendTest : public ServiceTest {
protected:
    void SetUp() override {
        ServiceTest::SetUp();
        live = api();
        ASSERT_TRUE(engine->login_email(kDemoEmail, kDemoPassword));
        std::string saved = Pelagor::readSecureProfile("user_info");
        // The token is cut out of the saved JSON text. find returns where the key starts, and 9 is
        // the length of "token":", so at points at the value's first character; substr then runs
        // to the next quote.
        auto at = saved.find("\"token\":\"") + 9;
        std::string log;
        while (log.size() < 1500 * 1024) log += "2014-10-29 10:00:00 INFO @ main.cpp:1 - \"read\" dive\n";
        form = {{"user_id", "1"},
                {"auth_token", saved.substr(at, saved.find('"', at) - at)},
                {"apikey", InstallSettings::get("API_KEY")},
                {"xmlFormSend", "<?xml version=\"1.0\"?><PROFILE><REPGROUP><DIVE/></REPGROUP></PROFILE>"},
                {"logFormSend", log},
                {"verFormSend", "NerelioAgent v1.0.1"},
                {"computer_model", "SuuntoVyper"}};
        record = OfflineRecords::keep(form);
        // The entry is taken as maximumNumber right after keep, and the check below requires that
        // this entry links back to the record keep returned.
        entry = std::stoi(Pelagor::readProfile("maximumNumber"));
        EXPECT_EQ(UploadHistory::offlineRecordOf(entry), record);
    }
    // Counts the files in the spool folder by walking a directory iterator to its end.
    size_t spooled() const {
        return static_cast<size_t>(std::distance(fs::directory_iterator(OfflineRecords::spoolFolder()),
                                                 fs::directory_iterator()));
    }

    Pelagor* engine = Pelagor::instance();
    OfflineRecords::Form form;
    std::string live;
    int record = -1;
    int entry = -1;
};

TEST_F(SpooledResendTest, ResendSendsTheSpooledFormThenDropsItsDives) {
    pointAtClosedPort();
    EXPECT_EQ(UploadHistory::resend(entry, 1), UploadHistory::Resend::Offline);
    EXPECT_EQ(spooled(), 2u);

    // Restores the base address saved in SetUp, so the next resend reaches the service again.
    setenv("NERELIO_API_BASE", live.c_str(), 1);
    EXPECT_EQ(UploadHistory::resend(entry, 1), UploadHistory::Resend::Sent);
    auto sent = recorded(kUploadPath);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].values["auth_token"], form["auth_token"]);
    // storedUpload(1) reads what the service kept for upload 1, so the round trip is checked for
    // the large log as well as the dive document.
    auto stored = storedUpload(1);
    EXPECT_EQ(stored["xmlFormSend"], form["xmlFormSend"]);
    EXPECT_EQ(stored["logFormSend"], form["logFormSend"]);

    // After a successful send the spool is empty and the entry is filed as finished with the
    // service's completion address, while the record's computer_model key stays in the profile.
    EXPECT_EQ(spooled(), 0u);
    EXPECT_EQ(Pelagor::readProfile("isPending" + std::to_string(entry)), "false");
    EXPECT_EQ(Pelagor::readProfile("completionURL" + std::to_string(entry)), completionAddress(1));
    EXPECT_EQ(Pelagor::readProfile("computer_model" + std::to_string(record)), "SuuntoVyper");
    EXPECT_TRUE(UploadHistory::pending().empty());
}

TEST_F(SpooledResendTest, LostDivesAreReportedAndTheEntryStaysPending) {
    fs::remove_all(OfflineRecords::spoolFolder());
    try {
        UploadHistory::resend(entry, 1);
        ADD_FAILURE() << "no exception";
    } catch (const NRException& e) {
        EXPECT_NE(std::string(e.what()).find("cannot be read"), std::string::npos) << e.what();
    }
    // Nothing reached the upload path and the entry is still pending, so the failed resend loses
    // no history.
    EXPECT_TRUE(recorded(kUploadPath).empty());
    EXPECT_EQ(Pelagor::readProfile("isPending" + std::to_string(entry)), "true");
}

}  // namespace
