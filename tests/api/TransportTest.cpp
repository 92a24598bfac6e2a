/*
 * Tests the HTTP transport under ServerAPI through TestClient, which calls the transport's get and
 * post under the client's lock, and checks what the fixture's service recorded. The cases cover
 * how forms are encoded, how the status and body reach the caller, failures reported as status 0
 * with an empty response, https as the only scheme (also after redirects), certificate checking,
 * cookies kept across clients in private files, time limits, and requests from two threads running
 * one after the other.
 */
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "ServiceFixture.h"
#include "core/Logger.h"

namespace {

using Clock = std::chrono::steady_clock;

class TransportTest : public ServiceTest {};

TEST_F(TransportTest, FormPartsGoInByteOrderOfNamesAsPlainTextParts) {
    TestClient client;
    ServerAPI::Form form;
    // Names mixing upper and lower case, an underscore and digits show the sort order.
    for (const char* name : {"xmlFormSend", "auth_token", "Zulu", "apikey", "_under", "B2", "b1"})
        form[name] = std::string("value of ") + name;
    // The echo path has no handler, so the status is 404, but the request is still recorded.
    ASSERT_EQ(client.post(api() + "echo", form), 404);

    auto reqs = recorded("/api/echo");
    ASSERT_EQ(reqs.size(), 1u);
    // Byte order puts upper case (B, Z) before '_' and '_' before lower case, so "B2" precedes
    // "b1".
    EXPECT_EQ(reqs[0].names,
              (std::vector<std::string>{"B2", "Zulu", "_under", "apikey", "auth_token", "b1", "xmlFormSend"}));
    EXPECT_TRUE(reqs[0].plainParts);
    EXPECT_EQ(reqs[0].values["auth_token"], "value of auth_token");
    EXPECT_EQ(reqs[0].headers["user-agent"], "NerelioAgent");
}

TEST_F(TransportTest, PostNeverAsksForContinueAndSendsLargeValuesWhole) {
    TestClient client;
    // A 3 MiB value with one byte changed at 1234 shows the value arrives whole and unaltered.
    std::string big(3 * 1024 * 1024, 'x');
    big[1234] = 'y';
    ASSERT_EQ(client.post(api() + "echo", {{"big", big}, {"cut", std::string("before\0after", 12)}}), 404);

    auto reqs = recorded("/api/echo");
    ASSERT_EQ(reqs.size(), 1u);
    // No "expect" header means the body is sent without waiting for a 100 Continue.
    EXPECT_EQ(reqs[0].headers.count("expect"), 0u) << reqs[0].headers["expect"];
    EXPECT_EQ(reqs[0].sizes["big"], big.size());
    EXPECT_EQ(reqs[0].values["big"][1234], 'y');
    // A value goes up to its first zero byte, like a terminated string.
    EXPECT_EQ(reqs[0].values["cut"], "before");
}

TEST_F(TransportTest, StatusAndBodyOfAnyReplyReachTheCaller) {
    TestClient client;
    const std::string body = "{\"success\":false,\"message\":\"internal\"}";
    // The canned reply has no count, so it answers both requests.
    replyWith("/api/broken", 500, body);
    EXPECT_EQ(client.post(api() + "broken", {{"a", "1"}}), 500);
    EXPECT_EQ(client.response(), body);
    EXPECT_EQ(client.get(api() + "broken"), 500);
    EXPECT_EQ(client.response(), body);
}

TEST_F(TransportTest, UnreachableServiceGivesStatusZeroAndNoBody) {
    TestClient client;
    std::string dead = "https://127.0.0.1:" + std::to_string(closedPort()) + "/";
    // A closed port, and below it a name that cannot be resolved, give status 0; the response is
    // empty.
    EXPECT_EQ(client.post(dead + "api/computerupload.json", {{"a", "1"}}), 0);
    EXPECT_EQ(client.get(dead + "api/version/agent_linux"), 0);
    EXPECT_EQ(client.response(), "");
    EXPECT_EQ(client.get("https://unresolvable.invalid/"), 0);
}

TEST_F(TransportTest, BrokenReplyLeavesNoPartialBody) {
    TestClient client;
    // The drop fault cuts the reply off, and the caller gets status 0 with no partial body, for
    // GET and POST alike.
    fault("/api/version", "drop");
    EXPECT_EQ(client.get(api() + "version/agent_linux"), 0);
    EXPECT_EQ(client.response(), "");
    EXPECT_EQ(client.post(api() + "version/agent_linux", {{"a", "1"}}), 0);
}

TEST_F(TransportTest, OnlyHttpsIsSpokenAlsoAfterRedirects) {
    TestClient client;
    // The same service over plain http, which must be refused even though it is local.
    const std::string httpSame = "http://127.0.0.1:" + std::to_string(m_port) + "/";
    struct Case {
        const char* name;
        std::string url;
    } cases[] = {
        {"plain http", httpSame},
        {"local file", "file:///etc/hostname"},
        {"redirect to a local file", api() + "to-file"},
        {"redirect to plain http", api() + "to-http"},
    };
    fault("/api/to-file", "reply", {{"status", "302"}, {"location", "file:///etc/hostname"}});
    fault("/api/to-http", "reply", {{"status", "302"}, {"location", httpSame}});
    for (const auto& c : cases) {
        // Every case, whether direct or reached through a redirect, gives status 0 and an empty
        // response.
        EXPECT_EQ(client.get(c.url), 0) << c.name;
        EXPECT_EQ(client.response(), "") << c.name;
    }
    // Redirects to https are followed.
    fault("/api/to-home", "reply", {{"status", "302"}, {"location", base()}});
    // The redirect to the service's https address is followed, and its home page comes back.
    EXPECT_EQ(client.get(api() + "to-home"), 200);
    EXPECT_NE(client.response().find("Nerelio"), std::string::npos);
}

TEST_F(TransportTest, PeerMustBeTrusted) {
    TestClient client;
    // With a bundle path that does not exist no peer can be verified, and with the system's
    // authorities the service is unknown, so both requests give 0.
    setenv("NERELIO_CA_BUNDLE", "/nonexistent/ca.pem", 1);
    EXPECT_EQ(client.get(base()), 0);
    unsetenv("NERELIO_CA_BUNDLE");  // the system's authorities do not know the stand-in either
    EXPECT_EQ(client.get(base()), 0);
}

TEST_F(TransportTest, CookiesCarryOverToLaterRequestsAndOtherClientsPrivately) {
    {
        // The first reply sets the cookie, the second request of this client carries it, and a new
        // client then sends the same cookie, so cookies live in the shared file rather than in the
        // client.
        TestClient first;
        ASSERT_EQ(first.get(base()), 200);
        ASSERT_EQ(first.get(base()), 200);
    }
    TestClient second;
    ASSERT_EQ(second.post(api() + "echo", {{"a", "1"}}), 404);
    auto reqs = recorded();
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[0].headers.count("cookie"), 0u);
    EXPECT_NE(reqs[1].headers["cookie"].find("nerelio_visit="), std::string::npos);
    EXPECT_EQ(reqs[2].headers["cookie"], reqs[1].headers["cookie"]);

    struct stat st;
    // The cookie folder must be readable only by its owner (0700) and the file only by its owner
    // (0600).
    ASSERT_EQ(stat(ServerAPI::cookieFolder().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(stat(ServerAPI::cookieFile().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(TransportTest, StalledServiceFailsWithinTheTimeOuts) {
    TestClient client;
    // The service holds the reply for 30 seconds. Both requests must give up with 0, and both
    // together within 20 seconds.
    fault("/api/slow", "stall", {{"seconds", "30"}});
    auto start = Clock::now();
    EXPECT_EQ(client.post(api() + "slow", {{"a", "1"}}), 0);
    EXPECT_EQ(client.get(api() + "slow"), 0);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(20));

    // A peer that accepts the connection but never answers the handshake.
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Binding to port 0 takes a free port, which getsockname reads back. The kernel completes TCP
    // connects on the listen queue, but nothing ever answers the TLS handshake.
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(s, 4), 0);
    socklen_t len = sizeof addr;
    getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
    start = Clock::now();
    EXPECT_EQ(client.get("https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/"), 0);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(20));
    close(s);
}

TEST_F(TransportTest, RequestsFromTwoThreadsRunOneAfterTheOther) {
    StoredClient client;
    // Only the first version request is held for 1 second. The second thread starts 300 ms later,
    // while the first is still waiting.
    fault("/api/version", "stall", {{"seconds", "1"}, {"count", "1"}});
    Clock::time_point firstDone, secondDone;
    std::thread first([&] {
        client.check_update();
        firstDone = Clock::now();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::thread second([&] {
        client.get_id_from_token("none");
        secondDone = Clock::now();
    });
    first.join();
    second.join();
    // The second request finishes no earlier than the first, and the service saw the version
    // request before the one to /graph/me, so the second waited for the client's lock.
    EXPECT_GE(secondDone, firstDone);
    auto reqs = recorded();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].path, "/api/version/agent_linux");
    EXPECT_EQ(reqs[1].path, "/graph/me");
}

}  // namespace
