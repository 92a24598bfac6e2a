// The client against a service that misbehaves on purpose: statuses, redirects to other hosts,
// oversized replies, stalls, and a cookie path that points somewhere else.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "LogLines.h"
#include "ServiceFixture.h"
#include "api/SessionRefused.h"
#include "core/InstallSettings.h"
#include "core/Logger.h"
#include "engine/OfflineRecords.h"
#include "engine/Pelagor.h"

namespace {

// Upload endpoint path as the service records it. Faults and recordings are matched on this exact
// path with the query kept apart, so a redirect adding ?again=1 still counts as this path.
const char* const kUpload = "/api/computerupload.json";

// The installation's API key, passed unchanged to the resend calls below.
std::string apikey() { return InstallSettings::get("API_KEY"); }

// True only for exactly 64 hexadecimal digits, the shape every idempotency key is checked against.
// The cast to unsigned char keeps isxdigit defined for bytes above 127.
bool isHexKey(const std::string& key) {
    if (key.size() != 64) return false;
    for (char c : key)
        if (!isxdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

class HostileReplyTest : public ServiceTest {
protected:
    // Every test here starts with the fixture's service running and the demo account signed in as
    // user "1". A failed assertion ends SetUp, and gtest then skips the test body.
    void SetUp() override {
        ServiceTest::SetUp();
        client.login_email(kDemoEmail, kDemoPassword);
        ASSERT_EQ(client.user_id(), "1");
    }

    // The same service under another name: another origin to the client.
    std::string otherOrigin(const std::string& path) const {
        // Same port as the running service, so a redirect that were followed would reach it and
        // show up in its recordings under the target path.
        return "https://localhost:" + std::to_string(m_port) + path;
    }

    StoredClient client;
    // A minimal profile document. Tests compare what the service received as xmlFormSend against
    // it.
    const std::string xml = "<profile udcf='1'><REPGROUP><DIVE/></REPGROUP></profile>";
};

// Each case primes one reply for the next upload and sorts the result three ways. No exception
// while offline means kept as pending. SessionRefused means sign in again. Any other exception
// means refused, carrying the message compared here.
TEST_F(HostileReplyTest, UploadStatusesDecideBetweenPendingRefusalAndSignIn) {
    struct Case {
        int status;
        std::string body;
        enum { Pending, Refused, SignIn } outcome;
        std::string message;
    } cases[] = {
        // A gateway or a busy service: the service did not take it, try later.
        {502, "<html>Bad Gateway</html>", Case::Pending, ""},
        {503, "", Case::Pending, ""},
        {504, "", Case::Pending, ""},
        {408, "", Case::Pending, ""},
        {429, "{\"success\":false,\"message\":\"Slow down\"}", Case::Pending, ""},
        {401, "{\"success\":false,\"message\":\"Your session has expired, please sign in again\"}",
         Case::SignIn, "Your session has expired, please sign in again"},
        {403, "", Case::SignIn, "Your session has expired, please sign in again"},
        {500, "oops", Case::Refused, "The service answered 500"},
        {404, "{\"success\":false,\"message\":\"No such thing\"}", Case::Refused,
         "The service answered 404: No such thing"},
    };
    int records = 0;
    for (const Case& c : cases) {
        // A count of 1 applies the fault to this upload alone, so one case's reply does not reach
        // the next.
        replyWith(kUpload, c.status, c.body, 1);
        std::string error;
        bool signIn = false;
        try {
            client.computerupload("SUUNTO EMU", xml, "log");
        } catch (const SessionRefused& e) {
            signIn = true;
            error = e.what();
        } catch (const std::exception& e) {
            error = e.what();
        }
        // The offline flag is set for the pending cases alone, not for a refusal or an expired
        // session.
        EXPECT_EQ(client.is_offline(), c.outcome == Case::Pending) << c.status;
        EXPECT_EQ(signIn, c.outcome == Case::SignIn) << c.status;
        EXPECT_EQ(error, c.message) << c.status;
        if (c.outcome == Case::Pending) ++records;
    }
    // The counter holds the index of the newest kept record, counting from 0 after SetUp cleared
    // it. Five pending cases give records 5 and an expected value of "4".
    EXPECT_EQ(Pelagor::readProfile("maximumNumberOffline"), std::to_string(records - 1));
}

TEST_F(HostileReplyTest, EveryUploadCarriesAKeyAndAResendRepeatsIt) {
    // The first upload gets the service's normal reply and a completion address. The second meets
    // a 503 and is kept.
    ASSERT_FALSE(client.computerupload("SUUNTO EMU", xml, "log").empty());
    replyWith(kUpload, 503, "", 1);
    ASSERT_EQ(client.computerupload("SUUNTO EMU", xml, "log"), "");
    auto sent = recorded(kUpload);
    ASSERT_EQ(sent.size(), 2u);
    const std::string first = sent[0].headers["idempotency-key"];
    const std::string kept = sent[1].headers["idempotency-key"];
    EXPECT_TRUE(isHexKey(first)) << first;
    EXPECT_TRUE(isHexKey(kept)) << kept;
    // Each upload gets a new key, and the key of the kept one is the one stored with record 0, so
    // a later resend can repeat it.
    EXPECT_NE(first, kept);
    EXPECT_EQ(Pelagor::readProfile("idempotency_key0"), kept);
    // Never a form part: the service would store it with the dives.
    EXPECT_EQ(sent[1].values.count("idempotency_key"), 0u);

    // Resending with the kept key sends it unchanged in the header. The single 503 was used up, so
    // this time the service answers 200.
    EXPECT_EQ(client.PendingUploadToServer("1", "old-token", apikey(), xml, "log", "v", "SUUNTO EMU", kept), 200);
    sent = recorded(kUpload);
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[2].headers["idempotency-key"], kept);
}

TEST_F(HostileReplyTest, ResendGoesWithTheSignedInSession) {
    std::string saved = Pelagor::readSecureProfile("user_info");
    // The session token is cut out of the stored user_info text. Adding 9 skips the nine
    // characters of "token":", and the value ends at the next quote.
    std::string token = saved.substr(saved.find("\"token\":\"") + 9);
    token = token.substr(0, token.find('"'));
    // While someone is signed in, the record's own user "77" and its token are not what goes out:
    // the live session's token and user "1" replace them.
    EXPECT_EQ(client.PendingUploadToServer("77", "expired-token", apikey(), xml, "log", "v", "SUUNTO EMU"), 200);
    auto sent = recorded(kUpload);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].values["auth_token"], token);
    EXPECT_EQ(sent[0].values["user_id"], "1");

    // Signed out: the record's own session is all there is.
    client.logoff();
    // With nobody signed in, the record's credentials are sent, and a 401 surfaces as
    // SessionRefused rather than as a pending result.
    replyWith(kUpload, 401, "{\"success\":false,\"message\":\"Please sign in to upload dives\"}", 1);
    EXPECT_THROW(client.PendingUploadToServer("77", "expired-token", apikey(), xml, "log", "v", "SUUNTO EMU"),
                 SessionRefused);
    sent = recorded(kUpload);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].values["auth_token"], "expired-token");
    EXPECT_EQ(sent[1].values["user_id"], "77");
}

TEST_F(HostileReplyTest, RedirectsToAnotherOriginAreNotFollowed) {
    // A single 307 to another origin on the sign-in path. The fresh client must fail with the
    // generic unreachable message and stay signed out instead of sending the password on.
    fault("/api/login_email", "reply", {{"status", "307"}, {"location", otherOrigin("/api/login_email")}, {"count", "1"}});
    StoredClient fresh;
    try {
        fresh.login_email(kDemoEmail, kDemoPassword);
        ADD_FAILURE() << "signed in through a redirect";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "Nerelio could not be reached. Check your internet connection and try again.");
    }
    EXPECT_EQ(fresh.user(), "");

    fault(kUpload, "reply", {{"status", "307"}, {"location", otherOrigin("/api/elsewhere")}, {"count", "1"}});
    // An upload redirected elsewhere counts as not delivered: no address comes back and the record
    // is kept offline.
    EXPECT_EQ(client.computerupload("SUUNTO EMU", xml, "log"), "");
    EXPECT_TRUE(client.is_offline());

    // Neither the password nor the token and dives went to the other address.
    EXPECT_EQ(recorded("/api/login_email").size(), 2u);  // the fixture's sign-in and the refused one
    // The target path was never requested, which shows the redirect was not followed, and the
    // client logged its refusal.
    EXPECT_TRUE(recorded("/api/elsewhere").empty());
    EXPECT_TRUE(logged("Refused to follow a redirect"));

    // Within the service's own origin a 307 replays the form.
    fault(kUpload, "reply", {{"status", "307"}, {"location", api() + "computerupload.json?again=1"}, {"count", "1"}});
    // A same-origin 307 is followed and the form body goes out again, so the last recording for
    // the path carries the same document.
    EXPECT_FALSE(client.computerupload("SUUNTO EMU", xml, "log").empty());
    auto sent = recorded(kUpload);
    ASSERT_GE(sent.size(), 2u);
    EXPECT_EQ(sent.back().values["xmlFormSend"], xml);
}

TEST_F(HostileReplyTest, OversizedRepliesAreRefused) {
    // A reply limit of 4096 bytes is set through the environment. The 20000-byte body overruns it,
    // so sign-in throws and leaves the fresh client signed out.
    setenv("NERELIO_HTTP_REPLY_LIMIT", "4096", 1);
    std::string huge = "{\"success\":true,\"pad\":\"" + std::string(20000, 'x') + "\"}";
    replyWith("/api/login_email", 200, huge, 1);
    StoredClient fresh;
    EXPECT_THROW(fresh.login_email(kDemoEmail, kDemoPassword), NRException);
    EXPECT_EQ(fresh.user(), "");
    EXPECT_TRUE(logged("the reply is larger than 4096 bytes"));
    unsetenv("NERELIO_HTTP_REPLY_LIMIT");
}

// 150 KB of "[" passes the size cap; read recursively it would overflow the stack.
TEST_F(HostileReplyTest, RepliesNestedWithoutEndAreRefusedUnread) {
    const std::string deep(150000, '[');
    const std::string demo = "{\"success\":true,\"token\":\"t\",\"expiration\":\"2099-01-01T00:00:00Z\","
                             "\"user\":{\"id\":1,\"nickname\":\"Demo Diver\",\"picture_large\":\"" +
                             base() + "graph/picture\"}";
    // A few levels more than the service uses still read.
    replyWith("/api/login_email", 200, demo + ",\"extra\":" + std::string(20, '[') + std::string(20, ']') + "}", 1);
    StoredClient fresh;
    fresh.login_email(kDemoEmail, kDemoPassword);
    EXPECT_EQ(fresh.user(), "Demo Diver");

    // The deep reply is refused before it is parsed, with the generic unreadable-answer message.
    replyWith("/api/login_email", 200, deep, 1);
    try {
        fresh.login_email(kDemoEmail, kDemoPassword);
        ADD_FAILURE() << "signed in with a reply nested without end";
    } catch (const ServiceRefusal& e) {
        EXPECT_STREQ(e.what(), "The answer from Nerelio could not be read. Try again later.");
    }
    EXPECT_TRUE(logged("the reply nests deeper than 64 levels"));

    // The service may have the dives or not: they are kept, with the key that lets it tell.
    replyWith(kUpload, 200, deep, 1);
    // An unreadable 200 reply to an upload leaves it unknown whether the dives were stored, so the
    // upload is kept as record 0 together with its idempotency key.
    EXPECT_EQ(client.computerupload("SUUNTO EMU", xml, "log"), "");
    EXPECT_TRUE(client.is_offline());
    EXPECT_EQ(Pelagor::readProfile("maximumNumberOffline"), "0");
    OfflineRecords::Form kept = OfflineRecords::load(0);
    EXPECT_EQ(kept["xmlFormSend"], xml);
    EXPECT_TRUE(isHexKey(kept["idempotency_key"]));

    // A resend answered so stays pending.
    replyWith(kUpload, 200, deep, 1);
    // A resend with the same key that gets an unreadable reply returns 0 instead of a status, the
    // same value a timed-out resend gives below.
    EXPECT_EQ(client.PendingUploadToServer("1", "t", apikey(), xml, "log", "v", "SUUNTO EMU",
                                           kept["idempotency_key"]),
              0);
}

// However slowly the reply comes, an upload ends after its form's time at the lowest speed allowed
// and a while besides, and is kept.
TEST_F(HostileReplyTest, UploadsEndAtATimeLimitScaledToTheirFormAndAreKept) {
    // The reply never comes; the speed check is set to outlast the stall, so only the limit ends it.
    fault(kUpload, "stall", {{"seconds", "40"}});
    // A stall timeout far above the 40 s stall keeps the low-speed check from ending the request.
    // That leaves the 2 s upload timeout, plus the form's time at 50000 bytes/s, as the only
    // limit.
    setenv("NERELIO_HTTP_STALL_TIMEOUT", "600", 1);
    setenv("NERELIO_HTTP_LOW_SPEED_LIMIT", "50000", 1);
    setenv("NERELIO_HTTP_UPLOAD_TIMEOUT", "2", 1);
    auto seconds = [](const std::function<void()>& run) {
        auto start = std::chrono::steady_clock::now();
        run();
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    const std::string large(200000, 'd');  // 4 s more at 50000 bytes/s
    struct Case {
        const char* name;
        const std::string& document;
        // Lower bound on the elapsed seconds. 200000 bytes at 50000 bytes/s is 4 s on top of the 2
        // s limit, about 6 s in all, checked loosely against 5.
        double atLeast;
    } cases[] = {{"small", xml, 0}, {"200 KB", large, 5}};
    int record = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string url = "unset";
        // The stall has no count, so every upload in this test stalls. Each one still ends by
        // itself, returns no address and is kept as the next record, 0 and then 1.
        double took = seconds([&] { url = client.computerupload("SUUNTO EMU", c.document, "log"); });
        EXPECT_GE(took, c.atLeast);
        EXPECT_LT(took, 30);  // not the 40 s stall
        EXPECT_EQ(url, "");
        EXPECT_TRUE(client.is_offline());
        EXPECT_EQ(OfflineRecords::load(record++)["xmlFormSend"], c.document);
    }
    int status = -1;
    // The resend stalls as well, stops within the limit and gives status 0.
    EXPECT_LT(seconds([&] { status = client.PendingUploadToServer("1", "t", apikey(), xml, "log", "v", "SUUNTO EMU"); }),
              30);
    EXPECT_EQ(status, 0);
    // Unset so the later tests in this process do not inherit these limits.
    unsetenv("NERELIO_HTTP_STALL_TIMEOUT");
    unsetenv("NERELIO_HTTP_LOW_SPEED_LIMIT");
    unsetenv("NERELIO_HTTP_UPLOAD_TIMEOUT");
}

TEST_F(HostileReplyTest, CancelAbortsAStalledUploadAndKeepsIt) {
    // A 60 s stall on the first upload only. The upload runs on its own thread with a flag that
    // this thread sets to abort it.
    fault(kUpload, "stall", {{"seconds", "60"}, {"count", "1"}});
    std::atomic<bool> cancel{false};
    std::atomic<bool> done{false};
    std::string url = "unset";
    std::thread upload([&] {
        url = client.computerupload("SUUNTO EMU", xml, "log", &cancel);
        done = true;
    });
    while (recorded(kUpload).empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));

    // The session is read under its own lock: none of these waits for the stalled request.
    EXPECT_EQ(client.user(), "Demo Diver");
    EXPECT_EQ(client.user_id(), "1");
    EXPECT_FALSE(client.is_login_expired());
    EXPECT_FALSE(client.user_picture().empty());
    client.restore_login();
    // The upload is still not done, so the getters above answered while its request was in flight.
    EXPECT_FALSE(done.load());

    // Setting the flag aborts the transfer. After join, the thread's write to url is visible here,
    // and the upload is kept as record 0.
    cancel = true;
    upload.join();
    EXPECT_EQ(url, "");
    EXPECT_TRUE(client.is_offline());
    EXPECT_TRUE(logged("Transfer aborted"));
    EXPECT_EQ(Pelagor::readProfile("maximumNumberOffline"), "0");
}

TEST_F(HostileReplyTest, LinkedCookiePathsAreNotFollowed) {
    // A file outside the cookie folder that a client following links would overwrite. Its text is
    // checked after each case.
    const std::string home = getenv("HOME");
    const std::string folder = ServerAPI::cookieFolder();
    const std::string precious = home + "/precious.txt";
    {
        std::ofstream(precious) << "keep me";
    }
    struct Case {
        const char* name;
        std::function<void()> arrange;
    } cases[] = {
        {"cookie file linked elsewhere",
         [&] {
             // First case: the cookie file becomes a link to that file.
             mkdir(folder.c_str(), 0700);
             unlink(ServerAPI::cookieFile().c_str());
             ASSERT_EQ(symlink(precious.c_str(), ServerAPI::cookieFile().c_str()), 0);
         }},
        {"cookie folder linked to a shared folder",
         [&] {
             unlink(ServerAPI::cookieFile().c_str());
             // The folder name ends with a slash, dropped here so that rmdir and symlink act on
             // the folder itself. rmdir succeeds only because the cookie file was just removed.
             std::string dir = folder.substr(0, folder.size() - 1);
             rmdir(dir.c_str());
             std::string shared = home + "/shared";
             // Mode 01777 makes the target world-writable with the sticky bit, like a shared
             // temporary folder.
             mkdir(shared.c_str(), 01777);
             ASSERT_EQ(symlink(shared.c_str(), dir.c_str()), 0);
         }},
    };
    for (const Case& c : cases) {
        c.arrange();
        TestClient probe;
        // The request still succeeds, without cookies, and the file behind the link keeps its
        // text.
        EXPECT_EQ(probe.get(base()), 200) << c.name;
        std::ifstream in(precious);
        std::stringstream text;
        text << in.rdbuf();
        EXPECT_EQ(text.str(), "keep me") << c.name;
    }
    struct stat st;
    // No cookie file was created through the linked folder either.
    EXPECT_NE(stat((home + "/shared/culr_cookie.txt").c_str(), &st), 0);
    EXPECT_TRUE(logged("Working without cookies"));
}

}  // namespace
