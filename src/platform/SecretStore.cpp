/*
 * Keeps string values under a service and account pair, in the Secret Service when one answers and
 * otherwise in a process-wide map. Every call shares one State behind one mutex. The first call
 * probes the service once, and that answer holds for the rest of the run. A value held in the map
 * shadows the service: read returns it first, and a successful store removes it. write wraps store
 * and turns a refusal into a logged false.
 */
#include "platform/SecretStore.h"

#include <libsecret/secret.h>

#include <map>
#include <mutex>

#include "core/Logger.h"
#include "platform/GlibHandles.h"

namespace {

// Items are found by the schema's name and its two string attributes. The entry with a null name
// ends the attribute list, and the trailing zeros fill the reserved fields.
const SecretSchema* schema() {
    static const SecretSchema s = {
        "org.nerelio.Agent.Profile",
        SECRET_SCHEMA_NONE,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    return &s;
}

using Attributes = glib::Owned<GHashTable, g_hash_table_unref>;
using Secret = glib::Owned<SecretValue, secret_value_unref>;

struct State {
    std::mutex mutex;
    bool probed = false;
    SecretService* service = nullptr;  // null: fall back to memory
    // Holds values by (service, account): all of them when no service answered, and any value the
    // service refused.
    std::map<std::pair<std::string, std::string>, std::string> memory;
};

State& state() {
    static State s;
    return s;
}

// Connects once; a missing bus or a bus without a Secret Service fails at once.
SecretService* connect(State& s) {
    if (!s.probed) {
        s.probed = true;
        GErrorPtr error;
        s.service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, glib::out(error));
        if (!s.service) {
            LOG_WARNING("Secret Service unavailable (%s); secure values are kept in memory for this run",
                        glib::message(error.get()).c_str());
        }
    }
    return s.service;
}

// The table borrows the key literals and the callers' string buffers, so it must not outlive
// service and account. Each call site uses it within the same full expression.
Attributes attributes(const std::string& service, const std::string& account) {
    Attributes a(g_hash_table_new(g_str_hash, g_str_equal));
    g_hash_table_insert(a.get(), const_cast<char*>("service"), const_cast<char*>(service.c_str()));
    g_hash_table_insert(a.get(), const_cast<char*>("account"), const_cast<char*>(account.c_str()));
    return a;
}

}  // namespace

std::string SecretStore::read(const std::string& service, const std::string& account) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    SecretService* ss = connect(s);
    auto kept = s.memory.find({service, account});
    // The map answers when there is no service or when it holds the key; a missing key gives an
    // empty string. A held value wins even with a service, so an older item does not replace a
    // refused store.
    if (!ss || kept != s.memory.end()) return kept == s.memory.end() ? std::string() : kept->second;
    GErrorPtr error;
    Secret value(secret_service_lookup_sync(ss, schema(), attributes(service, account).get(), nullptr,
                                            glib::out(error)));
    // A failed lookup and a missing item both give an empty string, and the error is not reported.
    if (!value) return std::string();
    gsize length = 0;
    const gchar* data = secret_value_get(value.get(), &length);
    return std::string(data ? data : "", data ? length : 0);
}

void SecretStore::store(const std::string& service, const std::string& account, const std::string& value) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    SecretService* ss = connect(s);
    if (!ss) {
        s.memory[{service, account}] = value;
        return;
    }
    // The value is passed with its own length, so zero bytes inside it are kept.
    Secret secret(secret_value_new(value.data(), static_cast<gssize>(value.size()), "application/octet-stream"));
    std::string label = service + " " + account;
    GErrorPtr error;
    // The Secret Service replaces an item with the same attributes.
    gboolean stored = secret_service_store_sync(ss, schema(), attributes(service, account).get(),
                                                SECRET_COLLECTION_DEFAULT, label.c_str(), secret.get(), nullptr,
                                                glib::out(error));
    if (stored) {
        // Once stored, the memory copy would only shadow the service's item in read, so it is
        // dropped.
        s.memory.erase({service, account});
        return;
    }
    const std::string why = glib::message(error.get());
    // A refused value serves this run from memory, and a stale item the service still holds is
    // not read in its place.
    s.memory[{service, account}] = value;
    throw NRException("The Secret Service could not store " + account + ": " + why);
}

bool SecretStore::write(const std::string& service, const std::string& account, const std::string& value) {
    try {
        store(service, account, value);
        return true;
    } catch (const NRException& e) {
        LOG_WARNING("%s; it is kept in memory for this run", e.what());
        return false;
    }
}

bool SecretStore::inMemory() {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.probed && !s.service;
}
