#include "ServiceStore.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <stdexcept>
#include <vector>

namespace {

const int kHashIterations = 60000;

std::string hex(const unsigned char* bytes, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s.push_back(digits[bytes[i] >> 4]);
        s.push_back(digits[bytes[i] & 15]);
    }
    return s;
}

std::string passwordHash(const std::string& password, const std::string& salt) {
    unsigned char out[32];
    PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                      reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                      kHashIterations, EVP_sha256(), sizeof out, out);
    return hex(out, sizeof out);
}

// A prepared statement that finalises itself.
class Statement {
public:
    Statement(sqlite3* db, const char* sql) {
        if (sqlite3_prepare_v2(db, sql, -1, &m_stmt, nullptr) != SQLITE_OK)
            throw std::runtime_error(std::string("SQL error: ") + sqlite3_errmsg(db));
    }
    ~Statement() { sqlite3_finalize(m_stmt); }
    Statement& bind(int i, const std::string& text) {
        sqlite3_bind_text(m_stmt, i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
        return *this;
    }
    Statement& bind(int i, int64_t n) {
        sqlite3_bind_int64(m_stmt, i, n);
        return *this;
    }
    bool step() {
        int rc = sqlite3_step(m_stmt);
        if (rc == SQLITE_ROW) return true;
        if (rc == SQLITE_DONE) return false;
        throw std::runtime_error(std::string("SQL error: ") + sqlite3_errmsg(sqlite3_db_handle(m_stmt)));
    }
    std::string text(int col) {
        const unsigned char* t = sqlite3_column_text(m_stmt, col);
        return t ? std::string(reinterpret_cast<const char*>(t), sqlite3_column_bytes(m_stmt, col)) : "";
    }
    int64_t integer(int col) { return sqlite3_column_int64(m_stmt, col); }

private:
    sqlite3_stmt* m_stmt = nullptr;
};

const char* const kUploadFields[] = {"apikey", "user_id", "computer_model", "verFormSend",
                                     "xmlFormSend", "logFormSend"};
const char* const kTicketFields[] = {"email", "ticket[subject]", "ticket[message]",
                                     "ticket[attachments][][name]", "ticket[attachments][][data]",
                                     "ticket[attachments][][content_type]"};

}  // namespace

ServiceStore::ServiceStore(const std::string& path) {
    if (sqlite3_open(path.c_str(), &m_db) != SQLITE_OK)
        throw std::runtime_error("cannot open database " + path);
    exec("PRAGMA journal_mode=WAL");
    exec("CREATE TABLE IF NOT EXISTS accounts (id INTEGER PRIMARY KEY, email TEXT UNIQUE, fbid TEXT UNIQUE,"
         " nickname TEXT NOT NULL, salt TEXT, hash TEXT)");
    exec("CREATE TABLE IF NOT EXISTS sessions (digest TEXT PRIMARY KEY, account_id INTEGER NOT NULL,"
         " expires INTEGER NOT NULL)");
    exec("CREATE TABLE IF NOT EXISTS facebook_tokens (digest TEXT PRIMARY KEY, fbid TEXT NOT NULL,"
         " expires INTEGER NOT NULL)");
    exec("CREATE TABLE IF NOT EXISTS uploads (id INTEGER PRIMARY KEY, account_id INTEGER NOT NULL,"
         " received INTEGER NOT NULL, auth_token_digest TEXT, apikey TEXT, user_id TEXT, computer_model TEXT,"
         " verFormSend TEXT, xmlFormSend TEXT, logFormSend TEXT)");
    exec("CREATE TABLE IF NOT EXISTS tickets (id INTEGER PRIMARY KEY, received INTEGER NOT NULL, email TEXT,"
         " subject TEXT, message TEXT, attachment_name TEXT, attachment_data TEXT, attachment_content_type TEXT)");
}

ServiceStore::~ServiceStore() { sqlite3_close(m_db); }

void ServiceStore::exec(const char* sql) {
    char* error = nullptr;
    if (sqlite3_exec(m_db, sql, nullptr, nullptr, &error) != SQLITE_OK) {
        std::string message = error ? error : "unknown";
        sqlite3_free(error);
        throw std::runtime_error("SQL error: " + message);
    }
}

std::string ServiceStore::randomHex(size_t bytes) {
    std::vector<unsigned char> buf(bytes);
    if (RAND_bytes(buf.data(), static_cast<int>(bytes)) != 1) throw std::runtime_error("no randomness");
    return hex(buf.data(), bytes);
}

std::string ServiceStore::sha256Hex(const std::string& text) {
    unsigned char out[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), out);
    return hex(out, sizeof out);
}

int64_t ServiceStore::putAccount(const std::string& email, const std::string& password,
                                 const std::string& nickname) {
    std::string salt = randomHex(16);
    std::string hash = passwordHash(password, salt);
    std::lock_guard<std::mutex> lock(m_mutex);
    Statement(m_db,
              "INSERT INTO accounts (email, nickname, salt, hash) VALUES (?1, ?2, ?3, ?4)"
              " ON CONFLICT(email) DO UPDATE SET nickname = ?2, salt = ?3, hash = ?4")
        .bind(1, email).bind(2, nickname).bind(3, salt).bind(4, hash).step();
    Statement find(m_db, "SELECT id FROM accounts WHERE email = ?1");
    find.bind(1, email);
    return find.step() ? find.integer(0) : 0;
}

bool ServiceStore::checkPassword(const std::string& email, const std::string& password, Account& out) {
    std::string salt, hash;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        Statement s(m_db, "SELECT id, nickname, salt, hash FROM accounts WHERE email = ?1 AND hash IS NOT NULL");
        s.bind(1, email);
        if (!s.step()) return false;
        out.id = s.integer(0);
        out.email = email;
        out.nickname = s.text(1);
        salt = s.text(2);
        hash = s.text(3);
    }
    std::string given = passwordHash(password, salt);
    return CRYPTO_memcmp(given.data(), hash.data(), std::min(given.size(), hash.size())) == 0 &&
           given.size() == hash.size();
}

ServiceStore::Account ServiceStore::facebookAccount(const std::string& fbid, const std::string& name) {
    std::lock_guard<std::mutex> lock(m_mutex);
    Statement(m_db, "INSERT OR IGNORE INTO accounts (fbid, nickname) VALUES (?1, ?2)").bind(1, fbid).bind(2, name).step();
    Statement s(m_db, "SELECT id, nickname FROM accounts WHERE fbid = ?1");
    s.bind(1, fbid);
    Account a;
    if (s.step()) {
        a.id = s.integer(0);
        a.nickname = s.text(1);
    }
    return a;
}

std::string ServiceStore::newSession(int64_t accountId, int64_t expires) {
    std::string token = randomHex(20);
    std::lock_guard<std::mutex> lock(m_mutex);
    Statement(m_db, "INSERT INTO sessions (digest, account_id, expires) VALUES (?1, ?2, ?3)")
        .bind(1, sha256Hex(token)).bind(2, accountId).bind(3, expires).step();
    return token;
}

int64_t ServiceStore::sessionAccount(const std::string& token, int64_t& expires) {
    std::lock_guard<std::mutex> lock(m_mutex);
    Statement s(m_db, "SELECT account_id, expires FROM sessions WHERE digest = ?1");
    s.bind(1, sha256Hex(token));
    if (!s.step()) return 0;
    expires = s.integer(1);
    return s.integer(0);
}

std::string ServiceStore::newFacebookToken(const std::string& fbid, int64_t expires) {
    std::string token = "EAAF" + randomHex(24);
    std::lock_guard<std::mutex> lock(m_mutex);
    Statement(m_db, "INSERT INTO facebook_tokens (digest, fbid, expires) VALUES (?1, ?2, ?3)")
        .bind(1, sha256Hex(token)).bind(2, fbid).bind(3, expires).step();
    return token;
}

std::string ServiceStore::facebookUser(const std::string& token, int64_t now) {
    std::lock_guard<std::mutex> lock(m_mutex);
    Statement s(m_db, "SELECT fbid FROM facebook_tokens WHERE digest = ?1 AND expires > ?2");
    s.bind(1, sha256Hex(token)).bind(2, now);
    return s.step() ? s.text(0) : std::string();
}

int64_t ServiceStore::addUpload(int64_t accountId, const std::map<std::string, std::string>& fields) {
    auto field = [&](const char* name) {
        auto it = fields.find(name);
        return it == fields.end() ? std::string() : it->second;
    };
    std::lock_guard<std::mutex> lock(m_mutex);
    Statement s(m_db,
                "INSERT INTO uploads (account_id, received, auth_token_digest, apikey, user_id, computer_model,"
                " verFormSend, xmlFormSend, logFormSend) VALUES (?1, strftime('%s','now'), ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
    s.bind(1, accountId).bind(2, sha256Hex(field("auth_token")));
    int i = 3;
    for (const char* name : kUploadFields) s.bind(i++, field(name));
    s.step();
    return sqlite3_last_insert_rowid(m_db);
}

std::map<std::string, std::string> ServiceStore::upload(int64_t id) {
    std::lock_guard<std::mutex> lock(m_mutex);
    Statement s(m_db,
                "SELECT apikey, user_id, computer_model, verFormSend, xmlFormSend, logFormSend, auth_token_digest"
                " FROM uploads WHERE id = ?1");
    s.bind(1, id);
    std::map<std::string, std::string> out;
    if (!s.step()) return out;
    int i = 0;
    for (const char* name : kUploadFields) out[name] = s.text(i++);
    out["auth_token_digest"] = s.text(i);
    return out;
}

int64_t ServiceStore::addTicket(const std::map<std::string, std::string>& fields) {
    std::lock_guard<std::mutex> lock(m_mutex);
    Statement s(m_db,
                "INSERT INTO tickets (received, email, subject, message, attachment_name, attachment_data,"
                " attachment_content_type) VALUES (strftime('%s','now'), ?1, ?2, ?3, ?4, ?5, ?6)");
    int i = 1;
    for (const char* name : kTicketFields) {
        auto it = fields.find(name);
        s.bind(i++, it == fields.end() ? std::string() : it->second);
    }
    s.step();
    return sqlite3_last_insert_rowid(m_db);
}

int64_t ServiceStore::count(const std::string& table) {
    if (table != "uploads" && table != "tickets" && table != "accounts" && table != "sessions") return -1;
    std::lock_guard<std::mutex> lock(m_mutex);
    Statement s(m_db, ("SELECT count(*) FROM " + table).c_str());
    return s.step() ? s.integer(0) : 0;
}
