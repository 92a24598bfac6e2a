// The stand-in service over HTTPS on loopback, as any client sees it: refusals, repeated uploads,
// body limits, failed storage and completion addresses.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>
#include <rapidjson/document.h>

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "StandInServiceProcess.h"
#include "TestPaths.h"

namespace {

const char* const kApiKey = "ServiceTestKey01";
const char* const kAppId = "123456789012345";
const char* const kEmail = "diver@nerelio.test";
const char* const kPassword = "Kelp-Forest-7";
const std::string kTls = TestPaths::serviceTls;

std::string jsonString(const std::string& body, const char* name) {
    rapidjson::Document doc;
    doc.Parse(body.c_str());
    if (!doc.IsObject() || !doc.HasMember(name) || !doc[name].IsString()) return "";
    return doc[name].GetString();
}

// What a refusal says: {"success":false,"message":...}.
std::string refusal(const std::string& message) { return "{\"success\":false,\"message\":\"" + message + "\"}"; }

int connectLoopback(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Writes raw bytes over TLS and reads the reply until the server closes or `seconds` pass; for
// requests no well-behaved client library would send.
std::string rawExchange(int port, const std::string& request, int seconds = 10) {
    std::string reply;
    int fd = connectLoopback(port);
    if (fd < 0) return reply;
    timeval tv{seconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_connect(ssl) == 1 && SSL_write(ssl, request.data(), static_cast<int>(request.size())) > 0) {
        char buf[4096];
        int n;
        while ((n = SSL_read(ssl, buf, sizeof buf)) > 0) reply.append(buf, static_cast<size_t>(n));
    }
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    close(fd);
    return reply;
}


// The first flight of a TLS handshake, as a client would send it.
std::string clientHello(SSL_CTX* ctx) {
    SSL* ssl = SSL_new(ctx);
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl, in, out);
    SSL_connect(ssl);
    std::string hello;
    char buf[4096];
    int n;
    while ((n = BIO_read(out, buf, sizeof buf)) > 0) hello.append(buf, static_cast<size_t>(n));
    SSL_free(ssl);
    return hello;
}

// True once the server has closed the connection; waits up to half a second for a sign of it. A
// TLS server may send session tickets meanwhile, which are not the end.
bool closedWithin(int fd, SSL* ssl) {
    pollfd pfd{fd, POLLIN, 0};
    if (poll(&pfd, 1, 500) <= 0) return false;
    char c;
    if (!ssl) {
        ssize_t n = recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
        return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
    }
    int n = SSL_peek(ssl, &c, 1);
    return n > 0 || SSL_get_error(ssl, n) != SSL_ERROR_WANT_READ;
}

// Sends `data` a byte every 3 s, within the service's read time-out, until the service closes the
// connection or `limit` seconds pass; returns the seconds it was kept open.
double trickle(int fd, SSL* ssl, const std::string& data, double limit) {
    // Looking for the end must never wait for data.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    auto start = std::chrono::steady_clock::now();
    auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
    for (size_t i = 0; elapsed() < limit; ++i) {
        if (i % 6 == 0 && i / 6 < data.size()) {
            bool sent = ssl ? SSL_write(ssl, &data[i / 6], 1) == 1 : send(fd, &data[i / 6], 1, MSG_NOSIGNAL) == 1;
            if (!sent) break;
        }
        if (closedWithin(fd, ssl)) break;
    }
    return elapsed();
}

int statusOf(const std::string& rawReply) {
    return rawReply.compare(0, 9, "HTTP/1.1 ") == 0 ? std::atoi(rawReply.c_str() + 9) : 0;
}

// Starts the service with the given options on an ephemeral port; signs the demo diver in.
class StandInServiceTest : public ::testing::Test {
protected:
    void start(std::vector<std::string> options = {}) {
        // A refused body may meet a closed connection.
        signal(SIGPIPE, SIG_IGN);
        setenv("NERELIO_DEMO_EMAIL", kEmail, 1);
        setenv("NERELIO_DEMO_PASSWORD", kPassword, 1);
        setenv("NERELIO_API_KEY", kApiKey, 1);
        setenv("NERELIO_FACEBOOK_APP_ID", kAppId, 1);
        ASSERT_EQ(m_service.start(TestPaths::serviceBin, kTls, options), "");
        m_base = m_service.base();
        m_port = m_service.port();

        auto login = client()->Post("/api/login_email",
                                    httplib::Params{{"apikey", kApiKey}, {"email", kEmail}, {"password", kPassword}});
        ASSERT_TRUE(login);
        m_token = jsonString(login->body, "token");
        ASSERT_NE(m_token, "") << login->body;
    }

    std::unique_ptr<httplib::SSLClient> client() {
        auto cli = std::make_unique<httplib::SSLClient>("127.0.0.1", m_port);
        cli->set_ca_cert_path((kTls + "/ca.pem").c_str());
        cli->enable_server_certificate_verification(true);
        cli->set_read_timeout(20, 0);
        return cli;
    }

    httplib::MultipartFormDataItems form(const std::string& xml, const std::string& token = "",
                                         const std::string& userId = "1") {
        return {{"apikey", kApiKey, "", ""},
                {"user_id", userId, "", ""},
                {"auth_token", token.empty() ? m_token : token, "", ""},
                {"computer_model", "SUUNTO EMU", "", ""},
                {"xmlFormSend", xml, "", ""},
                {"logFormSend", "log", "", ""},
                {"verFormSend", "test", "", ""}};
    }

    httplib::Result upload(const httplib::MultipartFormDataItems& items, const std::string& key = "") {
        httplib::Headers headers;
        if (!key.empty()) headers.emplace("Idempotency-Key", key);
        return client()->Post("/api/computerupload.json", headers, items);
    }

    long count(const std::string& table) {
        auto res = client()->Get(("/control/count/" + table).c_str());
        if (!res) return -1;
        rapidjson::Document doc;
        doc.Parse(res->body.c_str());
        return doc.IsObject() && doc.HasMember("count") ? static_cast<long>(doc["count"].GetInt64()) : -1;
    }

    // A second diver, signed in through the fake Facebook: returns its user id and sets its token.
    std::string facebookDiver(std::string& token) {
        auto cli = client();
        auto dialog = cli->Get(("/facebook/dialog/oauth?client_id=" + std::string(kAppId) +
                                "&response_type=token&redirect_uri=" + m_base + "connect/login_success.html")
                                   .c_str());
        if (!dialog) return "";
        std::string location = dialog->get_header_value("Location");
        auto at = location.find("access_token=");
        if (at == std::string::npos) return "";
        std::string fbtoken = location.substr(at + 13, location.find('&', at) - at - 13);
        auto login = cli->Post("/api/login_fb", httplib::Params{{"apikey", kApiKey},
                                                                {"fbtoken", fbtoken},
                                                                {"fbid", "100000000000001"}});
        if (!login) return "";
        token = jsonString(login->body, "token");
        rapidjson::Document doc;
        doc.Parse(login->body.c_str());
        return doc.HasMember("user") ? std::to_string(doc["user"]["id"].GetInt64()) : "";
    }

    StandInServiceProcess m_service;
    int m_port = 0;
    std::string m_base;
    std::string m_token;
};

TEST_F(StandInServiceTest, SessionRefusalsAnswer401AndOtherRefusalsKeepTheirStatus) {
    // Sign-ins end as they are made.
    start({"--session-seconds", "0"});
    std::string fresh = m_token;
    struct Case {
        const char* name;
        std::string path;
        httplib::MultipartFormDataItems items;
        int status;
        std::string body;
    } cases[] = {
        {"unknown token", "/api/computerupload.json", form("<x/>", "no-such-token"), 401,
         refusal("Please sign in to upload dives")},
        {"another diver's id", "/api/computerupload.json", form("<x/>", fresh, "2"), 401,
         refusal("Please sign in to upload dives")},
        {"expired session", "/api/computerupload.json", form("<x/>", fresh), 401,
         refusal("Your session has expired, please sign in again")},
        {"unknown API key", "/api/computerupload.json", {{"apikey", "wrong", "", ""}}, 200,
         refusal("Unknown API key")},
        {"wrong password", "/api/login_email",
         {{"apikey", kApiKey, "", ""}, {"email", kEmail, "", ""}, {"password", "wrong", "", ""}}, 200,
         refusal("Invalid email or password")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto res = client()->Post(c.path.c_str(), c.items);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, c.status);
        EXPECT_EQ(res->body, c.body);
        EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
        EXPECT_EQ(res->has_header("WWW-Authenticate"), c.status == 401);
    }
    EXPECT_EQ(count("uploads"), 0);
}

TEST_F(StandInServiceTest, RepeatedIdempotencyKeyGivesTheFirstReplyAndStoresNothing) {
    start();
    auto first = upload(form("<first/>"), "key-A");
    ASSERT_TRUE(first);
    ASSERT_EQ(first->status, 200) << first->body;
    // The document differs: still the first reply, since the key says it is the same upload.
    auto again = upload(form("<again/>"), "key-A");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, first->status);
    EXPECT_EQ(again->body, first->body);
    EXPECT_EQ(count("uploads"), 1);

    auto other = upload(form("<other/>"), "key-B");
    ASSERT_TRUE(other);
    EXPECT_NE(other->body, first->body);
    // Without the header every upload is stored.
    for (int i = 0; i < 2; ++i) EXPECT_EQ(upload(form("<plain/>"))->status, 200);
    EXPECT_EQ(count("uploads"), 4);
    EXPECT_EQ(count("upload_keys"), 2);

    auto stored = client()->Get("/control/upload/1");
    ASSERT_TRUE(stored);
    EXPECT_EQ(jsonString(stored->body, "xmlFormSend"), "<first/>");
    EXPECT_EQ(jsonString(stored->body, "idempotency_key"), "key-A");

    // Keys belong to their account: another diver's same key is another upload.
    std::string token;
    std::string id = facebookDiver(token);
    ASSERT_NE(id, "");
    auto theirs = upload(form("<theirs/>", token, id), "key-A");
    ASSERT_TRUE(theirs);
    EXPECT_EQ(theirs->status, 200);
    EXPECT_NE(theirs->body, first->body);
    EXPECT_EQ(count("uploads"), 5);

    // A refused upload keeps no key; a key longer than the service keeps is refused.
    EXPECT_EQ(upload(form("<x/>", "no-such-token"), "key-C")->status, 401);
    EXPECT_EQ(upload(form("<x/>"), std::string(201, 'k'))->status, 400);
    EXPECT_EQ(count("upload_keys"), 3);
    EXPECT_EQ(count("uploads"), 5);
}

TEST_F(StandInServiceTest, SameKeyArrivingTogetherIsStoredOnce) {
    start();
    const int senders = 8;
    std::vector<std::string> replies(senders);
    std::vector<std::thread> threads;
    for (int i = 0; i < senders; ++i)
        threads.emplace_back([&, i] {
            auto res = upload(form("<dive/>"), "together");
            if (res) replies[static_cast<size_t>(i)] = std::to_string(res->status) + " " + res->body;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(std::set<std::string>(replies.begin(), replies.end()).size(), 1u) << replies[0];
    EXPECT_EQ(replies[0].compare(0, 4, "200 "), 0) << replies[0];
    EXPECT_EQ(count("uploads"), 1);
}

TEST_F(StandInServiceTest, BodiesOverTheLimitAreRefusedWith413) {
    start({"--max-body-mb", "1"});
    // Raw requests, since a client library that writes the whole body before reading meets the closed
    // connection instead of the reply. Bodies are sent only where the header announces none.
    const std::string partHead = "--b\r\nContent-Disposition: form-data; name=\"xmlFormSend\"\r\n\r\n";
    char size[16];
    snprintf(size, sizeof size, "%zx", partHead.size());
    std::string chunked = size + ("\r\n" + partHead + "\r\n");
    for (int i = 0; i < 20; ++i) chunked += "10000\r\n" + std::string(0x10000, 'd') + "\r\n";
    chunked += "0\r\n\r\n";
    const std::string over = refusal("The upload is larger than the service accepts (1048576 bytes)");
    const std::string notANumber = refusal("The request's Content-Length is not a number");
    struct Case {
        const char* name;
        std::string headers;
        std::string body;
        int status;
        std::string reply;
    } cases[] = {
        {"just over the limit", "Content-Length: 1048577\r\n", "", 413, over},
        {"300 MB", "Content-Length: 314572800\r\n", "", 413, over},
        {"300 MB, asking to continue", "Content-Length: 314572800\r\nExpect: 100-continue\r\n", "", 413, over},
        {"1.25 MB chunked: counted as it arrives",
         "Transfer-Encoding: chunked\r\nContent-Type: multipart/form-data; boundary=b\r\n", chunked, 413, over},
        {"length not a number", "Content-Length: 12abc\r\n", "", 400, notANumber},
        {"negative length", "Content-Length: -1\r\n", "", 400, notANumber},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string type = c.headers.find("Content-Type") == std::string::npos
                               ? "Content-Type: application/x-www-form-urlencoded\r\n"
                               : "";
        std::string reply = rawExchange(m_port, "POST /api/computerupload.json HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                                                    c.headers + type + "\r\n" + c.body);
        EXPECT_EQ(statusOf(reply), c.status) << reply;
        auto body = reply.find("\r\n\r\n");
        EXPECT_EQ(body == std::string::npos ? "" : reply.substr(body + 4), c.reply) << reply;
    }

    // A body within the limit is stored, and the refusals stored nothing.
    auto res = upload(form(std::string(900 * 1024, 'd')));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << res->body;
    EXPECT_EQ(count("uploads"), 1);
}

TEST_F(StandInServiceTest, RequestsTricklingPastTheirDeadlineAreCut) {
    start({"--request-deadline", "2", "--body-min-rate", "1000"});
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    const std::string upload = "POST /api/computerupload.json HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                               "Content-Type: multipart/form-data; boundary=b\r\nContent-Length: 100000\r\n\r\n";
    struct Case {
        const char* name;
        bool tls;           // the handshake is done before the trickle
        std::string sent;   // at once, after the handshake
        std::string drip;   // a byte every 3 s
    } cases[] = {
        {"the handshake", false, "", clientHello(ctx)},
        {"the headers", true, "", upload},
        {"the body", true, upload, "--b\r\nContent-Disposition: form-data; name=\"xmlFormSend\"\r\n\r\n" +
                                       std::string(1000, 'd')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int fd = connectLoopback(m_port);
        ASSERT_GE(fd, 0);
        SSL* ssl = nullptr;
        if (c.tls) {
            ssl = SSL_new(ctx);
            SSL_set_fd(ssl, fd);
            ASSERT_EQ(SSL_connect(ssl), 1);
            if (!c.sent.empty()) {
                ASSERT_GT(SSL_write(ssl, c.sent.data(), static_cast<int>(c.sent.size())), 0);
            }
        }
        // Left alone, the trickle would keep the connection for the whole 12 s.
        EXPECT_LT(trickle(fd, ssl, c.drip, 12), 8);
        if (ssl) SSL_free(ssl);
        close(fd);
    }
    SSL_CTX_free(ctx);

    // A body that keeps moving has time for its size, and the service still serves.
    const std::string form = "--b\r\nContent-Disposition: form-data; name=\"apikey\"\r\n\r\n" + std::string(kApiKey) +
                             "\r\n--b\r\nContent-Disposition: form-data; name=\"pad\"\r\n\r\n" +
                             std::string(8000, 'p') + "\r\n--b--\r\n";
    httplib::Headers headers;
    auto res = client()->Post(
        "/api/computerupload.json", headers, form.size(),
        [&](size_t offset, size_t length, httplib::DataSink& sink) {
            // 2000 bytes a second: twice the rate asked, for longer than the grace time.
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            sink.write(form.data() + offset, std::min<size_t>(length, 1000));
            return true;
        },
        "multipart/form-data; boundary=b");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 401) << res->body;  // read whole, then refused for want of a session
}

TEST_F(StandInServiceTest, UploadsThatAreNoFormAreRefusedFromTheirHeaders) {
    start();
    const std::string wrongType = refusal("Dives are sent as multipart/form-data");
    struct Case {
        const char* name;
        std::string headers;
    } cases[] = {
        {"url-encoded", "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 1000\r\n"},
        {"plain bytes, chunked", "Content-Type: application/octet-stream\r\nTransfer-Encoding: chunked\r\n"},
        {"no type", "Content-Length: 1000\r\n"},
        {"another multipart", "Content-Type: multipart/mixed; boundary=b\r\nContent-Length: 1000\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Only the headers: a service that waited for the body would answer after its read time-out,
        // with another status.
        std::string reply =
            rawExchange(m_port, "POST /api/computerupload.json HTTP/1.1\r\nHost: 127.0.0.1\r\n" + c.headers + "\r\n");
        EXPECT_EQ(statusOf(reply), 415) << reply;
        auto body = reply.find("\r\n\r\n");
        EXPECT_EQ(body == std::string::npos ? "" : reply.substr(body + 4), wrongType);
    }
    EXPECT_EQ(count("uploads"), 0);
}

TEST_F(StandInServiceTest, UploadTheDatabaseCannotHoldAnswers500AndStoresNothing) {
    // SQLite refuses values over its length limit; lowered here so a small document reaches it.
    start({"--db-max-length", "100000"});
    auto res = upload(form(std::string(150000, 'd')), "key-too-big");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 500);
    EXPECT_EQ(jsonString(res->body, "message"), "The upload could not be stored: SQL error: string or blob too big")
        << res->body;
    EXPECT_NE(res->body.find("\"success\":false"), std::string::npos);
    EXPECT_EQ(count("uploads"), 0);
    EXPECT_EQ(count("upload_keys"), 0);

    // The key was not spent on the failure.
    res = upload(form("<dive/>"), "key-too-big");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << res->body;
    EXPECT_EQ(count("uploads"), 1);
}

TEST_F(StandInServiceTest, CompletionPageOpensOnlyWithTheAddressFromTheReply) {
    start();
    auto first = upload(form("<first/>"));
    auto second = upload(form("<second/>"));
    ASSERT_TRUE(first && second);
    std::string url = jsonString(first->body, "completion_form_url");
    std::string otherUrl = jsonString(second->body, "completion_form_url");
    ASSERT_EQ(url.rfind(m_base + "uploads/1/complete?t=", 0), 0u) << url;
    std::string path = url.substr(m_base.size() - 1);
    std::string token = path.substr(path.find("?t=") + 3);
    EXPECT_EQ(token.size(), 32u);  // 128 random bits
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
    EXPECT_NE(token, otherUrl.substr(otherUrl.find("?t=") + 3));

    auto page = client()->Get(path.c_str());
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_NE(page->body.find("SUUNTO EMU"), std::string::npos);
    EXPECT_EQ(page->get_header_value("Referrer-Policy"), "no-referrer");

    std::string wrong = token;
    wrong[0] = wrong[0] == '0' ? '1' : '0';
    const std::vector<std::string> guesses{"/uploads/1/complete",
                                           "/uploads/1/complete?t=",
                                           "/uploads/1/complete?t=" + wrong,
                                           "/uploads/1/complete?t=" + token.substr(0, 31),
                                           "/uploads/1/complete?t=" + token + "0",
                                           "/uploads/2/complete?t=" + token,
                                           "/uploads/99999999999999999999999/complete?t=" + token};
    for (const std::string& guess : guesses) {
        auto res = client()->Get(guess.c_str());
        ASSERT_TRUE(res) << guess;
        EXPECT_EQ(res->status, 404) << guess;
        EXPECT_EQ(res->body.find("first"), std::string::npos) << guess;
    }
}

}  // namespace
