/*
 * Exercises the client's dive upload against the test service. A good upload must post the
 * expected form fields and return the completion address. A bad reply must raise its own error
 * text and store nothing. An unreachable, stalled or broken service must leave the upload as a
 * numbered offline record. The fixture signs in as the demo user before each test, so uploads
 * carry user id 1 and the token saved in the secure profile. Offline records are numbered from the
 * maximumNumberOffline profile counter, which each offline upload advances; the last test drives
 * the resend of such a record directly.
 */
#include <chrono>
#include <fstream>
#include <sstream>

#include "ServiceFixture.h"
#include "core/InstallSettings.h"
#include "engine/OfflineRecords.h"
#include "engine/Pelagor.h"

namespace {

// Form field names in alphabetical order; the first test compares the recorded part names with
// this list as a whole vector, so both order and count must match exactly.
const char* const kFields[] = {"apikey", "auth_token", "computer_model", "logFormSend",
                               "user_id", "verFormSend", "xmlFormSend"};

// Copies the whole file through its stream buffer into a string; used to scan the plain config
// file for any trace of the token.
std::string fileText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class UploadTest : public ServiceTest {
protected:
    // ASSERT_EQ ends SetUp on a failed login, so no test runs its uploads signed out or as another
    // user.
    void SetUp() override {
        ServiceTest::SetUp();
        client.login_email(kDemoEmail, kDemoPassword);
        ASSERT_EQ(client.user_id(), "1");
    }

    // Offline record `suffix`, by field name, as the resend reads it.
    static std::map<std::string, std::string> offlineRecord(const std::string& suffix) {
        // std::stoi turns the suffix into the record number, so callers pass digit strings such as
        // "0" or "13"; a non-numeric suffix would throw.
        return OfflineRecords::load(std::stoi(suffix));
    }

    // Takes the token out of the saved user_info JSON by text search: it finds the "token":"
    // marker, skips its 9 characters and keeps everything up to the next double quote.
    std::string token() const {
        std::string saved = Pelagor::readSecureProfile("user_info");
        auto at = saved.find("\"token\":\"") + 9;
        return saved.substr(at, saved.find('"', at) - at);
    }

    StoredClient client;
    // A minimal profile document; the tests check that it arrives unchanged both in the service's
    // stored copy and in offline records.
    const std::string xml = "<?xml version=\"1.0\"?><PROFILE><REPGROUP><DIVE/></REPGROUP></PROFILE>";
    const std::string log = "2014-10-29 10:00:00 INFO @ main.cpp:1 - started\n";
};

// One upload must reach the endpoint exactly once, with plainParts set. The service's stored copy
// must hold every value sent, including the agent version string that the client adds itself.
TEST_F(UploadTest, UploadDeliversEveryFieldAndReturnsTheCompletionAddress) {
    std::string url = client.computerupload("SuuntoVyper", xml, log);
    EXPECT_EQ(url, completionAddress(1));
    EXPECT_FALSE(client.is_offline());

    auto reqs = recorded("/api/computerupload.json");
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].names, std::vector<std::string>(std::begin(kFields), std::end(kFields)));
    EXPECT_TRUE(reqs[0].plainParts);
    EXPECT_EQ(reqs[0].values["auth_token"], token());
    EXPECT_EQ(reqs[0].values["apikey"], InstallSettings::get("API_KEY"));

    auto stored = storedUpload(1);
    EXPECT_EQ(stored["xmlFormSend"], xml);
    EXPECT_EQ(stored["logFormSend"], log);
    EXPECT_EQ(stored["computer_model"], "SuuntoVyper");
    EXPECT_EQ(stored["verFormSend"], "NerelioAgent v1.0.1");
    EXPECT_EQ(stored["user_id"], "1");

    // A separate client opens the returned address, which must answer 200 and show the computer
    // model that was uploaded.
    TestClient browser;
    EXPECT_EQ(browser.get(url), 200);
    EXPECT_NE(browser.response().find("SuuntoVyper"), std::string::npos);
}

// Each case makes the next upload get the given status and body. The client must throw NRException
// with exactly the listed text, stay online, and leave neither an offline counter nor an offline
// record.
TEST_F(UploadTest, BadRepliesRaiseTheirMessagesAndKeepNoRecord) {
    struct Case {
        int status;
        std::string body;
        std::string message;
    } cases[] = {
        {200, "{\"success\":false,\"message\":\"Dive log is full\"}", "Dive log is full"},
        {200, "{\"success\":false}", "computerupload responce: field 'message' of type String is expected"},
        {200, "{\"success\":true}", "computerupload responce: field 'completion_form_url' of type String is expected"},
        {200, "{\"success\":true,\"completion_form_url\":3}",
         "computerupload responce: field 'completion_form_url' of type String is expected"},
        {200, "{\"success\":tru", "computerupload responce: field 'success' of type Bool is expected"},
        {500, "Internal Server Error", "The service answered 500"},
        {500, "{\"success\":false,\"message\":\"Database down\"}", "The service answered 500: Database down"},
        // The address is stored and opened in the browser: nothing but a sane web address.
        {200, "{\"success\":true,\"completion_form_url\":\"\"}",
         "computerupload responce: field 'completion_form_url' is not a web address"},
        {200, "{\"success\":true,\"completion_form_url\":\"file:///etc/passwd\"}",
         "computerupload responce: field 'completion_form_url' is not a web address"},
        {200, "{\"success\":true,\"completion_form_url\":\"http://example.test/c\"}",
         "computerupload responce: field 'completion_form_url' is not a web address"},
        {200, "{\"success\":true,\"completion_form_url\":\"https://example.test/" + std::string(3000, 'a') + "\"}",
         "computerupload responce: field 'completion_form_url' is not a web address"},
    };
    for (const auto& c : cases) {
        replyWith("/api/computerupload.json", c.status, c.body, 1);
        try {
            client.computerupload("SuuntoVyper", xml, log);
            // ADD_FAILURE instead of FAIL, so the loop goes on and the remaining cases still run
            // after one of them misses its exception.
            ADD_FAILURE() << "no exception for " << c.body;
        } catch (const NRException& e) {
            EXPECT_EQ(e.what(), c.message) << c.body;
        }
        // A reply that arrives, however malformed, must not be taken as the service being
        // unreachable.
        EXPECT_FALSE(client.is_offline()) << c.body;
    }
    // Both reads are empty, so no counter was written and no record 0 was queued for resend.
    EXPECT_EQ(Pelagor::readProfile("maximumNumberOffline"), "");
    EXPECT_EQ(Pelagor::readProfile("xmlFormSend0"), "");
}

// The counter goes from unset to "0" after the first offline upload and to "1" after the second.
// It therefore holds the number of the newest record, not a count of records.
TEST_F(UploadTest, UnreachableServiceKeepsEachUploadAsANumberedOfflineRecord) {
    // The token is read while the service is still reachable, so it can be compared with the one
    // the offline record keeps.
    std::string tok = token();
    pointAtClosedPort();
    EXPECT_EQ(client.computerupload("SuuntoVyper", xml, log), "");
    EXPECT_TRUE(client.is_offline());
    EXPECT_EQ(Pelagor::readProfile("maximumNumberOffline"), "0");
    EXPECT_EQ(client.computerupload("MaresM2", "<second/>", "second log"), "");
    EXPECT_EQ(Pelagor::readProfile("maximumNumberOffline"), "1");

    auto first = offlineRecord("0");
    EXPECT_EQ(first["user_id"], "1");
    EXPECT_EQ(first["auth_token"], tok);
    EXPECT_EQ(first["apikey"], InstallSettings::get("API_KEY"));
    EXPECT_EQ(first["xmlFormSend"], xml);
    EXPECT_EQ(first["logFormSend"], log);
    EXPECT_EQ(first["verFormSend"], "NerelioAgent v1.0.1");
    EXPECT_EQ(first["computer_model"], "SuuntoVyper");
    auto second = offlineRecord("1");
    EXPECT_EQ(second["xmlFormSend"], "<second/>");
    EXPECT_EQ(second["computer_model"], "MaresM2");

    // The token is a secret: it lives in the secure profile only.
    EXPECT_EQ(Pelagor::readProfile("auth_token0"), "");
    // Searches the whole config file text, so the token must be absent under any key, not only
    // under auth_token0.
    EXPECT_EQ(fileText(Pelagor::configFile()).find(tok), std::string::npos);
}

// Each fault kind is applied to one request with a 30-second setting. The upload must still give
// up in under 20 seconds, go offline and queue its data, so the two runs leave records 0 and 1.
TEST_F(UploadTest, StalledOrBrokenServiceKeepsTheUploadWithinTheTimeOuts) {
    for (const char* kind : {"stall", "drop"}) {
        fault("/api/computerupload.json", kind, {{"seconds", "30"}, {"count", "1"}});
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(client.computerupload("SuuntoVyper", xml, log), "") << kind;
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20)) << kind;
        EXPECT_TRUE(client.is_offline()) << kind;
    }
    EXPECT_EQ(Pelagor::readProfile("maximumNumberOffline"), "1");
    EXPECT_EQ(offlineRecord("0")["xmlFormSend"], xml);
    EXPECT_EQ(offlineRecord("1")["xmlFormSend"], xml);
}

// The counter is read loosely and the next record is one past its leading number. An empty counter
// starts at "0", "12abc" gives 13, and both "abc" and "-3" give 1.
TEST_F(UploadTest, OfflineNumberingContinuesFromTheCounter) {
    pointAtClosedPort();
    struct Case {
        const char* counter;
        const char* next;
    } cases[] = {{"", "0"}, {"7", "8"}, {"12abc", "13"}, {"abc", "1"}, {"-3", "1"}};
    for (const auto& c : cases) {
        Pelagor::writeProfile("maximumNumberOffline", c.counter);
        // The counter text also serves as the log body, so each offline record can be matched to
        // the case that wrote it.
        client.computerupload("SuuntoVyper", xml, c.counter);
        EXPECT_EQ(Pelagor::readProfile("maximumNumberOffline"), c.next) << c.counter;
        EXPECT_EQ(offlineRecord(c.next)["logFormSend"], c.counter);
    }
}

// A resend sends the version and model it is given, not the running agent's. It returns 0 when the
// service is unreachable and 200 on success, and in these cases only the successful send writes
// completion_form_url.
TEST_F(UploadTest, PendingUploadIsResentWithItsOwnForm) {
    Pelagor* p = Pelagor::instance();
    const std::string tok = token();
    // The counter is set first, so the test can check that an unreachable resend leaves it at 0
    // rather than queuing another record.
    Pelagor::writeProfile("maximumNumberOffline", "0");

    // The live service address is kept before pointAtClosedPort replaces it, then put back through
    // NERELIO_API_BASE for the second attempt.
    std::string live = api();
    pointAtClosedPort();
    EXPECT_EQ(p->PendingUploadToServer("1", tok, InstallSettings::get("API_KEY"), xml, log, "NerelioAgent v0.9",
                                       "MaresM2"),
              0);
    EXPECT_EQ(Pelagor::readProfile("completion_form_url"), "");
    EXPECT_EQ(Pelagor::readProfile("maximumNumberOffline"), "0");

    setenv("NERELIO_API_BASE", live.c_str(), 1);
    EXPECT_EQ(p->PendingUploadToServer("1", tok, InstallSettings::get("API_KEY"), xml, log, "NerelioAgent v0.9",
                                       "MaresM2"),
              200);
    EXPECT_EQ(Pelagor::readProfile("completion_form_url"), completionAddress(1));
    auto stored = storedUpload(1);
    EXPECT_EQ(stored["verFormSend"], "NerelioAgent v0.9");
    EXPECT_EQ(stored["computer_model"], "MaresM2");
    EXPECT_EQ(stored["xmlFormSend"], xml);

    // A token the service rejects raises the sign-in message instead of returning a status, and
    // the earlier completion address stays in place.
    try {
        p->PendingUploadToServer("1", "stale-token", InstallSettings::get("API_KEY"), xml, log, "v", "MaresM2");
        FAIL() << "no exception";
    } catch (const NRException& e) {
        EXPECT_STREQ(e.what(), "Please sign in to upload dives");
    }
    EXPECT_EQ(Pelagor::readProfile("completion_form_url"), completionAddress(1));
}

}  // namespace
