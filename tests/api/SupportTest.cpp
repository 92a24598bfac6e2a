/*
 * Tests the engine's update check and its support tickets against the fixture's service. The
 * update check fetches the published version for the agent and returns the download URL only when
 * that version differs from this build's stamp and the reply is well formed; otherwise it returns
 * an empty string. Tickets are posted as a form with the support client key in the query, send_log
 * returns the HTTP status, and the service's ticket count shows whether a ticket was stored.
 */
#include "ServiceFixture.h"
#include "core/Encoding.h"
#include "core/InstallSettings.h"
#include "engine/Pelagor.h"

namespace {

class SupportTest : public ServiceTest {};

TEST_F(SupportTest, UpdateIsOfferedWhenThePublishedStampDiffers) {
    Pelagor* p = Pelagor::instance();
    // By default the service publishes this build's own stamp, so no update is offered. Exactly
    // one request is made, to the agent_linux version path.
    EXPECT_EQ(p->check_update(), "");  // the stand-in publishes this build's stamp
    ASSERT_EQ(recorded("/api/version/agent_linux").size(), 1u);

    // Any difference counts, whether newer, older or only a trailing space. A missing url, a
    // numeric version or a non-JSON body gives "".
    struct Case {
        std::string body;
        std::string result;
    } cases[] = {
        {"{\"version\":\"20141029\",\"url\":\"https://dl.example/agent\"}", ""},
        {"{\"version\":\"20150101\",\"url\":\"https://dl.example/agent\"}", "https://dl.example/agent"},
        {"{\"version\":\"20141028\",\"url\":\"https://dl.example/old\"}", "https://dl.example/old"},
        {"{\"version\":\"20141029 \",\"url\":\"https://dl.example/agent\"}", "https://dl.example/agent"},
        {"{\"version\":\"20150101\"}", ""},
        {"{\"version\":20150101,\"url\":\"https://dl.example/agent\"}", ""},
        {"Service Unavailable", ""},
    };
    for (const auto& c : cases) {
        // The path is a prefix covering the agent path, and count 1 makes each canned body answer
        // one check only.
        replyWith("/api/version/", 200, c.body, 1);
        EXPECT_EQ(p->check_update(), c.result) << c.body;
    }
    // An unreachable service gives "" rather than an error.
    pointAtClosedPort();
    EXPECT_EQ(p->check_update(), "");
}

TEST_F(SupportTest, TicketReachesTheDeskWithTheLogAttached) {
    const std::string logText = "line one\nline two\n";
    std::map<std::string, std::string> form = {
        {"email", "diver@example.com"},
        {"ticket[subject]", "Upload fails"},
        {"ticket[message]", "It stops at 50%\n User_id = 1"},
        {"ticket[attachments][][name]", "log.txt"},
        {"ticket[attachments][][data]", base64_encode(reinterpret_cast<const unsigned char*>(logText.data()),
                                                      static_cast<unsigned int>(logText.size()))},
        {"ticket[attachments][][content_type]", "text/plain"},
    };
    Pelagor* p = Pelagor::instance();
    // send_log returns the HTTP status of the ticket request, 200 here, and the service stores
    // exactly one ticket.
    EXPECT_EQ(p->send_log(form), 200);
    EXPECT_EQ(count("tickets"), 1);

    auto reqs = recorded("/desk/api/v1/tickets.json");
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].query["client"], InstallSettings::get("SUPPORT_CLIENT_KEY"));
    // The parts arrive sorted by name, not in the order they were written above.
    EXPECT_EQ(reqs[0].names, (std::vector<std::string>{"email", "ticket[attachments][][content_type]",
                                                       "ticket[attachments][][data]", "ticket[attachments][][name]",
                                                       "ticket[message]", "ticket[subject]"}));
    // The base64 attachment arrives byte for byte.
    EXPECT_EQ(reqs[0].values["ticket[attachments][][data]"], form["ticket[attachments][][data]"]);
}

TEST_F(SupportTest, RefusedOrUnreachableDeskGivesItsStatus) {
    Pelagor* p = Pelagor::instance();
    // A ticket without a subject is refused with 422 and nothing is stored.
    EXPECT_EQ(p->send_log({{"email", "diver@example.com"}, {"ticket[message]", "no subject here"}}), 422);
    // This variable replaces the installed client key, so the service refuses with 401; it is
    // removed again at once.
    setenv("NERELIO_SUPPORT_CLIENT_KEY", "NotTheDesksClientKey00", 1);
    EXPECT_EQ(p->send_log({{"email", "a@b.c"}, {"ticket[subject]", "s"}, {"ticket[message]", "m"}}), 401);
    unsetenv("NERELIO_SUPPORT_CLIENT_KEY");
    EXPECT_EQ(count("tickets"), 0);
    pointAtClosedPort();
    // An unreachable service gives status 0.
    EXPECT_EQ(p->send_log({{"email", "a@b.c"}, {"ticket[subject]", "s"}, {"ticket[message]", "m"}}), 0);
}

}  // namespace
