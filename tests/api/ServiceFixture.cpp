/*
 * Starts a local TLS test service for each test and points the agent's settings at it; those
 * settings are read from NERELIO_ environment variables. SetUp starts the service, then sets the
 * addresses, the test CA and short timeouts, and signs the shared engine out. TearDown stops the
 * service. Tests shape the service's behaviour through its /control endpoints, calling fault or
 * replyWith before the request they affect. They then read what it received with recorded,
 * storedUpload and count.
 */
#include "ServiceFixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <rapidjson/document.h>

#include "engine/Pelagor.h"
#include "TestPaths.h"

// Also handed to the service through the environment when it starts, so the demo account exists
// there.
const char* const ServiceTest::kDemoEmail = "demo@nerelio.test";
const char* const ServiceTest::kDemoPassword = "Coral-Reef-42";

namespace {

// Overwrites any earlier value, so the last call wins.
void setSetting(const std::string& name, const std::string& value) {
    setenv(("NERELIO_" + name).c_str(), value.c_str(), 1);
}

}  // namespace

void ServiceTest::startService() {
    setenv("NERELIO_DEMO_EMAIL", kDemoEmail, 1);
    setenv("NERELIO_DEMO_PASSWORD", kDemoPassword, 1);
    // A restart keeps the port, so the agent's settings stay right.
    const std::string why =
        m_service.start(TestPaths::serviceBin, TestPaths::serviceTls,
                        {"--port", std::to_string(m_port), "--db", m_db.empty() ? ":memory:" : m_db},
                        Pelagor::homeFolder() + "service.log");
    // The password leaves this process's environment once the child has started with it. An empty
    // why means the start succeeded.
    unsetenv("NERELIO_DEMO_PASSWORD");
    ASSERT_EQ(why, "");
    m_base = m_service.base();
    // Read back so the port of the first start is reused by later restarts and by control().
    m_port = m_service.port();
}

void ServiceTest::stopService() { m_service.stop(); }

void ServiceTest::SetUp() {
    startService();
    // startService reports failure through a fatal assertion that only returns from startService
    // itself. This check stops SetUp there.
    if (HasFatalFailure()) return;
    std::string tls = TestPaths::serviceTls;
    setSetting("CA_BUNDLE", tls + "/ca.pem");
    pointAtOwnBase();
    setSetting("HTTP_CONNECT_TIMEOUT", "3");
    // Short connect and stall timeouts keep tests against a dead port or a stalling reply brief.
    setSetting("HTTP_STALL_TIMEOUT", "2");

    // Each test starts signed out with no offline records, also when the whole program runs in one
    // process.
    Pelagor::instance()->logoff();
    Pelagor::writeProfile("maximumNumberOffline", "");
    Pelagor::writeProfile("completion_form_url", "");
}

void ServiceTest::pointAtOwnBase() {
    setSetting("API_BASE", m_base + "api/");
    setSetting("SERVICE_WEB", m_base);
    setSetting("SERVICE_HOME", m_base);
    setSetting("SUPPORT_TICKET_URL", m_base + "desk/api/v1/tickets.json");
    setSetting("FACEBOOK_WEB", m_base + "facebook/");
    setSetting("FACEBOOK_GRAPH", m_base + "graph/");
}

void ServiceTest::shareServiceWithDeathTestChild() {
    const char* parent = getenv("NERELIO_TEST_PARENT_SERVICE");
    if (!parent) {
        setenv("NERELIO_TEST_PARENT_SERVICE", m_base.c_str(), 1);
        return;
    }
    stopService();
    m_base = parent;
    m_port = std::stoi(m_base.substr(m_base.rfind(':') + 1));
    pointAtOwnBase();
}

void ServiceTest::TearDown() {
    // Cleared so the next test's fixture acts as the parent again.
    unsetenv("NERELIO_TEST_PARENT_SERVICE");
    stopService();
}

// Binding port 0 on loopback lets the system pick a free port. Closing the socket leaves nothing
// listening, so connections there are refused.
int ServiceTest::closedPort() {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
    close(s);
    return ntohs(addr.sin_port);
}

void ServiceTest::pointAtClosedPort() {
    std::string dead = "https://127.0.0.1:" + std::to_string(closedPort()) + "/";
    // The web addresses stay on the live service; only the API, ticket and graph calls fail.
    setSetting("API_BASE", dead + "api/");
    setSetting("SUPPORT_TICKET_URL", dead + "desk/api/v1/tickets.json");
    setSetting("FACEBOOK_GRAPH", dead + "graph/");
}

std::unique_ptr<httplib::SSLClient> ServiceTest::control() {
    auto cli = std::make_unique<httplib::SSLClient>("127.0.0.1", m_port);
    cli->set_ca_cert_path((std::string(TestPaths::serviceTls) + "/ca.pem").c_str());
    // The control client checks the service certificate against the test CA.
    cli->enable_server_certificate_verification(true);
    return cli;
}

void ServiceTest::fault(const std::string& path, const std::string& kind, const httplib::Params& extra) {
    httplib::Params params = extra;
    params.emplace("path", path);
    params.emplace("kind", kind);
    // Fails the test if the service cannot be reached or does not accept the fault.
    auto res = control()->Post("/control/fault", params);
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
}

void ServiceTest::replyWith(const std::string& path, int status, const std::string& body, int count) {
    // count bounds how many requests get this reply.
    fault(path, "reply", {{"status", std::to_string(status)}, {"body", body}, {"count", std::to_string(count)}});
}

// Returns an empty list when the service cannot be reached or answers with something other than an
// array. An empty path keeps every request.
std::vector<Recorded> ServiceTest::recorded(const std::string& path) {
    std::vector<Recorded> out;
    auto res = control()->Get("/control/requests");
    if (!res) return out;
    rapidjson::Document doc;
    doc.Parse(res->body.c_str());
    if (!doc.IsArray()) return out;
    auto text = [](const rapidjson::Value& v) { return std::string(v.GetString(), v.GetStringLength()); };
    for (const auto& entry : doc.GetArray()) {
        Recorded r;
        r.method = text(entry["method"]);
        r.path = text(entry["path"]);
        if (!path.empty() && r.path != path) continue;
        for (auto m = entry["headers"].MemberBegin(); m != entry["headers"].MemberEnd(); ++m) {
            std::string name = text(m->name);
            // Header names are lowercased, so lookups such as idempotency-key work whatever case
            // was sent.
            for (char& c : name) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
            r.headers[name] = text(m->value);
        }
        for (auto m = entry["query"].MemberBegin(); m != entry["query"].MemberEnd(); ++m)
            r.query[text(m->name)] = text(m->value);
        for (const auto& part : entry["parts"].GetArray()) {
            std::string name = text(part["name"]);
            r.names.push_back(name);
            r.values[name] = text(part["value"]);
            r.sizes[name] = part["size"].GetUint64();
            // A part with a file name or a content type marks the request as not plain form
            // fields.
            if (part["filename"].GetStringLength() || part["content_type"].GetStringLength()) r.plainParts = false;
        }
        out.push_back(r);
    }
    return out;
}

std::map<std::string, std::string> ServiceTest::storedUpload(int id) {
    std::map<std::string, std::string> out;
    auto res = control()->Get(("/control/upload/" + std::to_string(id)).c_str());
    // An empty map when the upload does not exist.
    if (!res || res->status != 200) return out;
    rapidjson::Document doc;
    doc.Parse(res->body.c_str());
    for (auto m = doc.MemberBegin(); m != doc.MemberEnd(); ++m)
        out[m->name.GetString()] = std::string(m->value.GetString(), m->value.GetStringLength());
    return out;
}

std::string ServiceTest::completionAddress(int id) {
    std::string url = storedUpload(id)["completion_form_url"];
    // EXPECT rather than ASSERT, so the caller gets an empty address and the test goes on.
    EXPECT_NE(url, "") << "no upload " << id;
    return url;
}

long ServiceTest::count(const std::string& table) {
    auto res = control()->Get(("/control/count/" + table).c_str());
    if (!res) return -1;
    rapidjson::Document doc;
    doc.Parse(res->body.c_str());
    // -1 when there is no reply or the body has no count.
    return doc.IsObject() && doc.HasMember("count") ? static_cast<long>(doc["count"].GetInt64()) : -1;
}
