#pragma once
#include <sqlite3.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

// The stand-in service's storage in SQLite: accounts (passwords as salted PBKDF2 hashes), sessions
// and Facebook tokens (kept as SHA-256 digests of the token, never the token itself), uploads and
// support tickets. One connection, serialised by a lock.
class ServiceStore {
public:
    struct Account {
        int64_t id = 0;
        std::string email;
        std::string nickname;
    };

    explicit ServiceStore(const std::string& path);
    ~ServiceStore();
    ServiceStore(const ServiceStore&) = delete;
    ServiceStore& operator=(const ServiceStore&) = delete;

    // Creates the account or sets its password and nickname.
    int64_t putAccount(const std::string& email, const std::string& password, const std::string& nickname);
    bool checkPassword(const std::string& email, const std::string& password, Account& out);
    // The account linked to a Facebook user, created on first sign-in.
    Account facebookAccount(const std::string& fbid, const std::string& name);

    std::string newSession(int64_t accountId, int64_t expires);
    // 0 when the token is unknown; sets expires.
    int64_t sessionAccount(const std::string& token, int64_t& expires);

    std::string newFacebookToken(const std::string& fbid, int64_t expires);
    // Empty when the token is unknown or expired.
    std::string facebookUser(const std::string& token, int64_t now);

    int64_t addUpload(int64_t accountId, const std::map<std::string, std::string>& fields);
    std::map<std::string, std::string> upload(int64_t id);
    int64_t addTicket(const std::map<std::string, std::string>& fields);
    int64_t count(const std::string& table);

    static std::string randomHex(size_t bytes);
    static std::string sha256Hex(const std::string& text);

private:
    void exec(const char* sql);

    std::mutex m_mutex;
    sqlite3* m_db = nullptr;
};
