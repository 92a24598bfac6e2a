#include "ServiceFixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <rapidjson/document.h>

#include "engine/Pelagor.h"

extern char** environ;

const char* const ServiceTest::kDemoEmail = "demo@nerelio.test";
const char* const ServiceTest::kDemoPassword = "Coral-Reef-42";

namespace {

void setSetting(const std::string& name, const std::string& value) {
    setenv(("NERELIO_" + name).c_str(), value.c_str(), 1);
}

}  // namespace

void ServiceTest::startService() {
    setenv("NERELIO_DEMO_EMAIL", kDemoEmail, 1);
    setenv("NERELIO_DEMO_PASSWORD", kDemoPassword, 1);
    int out[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::string log = Pelagor::homeFolder() + "service.log";
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    std::string tls = NERELIO_SERVICE_TLS;
    std::string cert = tls + "/server.pem", key = tls + "/server.key";
    // A restart keeps the port, so the agent's settings stay right.
    std::string port = std::to_string(m_port);
    const char* argv[] = {NERELIO_SERVICE_BIN, "--cert", cert.c_str(), "--key", key.c_str(), "--control",
                          "--port", port.c_str(), "--db", m_db.empty() ? ":memory:" : m_db.c_str(), nullptr};
    int rc = posix_spawn(&m_pid, NERELIO_SERVICE_BIN, &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    unsetenv("NERELIO_DEMO_PASSWORD");
    ASSERT_EQ(rc, 0) << "cannot start " << NERELIO_SERVICE_BIN;

    // The first line names the address: "nerelio-service listening on https://127.0.0.1:PORT/".
    std::string line;
    pollfd pfd{out[0], POLLIN, 0};
    while (line.find('\n') == std::string::npos && poll(&pfd, 1, 10000) > 0) {
        char buf[256];
        ssize_t n = read(out[0], buf, sizeof buf);
        if (n <= 0) break;
        line.append(buf, static_cast<size_t>(n));
    }
    close(out[0]);
    auto at = line.find("https://");
    ASSERT_NE(at, std::string::npos) << "the service did not start: " << line;
    m_base = line.substr(at, line.find('\n') - at);
    m_port = std::stoi(m_base.substr(m_base.rfind(':') + 1));
}

void ServiceTest::stopService() {
    if (m_pid <= 0) return;
    kill(m_pid, SIGTERM);
    int status = 0;
    waitpid(m_pid, &status, 0);
    m_pid = -1;
}

void ServiceTest::SetUp() {
    startService();
    if (HasFatalFailure()) return;
    std::string tls = NERELIO_SERVICE_TLS;
    setSetting("CA_BUNDLE", tls + "/ca.pem");
    pointAtOwnBase();
    setSetting("HTTP_CONNECT_TIMEOUT", "3");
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
    unsetenv("NERELIO_TEST_PARENT_SERVICE");
    stopService();
}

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
    setSetting("API_BASE", dead + "api/");
    setSetting("SUPPORT_TICKET_URL", dead + "desk/api/v1/tickets.json");
    setSetting("FACEBOOK_GRAPH", dead + "graph/");
}

std::unique_ptr<httplib::SSLClient> ServiceTest::control() {
    auto cli = std::make_unique<httplib::SSLClient>("127.0.0.1", m_port);
    cli->set_ca_cert_path((std::string(NERELIO_SERVICE_TLS) + "/ca.pem").c_str());
    cli->enable_server_certificate_verification(true);
    return cli;
}

void ServiceTest::fault(const std::string& path, const std::string& kind, const httplib::Params& extra) {
    httplib::Params params = extra;
    params.emplace("path", path);
    params.emplace("kind", kind);
    auto res = control()->Post("/control/fault", params);
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
}

void ServiceTest::replyWith(const std::string& path, int status, const std::string& body, int count) {
    fault(path, "reply", {{"status", std::to_string(status)}, {"body", body}, {"count", std::to_string(count)}});
}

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
            if (part["filename"].GetStringLength() || part["content_type"].GetStringLength()) r.plainParts = false;
        }
        out.push_back(r);
    }
    return out;
}

std::map<std::string, std::string> ServiceTest::storedUpload(int id) {
    std::map<std::string, std::string> out;
    auto res = control()->Get(("/control/upload/" + std::to_string(id)).c_str());
    if (!res || res->status != 200) return out;
    rapidjson::Document doc;
    doc.Parse(res->body.c_str());
    for (auto m = doc.MemberBegin(); m != doc.MemberEnd(); ++m)
        out[m->name.GetString()] = std::string(m->value.GetString(), m->value.GetStringLength());
    return out;
}

std::string ServiceTest::completionAddress(int id) {
    std::string url = storedUpload(id)["completion_form_url"];
    EXPECT_NE(url, "") << "no upload " << id;
    return url;
}

long ServiceTest::count(const std::string& table) {
    auto res = control()->Get(("/control/count/" + table).c_str());
    if (!res) return -1;
    rapidjson::Document doc;
    doc.Parse(res->body.c_str());
    return doc.IsObject() && doc.HasMember("count") ? static_cast<long>(doc["count"].GetInt64()) : -1;
}
