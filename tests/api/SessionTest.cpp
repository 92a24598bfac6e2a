/*
 * Tests sign-in, the saved session, its restoring and its expiry, both on the engine's single
 * instance and on separate clients that share the engine's store, against the service the fixture
 * starts for each test. What survives a sign-in is checked by reading the "user_info" entry of the
 * secure profile back and parsing it. The reply helper builds a complete sign-in reply with any
 * member replaced or dropped, so each check in the reply parser can be driven to its own message.
 * PelagorTestAccess sets the engine's running flag directly, so the refusal during uploads is
 * tested without starting an upload.
 */
#include <cstdlib>
#include <fstream>
#include <rapidjson/document.h>
#include <sstream>
#include <ctime>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "ServiceFixture.h"
#include "core/InstallSettings.h"
#include "core/Logger.h"
#include "engine/Pelagor.h"
#include "platform/SecretStore.h"

// Lets a test pretend that an upload job runs.
class PelagorTestAccess {
public:
    // Writes the flag under the engine's own mutex, the same lock that guards it in the engine. A
    // test that sets it to true must set it back to false, or every later sign-in in that test is
    // refused.
    static void setRunning(bool running) {
        std::lock_guard<std::mutex> lock(Pelagor::instance()->m_mutex);
        Pelagor::instance()->m_running = running;
    }
};

namespace {

// Reads the whole file into a string; a file that cannot be opened gives an empty string rather
// than an error.
std::string fileText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Gives "" for anything but an object with a string member "token" (unparsable text, an array, a
// missing or numeric token), so callers can assert on emptiness instead of touching a null member.
std::string savedToken() {
    rapidjson::Document d;
    d.Parse(Pelagor::readSecureProfile("user_info").c_str());
    return d.IsObject() && d.HasMember("token") && d["token"].IsString() ? d["token"].GetString() : "";
}

// True when every character of text is in chars. An empty text is also true, so callers check the
// length first.
bool allOf(const std::string& text, const char* chars) {
    return text.find_first_not_of(chars) == std::string::npos;
}

class SessionTest : public ServiceTest {
protected:
    // A complete sign-in reply whose members may be replaced or removed (empty value).
    std::string reply(std::map<std::string, std::string> top = {}, std::map<std::string, std::string> user = {}) {
        // The defaults make a valid reply. Values are raw JSON text: strings carry their own
        // quotes and numbers do not. "user" starts empty and is filled in below.
        std::map<std::string, std::string> t = {{"success", "true"},
                                                {"token", "\"tok-123\""},
                                                {"expiration", "\"2099-01-01T00:00:00Z\""},
                                                {"user", ""}};
        std::map<std::string, std::string> u = {{"nickname", "\"Reef Walker\""},
                                                {"id", "42"},
                                                {"picture_large", "\"" + base() + "pictures/42.png\""}};
        // User overrides go in before the object is written; an empty value removes the member
        // because the loop below skips empty values. For example, {"id", ""} leaves only nickname
        // and picture_large.
        for (auto& kv : user) u[kv.first] = kv.second;
        std::string userText = "{";
        for (auto& kv : u)
            if (!kv.second.empty()) userText += (userText.size() > 1 ? "," : "") + ("\"" + kv.first + "\":" + kv.second);
        t["user"] = userText + "}";
        // Top-level overrides are applied after the user object is built, so {"user", ""} drops it
        // entirely and {"user", "\"Reef Walker\""} replaces it with a string.
        for (auto& kv : top) t[kv.first] = kv.second;
        std::string text = "{";
        for (auto& kv : t)
            if (!kv.second.empty()) text += (text.size() > 1 ? "," : "") + ("\"" + kv.first + "\":" + kv.second);
        return text + "}";
    }
};

TEST_F(SessionTest, EmailSignInTakesOverAndSavesTheSessionWithoutLeakingSecrets) {
    Pelagor* p = Pelagor::instance();
    ASSERT_TRUE(p->login_email(kDemoEmail, kDemoPassword));
    EXPECT_EQ(p->getLogedUser(), "Demo Diver");
    EXPECT_EQ(p->getLogedUserId(), "1");
    const auto& picture = p->getLogedUserPicture();
    // The picture is downloaded from the URL in the reply after sign-in, so its bytes (starting
    // with the PNG signature) prove that second request happened.
    ASSERT_EQ(picture.size(), 79u);
    EXPECT_EQ(std::string(picture.begin(), picture.begin() + 4), "\x89PNG");
    EXPECT_FALSE(p->isLoginExpired());

    auto reqs = recorded("/api/login_email");
    ASSERT_EQ(reqs.size(), 1u);
    // Exactly one sign-in request, with its parts in the order apikey, email, password.
    EXPECT_EQ(reqs[0].names, (std::vector<std::string>{"apikey", "email", "password"}));
    EXPECT_EQ(reqs[0].values["apikey"], InstallSettings::get("API_KEY"));

    std::string saved = Pelagor::readSecureProfile("user_info");
    // The saved session: these members, in this order.
    rapidjson::Document d;
    d.Parse(saved.c_str());
    ASSERT_TRUE(d.IsObject()) << saved;
    std::vector<std::string> names;
    for (auto it = d.MemberBegin(); it != d.MemberEnd(); ++it) names.push_back(it->name.GetString());
    // rapidjson keeps members in the order they were parsed, so this checks the order in which the
    // session was written.
    EXPECT_EQ(names, (std::vector<std::string>{"token", "user", "user_id", "user_picture_url", "expiration"}));
    std::string savedTok = d["token"].GetString(), expiration = d["expiration"].GetString();
    // The saved token is the one the service issued: 40 lowercase hexadecimal characters.
    EXPECT_EQ(savedTok.size(), 40u);
    EXPECT_TRUE(allOf(savedTok, "0123456789abcdef")) << savedTok;
    EXPECT_STREQ(d["user"].GetString(), "Demo Diver");
    EXPECT_STREQ(d["user_id"].GetString(), "1");
    EXPECT_EQ(std::string(d["user_picture_url"].GetString()), base() + "pictures/1.png");
    // Only the shape of the expiry is checked, YYYY-MM-DDTHH:MM:SSZ: for "2099-01-01T00:00:00Z"
    // the length is 20, index 10 is 'T' and the last character is 'Z'.
    ASSERT_EQ(expiration.size(), 20u) << expiration;
    EXPECT_EQ(expiration[10], 'T');
    EXPECT_EQ(expiration.back(), 'Z');
    EXPECT_TRUE(allOf(expiration.substr(0, 10), "0123456789-")) << expiration;
    EXPECT_TRUE(allOf(expiration.substr(11, 8), "0123456789:")) << expiration;
    // Only when a session bus is present must the secret store not have fallen back to memory,
    // that is, the system keyring held the session.
    if (getenv("DBUS_SESSION_BUS_ADDRESS")) {
        EXPECT_FALSE(SecretStore::inMemory()) << "the keyring of the test session was not used";
    }

    std::string token = savedToken();
    ASSERT_FALSE(token.empty());
    // Writing a plain setting makes the settings file exist, so the search below cannot pass
    // merely because the file was empty or missing. Neither the log nor that file may hold the
    // password or the token.
    Pelagor::writeProfile("login_email", kDemoEmail);  // make sure the settings file exists
    for (const std::string& where : {Logger::toString(), fileText(Pelagor::configFile())}) {
        EXPECT_EQ(where.find(kDemoPassword), std::string::npos);
        EXPECT_EQ(where.find(token), std::string::npos);
    }
}

// A refusal carries the service's own message as the exception text, and the saved session stays
// the empty object "{}".
TEST_F(SessionTest, RefusedSignInRaisesTheServicesMessageAndKeepsTheSessionEmpty) {
    Pelagor* p = Pelagor::instance();
    try {
        p->login_email(kDemoEmail, "wrong password");
        FAIL() << "no exception";
    } catch (const NRException& e) {
        EXPECT_STREQ(e.what(), "Invalid email or password");
    }
    EXPECT_EQ(p->getLogedUser(), "");
    EXPECT_EQ(Pelagor::readSecureProfile("user_info"), "{}");
}

TEST_F(SessionTest, EveryReplyCheckHasItsMessage) {
    // Each body fails one check. "\"true\"" is a string, not a Bool; a user id given as a string,
    // as a negative number or as a fraction is refused, while a plain 42 passes; a missing
    // picture_large is reported as 'user.picture'.
    struct Case {
        std::string body;
        std::string message;
    } cases[] = {
        {"", "login responce: field 'success' of type Bool is expected"},
        {"<html>Bad gateway</html>", "login responce: field 'success' of type Bool is expected"},
        {"[true]", "login responce: field 'success' of type Bool is expected"},
        {reply({{"success", "\"true\""}}), "login responce: field 'success' of type Bool is expected"},
        {"{\"success\":false,\"message\":\"Account locked\"}", "Account locked"},
        {"{\"success\":false}", "login responce: field 'message' of type String  is expected"},
        {"{\"success\":false,\"message\":7}", "login responce: field 'message' of type String  is expected"},
        {reply({{"token", ""}}), "login responce: field 'token' of type String  is expected"},
        {reply({{"token", "12"}}), "login responce: field 'token' of type String  is expected"},
        {reply({{"expiration", ""}}), "login responce: field 'expiration' of type String  is expected"},
        {reply({{"user", ""}}), "login responce: object 'user' is expected"},
        {reply({{"user", "\"Reef Walker\""}}), "login responce: object 'user' is expected"},
        {reply({}, {{"nickname", ""}}), "login responce: field 'user.nickname' of type String is expected"},
        {reply({}, {{"id", "\"42\""}}), "login responce: field 'user.id' of type String is expected"},
        {reply({}, {{"id", "-42"}}), "login responce: field 'user.id' of type String is expected"},
        {reply({}, {{"id", "4.2"}}), "login responce: field 'user.id' of type String is expected"},
        {reply({}, {{"picture_large", ""}}), "login responce: field 'user.picture' of type String is expected"},
    };
    // One client serves every case. Each canned reply has count 1, so it answers only the next
    // sign-in. After each failure the client must be signed out and expired, and nothing may reach
    // the saved session.
    StoredClient client;
    for (const auto& c : cases) {
        replyWith("/api/login_email", 200, c.body, 1);
        try {
            client.login_email("who@example.com", "pw");
            ADD_FAILURE() << "no exception for " << c.body;
        } catch (const NRException& e) {
            EXPECT_EQ(e.what(), c.message) << c.body;
        }
        EXPECT_EQ(client.user(), "") << c.body;
        EXPECT_TRUE(client.is_login_expired()) << c.body;
    }
    EXPECT_EQ(Pelagor::readSecureProfile("user_info"), "{}");
}

// The user name from the reply is already set when the expiry fails to parse, yet nothing is
// saved.
TEST_F(SessionTest, UnparsableExpiryRaisesAndSavesNothing) {
    StoredClient client;
    replyWith("/api/login_email", 200, reply({{"expiration", "\"29/11/2014 10:30\""}}));
    try {
        client.login_email("who@example.com", "pw");
        FAIL() << "no exception";
    } catch (const NRException& e) {
        EXPECT_STREQ(e.what(), "login responce:: unable to parese expiration date '29/11/2014 10:30'");
    }
    EXPECT_EQ(client.user(), "Reef Walker");
    EXPECT_EQ(Pelagor::readSecureProfile("user_info"), "{}");
}

TEST_F(SessionTest, ExpiryFollowsTheUtcClock) {
    struct Case {
        const char* zone;  // the local time zone while the session is checked
        int minutes;       // the expiry, from now in UTC
        bool expired;
    };
    // Zones far from UTC either way, so a clock read in local time shows.
    const Case cases[] = {
        {"UTC0", -2, true},
        {"UTC0", 60, false},
        {"<+14>-14", 60, false},
        {"<-12>+12", -60, true},
    };
    // The zone is remembered so it can be put back after the loop; tzset makes the C library read
    // TZ again.
    const char* zone = getenv("TZ");
    const std::string savedZone = zone ? zone : "";
    StoredClient client;
    // A client that never signed in counts as expired.
    EXPECT_TRUE(client.is_login_expired());

    // The 2014 expiry is in the past, so the sign-in succeeds but the session is expired at once.
    replyWith("/api/login_email", 200, reply({{"expiration", "\"2014-11-29T10:30:00Z\""}}), 1);
    client.login_email("who@example.com", "pw");
    EXPECT_EQ(client.user(), "Reef Walker");
    EXPECT_TRUE(client.is_login_expired());

    // A local clock would show here: in "<+14>-14" local time runs 14 hours ahead of UTC, so an
    // expiry at UTC plus 60 minutes would already look 13 hours past. In "<-12>+12" an expiry 60
    // minutes ago would still look 11 hours away.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.zone) + ", " + std::to_string(c.minutes) + " min");
        setenv("TZ", c.zone, 1);
        tzset();
        // second_clock drops fractions, so the ISO string has no fractional seconds and reads like
        // "2014-11-29T10:30:00"; "Z" is appended because boost writes no zone.
        auto at = boost::posix_time::second_clock::universal_time() + boost::posix_time::minutes(c.minutes);
        std::string text = boost::posix_time::to_iso_extended_string(at) + "Z";
        replyWith("/api/login_email", 200, reply({{"expiration", "\"" + text + "\""}}), 1);
        client.login_email("who@example.com", "pw");
        EXPECT_EQ(client.is_login_expired(), c.expired);
    }
    // Puts TZ back exactly: restores the old value or removes the variable if there was none, then
    // re-reads it.
    if (zone) setenv("TZ", savedZone.c_str(), 1);
    else unsetenv("TZ");
    tzset();

    // Signing off clears the name and the picture and makes the session expired.
    client.logoff();
    EXPECT_TRUE(client.is_login_expired());
    EXPECT_EQ(client.user(), "");
    EXPECT_TRUE(client.user_picture().empty());
}

TEST_F(SessionTest, PictureThatCannotBeFetchedLeavesItEmpty) {
    StoredClient client;
    // A picture URL on a port where nothing listens: the sign-in must still succeed, with an empty
    // picture and a live session.
    std::string dead = "\"https://127.0.0.1:" + std::to_string(closedPort()) + "/p.png\"";
    replyWith("/api/login_email", 200, reply({}, {{"picture_large", dead}}), 1);
    client.login_email("who@example.com", "pw");
    EXPECT_EQ(client.user(), "Reef Walker");
    EXPECT_TRUE(client.user_picture().empty());
    EXPECT_FALSE(client.is_login_expired());
}

TEST_F(SessionTest, SavedSessionIsRestoredUntilSignOut) {
    Pelagor* p = Pelagor::instance();
    ASSERT_TRUE(p->login_email(kDemoEmail, kDemoPassword));

    // A new client sharing the engine's store picks up the session the engine saved, including the
    // downloaded picture.
    StoredClient fresh;
    fresh.restore_login();
    EXPECT_EQ(fresh.user(), "Demo Diver");
    EXPECT_EQ(fresh.user_id(), "1");
    EXPECT_EQ(fresh.user_picture().size(), 79u);
    EXPECT_FALSE(fresh.is_login_expired());

    EXPECT_TRUE(p->restore_login());
    // Signing off empties the saved session to "{}", so a later restore finds nothing and reports
    // false.
    p->logoff();
    EXPECT_EQ(Pelagor::readSecureProfile("user_info"), "{}");
    EXPECT_EQ(p->getLogedUser(), "");
    EXPECT_FALSE(p->restore_login());
    EXPECT_TRUE(p->isLoginExpired());
}

TEST_F(SessionTest, IncompleteSavedSessionRestoresNothing) {
    const std::string pic = base() + "pictures/1.png";
    // Records that cannot restore: empty, an empty object, non-JSON, an array, no token, a numeric
    // user_id and no expiration.
    const char* cases[] = {
        "",
        "{}",
        "not json",
        "[\"token\"]",
        "{\"user\":\"u\",\"user_id\":\"1\",\"user_picture_url\":\"p\",\"expiration\":\"2099-01-01T00:00:00Z\"}",
        "{\"token\":\"t\",\"user\":\"u\",\"user_id\":1,\"user_picture_url\":\"p\",\"expiration\":\"2099-01-01T00:00:00Z\"}",
        "{\"token\":\"t\",\"user\":\"u\",\"user_id\":\"1\",\"user_picture_url\":\"p\"}",
    };
    Pelagor* p = Pelagor::instance();
    for (const char* saved : cases) {
        // Signing in before each case makes sure the restore has to clear a live session, not just
        // leave an empty one alone.
        ASSERT_TRUE(p->login_email(kDemoEmail, kDemoPassword));
        Pelagor::writeSecureProfile("user_info", saved);
        EXPECT_FALSE(p->restore_login()) << saved;  // a restore starts signed out
        EXPECT_EQ(p->getLogedUser(), "") << saved;
    }

    // The record is complete but its expiration cannot be parsed, so the restore raises. The user
    // name "u" is already set by then, as the check after the catch shows.
    Pelagor::writeSecureProfile("user_info", "{\"token\":\"t\",\"user\":\"u\",\"user_id\":\"7\",\"user_picture_url\":\"" +
                                                 pic + "\",\"expiration\":\"tomorrow\"}");
    try {
        p->restore_login();
        FAIL() << "no exception";
    } catch (const NRException& e) {
        EXPECT_STREQ(e.what(), "reading saved login info: unable to parese expiration date");
    }
    EXPECT_EQ(p->getLogedUser(), "u");
}

TEST_F(SessionTest, SignInIsRefusedWhileUploading) {
    Pelagor* p = Pelagor::instance();
    // With the flag set, both kinds of sign-in return false without raising. Each refusal appends
    // its message with a leading space, so two refusals give the message twice.
    PelagorTestAccess::setRunning(true);
    EXPECT_FALSE(p->login_email(kDemoEmail, kDemoPassword));
    EXPECT_EQ(p->getErrors(), " The command is disabled while uploading dives is in progress");
    EXPECT_FALSE(p->login_fb("100000000000001", "token"));
    EXPECT_EQ(p->getErrors(),
              " The command is disabled while uploading dives is in progress"
              " The command is disabled while uploading dives is in progress");
    PelagorTestAccess::setRunning(false);
    // Nothing reached the service while the flag was set.
    EXPECT_TRUE(recorded().empty());

    // Once the flag is cleared the sign-in works, and the error text reads empty again.
    EXPECT_TRUE(p->login_email(kDemoEmail, kDemoPassword));
    EXPECT_EQ(p->getErrors(), "");
}

TEST_F(SessionTest, FacebookTokenFromTheDialogSignsIn) {
    // The dialog's redirect carries the token in the address's fragment.
    std::string dialog = "/facebook/dialog/oauth?client_id=" + InstallSettings::get("FACEBOOK_APP_ID") +
                         "&response_type=token&redirect_uri=" + base() + "connect/login_success.html";
    // The control client drives the service's dialog endpoint, which answers with a redirect
    // instead of a page.
    auto res = control()->Get(dialog.c_str());
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 302);
    std::string location = res->get_header_value("Location");
    ASSERT_EQ(location.rfind(base() + "connect/login_success.html#access_token=", 0), 0u) << location;
    // 13 is the length of "access_token=". If no '&' follows, find gives npos and substr takes the
    // rest of the address.
    auto from = location.find("access_token=") + 13;
    std::string token = location.substr(from, location.find('&', from) - from);

    Pelagor* p = Pelagor::instance();
    // The id comes from a separate lookup of the token, and that id together with the token is
    // used for the sign-in.
    std::string fbid = p->get_id_from_token(token);
    EXPECT_EQ(fbid, "100000000000001");
    ASSERT_TRUE(p->login_fb(fbid, token));
    EXPECT_EQ(p->getLogedUser(), "Demo Facebook Diver");
    EXPECT_EQ(p->getLogedUserPicture().size(), 79u);

    auto reqs = recorded("/api/login_fb");
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].names, (std::vector<std::string>{"apikey", "fbid", "fbtoken"}));
    // The token must not appear in the log.
    EXPECT_EQ(Logger::toString().find(token), std::string::npos);

    try {
        // A token changed by one character is refused, with a fixed message.
        p->login_fb(fbid, token + "0");
        FAIL() << "no exception";
    } catch (const NRException& e) {
        EXPECT_STREQ(e.what(), "Facebook sign-in failed");
    }
}

TEST_F(SessionTest, FacebookIdOfABadTokenIsEmptyAndTheTokenIsEscaped) {
    Pelagor* p = Pelagor::instance();
    EXPECT_EQ(p->get_id_from_token(""), "");
    // Neither an empty token nor one holding '&', a space and '#' yields an id.
    EXPECT_EQ(p->get_id_from_token("a&access_token=b c#d"), "");
    auto reqs = recorded("/graph/me");
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].query["access_token"], "");
    // The second token arrives as a single access_token value and the query has no other
    // parameters, so '&', ' ' and '#' were escaped rather than splitting the query.
    EXPECT_EQ(reqs[1].query["access_token"], "a&access_token=b c#d");
    EXPECT_EQ(reqs[1].query.size(), 1u);

    // An unreachable service also gives an empty id, not an exception.
    pointAtClosedPort();
    EXPECT_EQ(p->get_id_from_token("anything"), "");
}

}  // namespace
