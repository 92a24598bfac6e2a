#include <gtest/gtest.h>

#include <libsecret/secret.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/Logger.h"
#include "core/NRException.h"
#include "engine/Pelagor.h"
#include "platform/SecretStore.h"

namespace fs = std::filesystem;

namespace {

// True when some file below the folder holds the text in the clear.
bool appearsUnder(const std::string& folder, const std::string& text) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder, ec); it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (ec || !it->is_regular_file()) continue;
        std::ifstream in(it->path(), std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        if (s.str().find(text) != std::string::npos) return true;
    }
    return false;
}

const std::string kSession = "{\"user_id\":\"42\",\"token\":\"s3cr3t-t0ken-8f2a\"}";

TEST(KeyringSecretStore, RoundTripsReplacesAndStaysOffDisk) {
    ASSERT_NE(getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "run under tests/support/with-private-session.sh";
    EXPECT_EQ(Pelagor::readSecureProfile("user_info"), "");

    Pelagor::writeSecureProfile("user_info", kSession);
    EXPECT_EQ(Pelagor::readSecureProfile("user_info"), kSession);
    EXPECT_FALSE(SecretStore::inMemory());

    Pelagor::writeSecureProfile("user_info", "short");
    EXPECT_EQ(Pelagor::readSecureProfile("user_info"), "short");

    // Values are bytes of exact length, including bytes that would end a C string.
    const std::string binary("a\0b\xff", 4);
    Pelagor::writeSecureProfile("auth_token7", binary);
    EXPECT_EQ(Pelagor::readSecureProfile("auth_token7"), binary);
    EXPECT_EQ(Pelagor::readSecureProfile("auth_token8"), "");

    // Another application's item with the same account stays apart.
    SecretStore::write("OtherApp", "user_info", "theirs");
    EXPECT_EQ(Pelagor::readSecureProfile("user_info"), "short");

    Pelagor::writeSecureProfile("auth_token9", kSession);
    EXPECT_FALSE(appearsUnder(getenv("HOME"), "s3cr3t-t0ken-8f2a"));
    EXPECT_EQ(Logger::toString().find("s3cr3t"), std::string::npos);
}

// Runs after the round trip: it locks the keyring for the rest of the process. A locked
// collection makes the daemon ask for the password; without a display that prompt fails at once,
// with one it would wait for a person.
TEST(KeyringSecretStore, RefusedWriteIsReportedAndKeptForTheRun) {
    ASSERT_NE(getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "run under tests/support/with-private-session.sh";
    if (getenv("DISPLAY") || getenv("WAYLAND_DISPLAY")) GTEST_SKIP() << "the keyring would prompt on the display";
    Pelagor::writeSecureProfile("auth_token3", "stored");
    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, &error);
    ASSERT_NE(service, nullptr);
    GList* collections = secret_service_get_collections(service);
    ASSERT_GT(secret_service_lock_sync(service, collections, nullptr, nullptr, &error), 0);
    g_list_free_full(collections, g_object_unref);
    g_object_unref(service);

    Logger::clear();
    EXPECT_FALSE(Pelagor::writeSecureProfile("user_info", kSession));
    EXPECT_NE(Logger::toString().find("WARNING"), std::string::npos);
    EXPECT_EQ(Logger::toString().find("s3cr3t"), std::string::npos);
    EXPECT_EQ(Pelagor::readSecureProfile("user_info"), kSession);
    try {
        Pelagor::storeSecureProfile("auth_token3", "refused");
        ADD_FAILURE() << "no exception";
    } catch (const NRException& e) {
        const std::string what = e.what();
        EXPECT_EQ(what.rfind("The Secret Service could not store auth_token3: ", 0), 0u) << what;
        EXPECT_GT(what.size(), std::string("The Secret Service could not store auth_token3: ").size());
    }
    // The refused value, not the older one the keyring still holds.
    EXPECT_EQ(Pelagor::readSecureProfile("auth_token3"), "refused");
    EXPECT_FALSE(appearsUnder(getenv("HOME"), "s3cr3t-t0ken-8f2a"));
}

TEST(NoServiceSecretStore, KeepsValuesInMemoryAndWarnsOnce) {
    ASSERT_EQ(getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr);
    Logger::clear();
    EXPECT_EQ(Pelagor::readSecureProfile("user_info"), "");
    Pelagor::writeSecureProfile("user_info", kSession);
    EXPECT_EQ(Pelagor::readSecureProfile("user_info"), kSession);
    Pelagor::writeSecureProfile("user_info", "replaced");
    EXPECT_EQ(Pelagor::readSecureProfile("user_info"), "replaced");
    EXPECT_TRUE(SecretStore::inMemory());

    std::string log = Logger::toString();
    size_t first = log.find("WARNING");
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(log.find("WARNING", first + 1), std::string::npos);
    EXPECT_EQ(log.find("s3cr3t"), std::string::npos);
    EXPECT_FALSE(appearsUnder(Pelagor::homeFolder(), "s3cr3t-t0ken-8f2a"));
}

}  // namespace
