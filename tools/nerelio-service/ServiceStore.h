#pragma once
#include <sqlite3.h>

#include <cstdint>
#include <functional>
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

    // One reply of the service, as kept for a repeated upload.
    struct Reply {
        int status = 0;
        std::string body;
    };
    typedef std::map<std::string, std::string> Fields;

    // maxLength lowers SQLite's largest value (bytes) when positive.
    explicit ServiceStore(const std::string& path, int maxLength = 0);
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

    // Stores an upload with a fresh completion token and answers with reply(id, token). With an
    // idempotency key, that reply is kept under the key for the account, and a key seen before
    // stores nothing and gives back the first reply (replayed is then set). Throws when the upload
    // cannot be stored; nothing is kept then.
    Reply addUpload(int64_t accountId, const Fields& fields, const std::string& idempotencyKey,
                    const std::function<Reply(int64_t id, const std::string& token)>& reply, bool& replayed);
    // The stored fields, with completion_token and idempotency_key; empty when unknown.
    std::map<std::string, std::string> upload(int64_t id);
    int64_t addTicket(const std::map<std::string, std::string>& fields);
    int64_t count(const std::string& table);

    static std::string randomHex(size_t bytes);
    static std::string sha256Hex(const std::string& text);
    // Compares secrets in a time that does not depend on where they differ.
    static bool sameSecret(const std::string& a, const std::string& b);

private:
    void exec(const char* sql);
    bool hasColumn(const char* table, const char* column);

    std::mutex m_mutex;
    sqlite3* m_db = nullptr;
};
