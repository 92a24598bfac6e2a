#pragma once
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/types.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "StandInServiceProcess.h"
#include "api/ServerAPI.h"
#include "engine/Pelagor.h"
#include "core/NRException.h"

// One request as the stand-in service received it.
struct Recorded {
    std::string method;
    std::string path;
    std::map<std::string, std::string> headers;  // names in lower case
    std::map<std::string, std::string> query;
    std::vector<std::string> names;  // form parts, in arrival order
    std::map<std::string, std::string> values;
    std::map<std::string, size_t> sizes;
    bool plainParts = true;  // no part had a file name or a content type
};

// A client that keeps its session and offline records where the engine's own client does.
class StoredClient : public ServerAPI {
public:
    StoredClient() { setStore(&Pelagor::clientStore()); }
};

// A client whose transport the tests may call directly, under its lock as the operations do.
class TestClient : public StoredClient {
public:
    int get(const std::string& url) {
        std::lock_guard<std::mutex> lock(m_lock);
        return shttp_get(url);
    }
    int post(const std::string& url, const Form& form) {
        std::lock_guard<std::mutex> lock(m_lock);
        return shttp_post(url, form);
    }
    std::string response() {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_response;
    }
};

// Starts the stand-in service on an ephemeral port for each test and points the installation
// settings at it; the control client steers its faults and reads back the requests.
class ServiceTest : public ::testing::Test {
protected:
    static const char* const kDemoEmail;
    static const char* const kDemoPassword;

    void SetUp() override;
    void TearDown() override;

    // The service's address, ending in "/".
    std::string base() const { return m_base; }
    std::string api() const { return m_base + "api/"; }
    // A port on which nothing listens.
    static int closedPort();
    // Points every setting at a port where nothing listens.
    void pointAtClosedPort();
    // Stops the service; startService brings it back on the same port, with the same data when
    // m_db names a file (set before SetUp).
    void stopService();
    void startService();
    // Call before a death test: its child (which runs SetUp again) then ends the service it started
    // and uses this one, so that no service outlives the child holding the test's pipe open.
    void shareServiceWithDeathTestChild();

    // Makes requests to `path` (a prefix) misbehave: kind "reply", "stall" or "drop".
    void fault(const std::string& path, const std::string& kind, const httplib::Params& extra = {});
    void replyWith(const std::string& path, int status, const std::string& body, int count = -1);
    // The requests received so far, optionally only those to `path`.
    std::vector<Recorded> recorded(const std::string& path = "");
    std::map<std::string, std::string> storedUpload(int id);
    // The completion address the service gave upload `id` (it holds a random token).
    std::string completionAddress(int id);
    long count(const std::string& table);
    std::unique_ptr<httplib::SSLClient> control();

    void pointAtOwnBase();

    StandInServiceProcess m_service;
    int m_port = 0;
    std::string m_base;
    std::string m_db;
};
