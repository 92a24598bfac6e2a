#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/Logger.h"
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
