/*
 * Keeps accounts, sessions, facebook tokens, uploads, their idempotency keys and support tickets
 * in one SQLite database. The constructor creates any missing tables. Every public method then
 * takes m_mutex around its statements, so the single connection is used by one thread at a time;
 * slow work such as password hashing runs before the lock. Session and facebook tokens, and an
 * upload's auth_token, are stored only as SHA-256 digests, and passwords only as salted PBKDF2
 * hashes. Statement and Transaction finalise or roll back on scope exit, and any SQL failure
 * surfaces as std::runtime_error.
 */
#include "ServiceStore.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <stdexcept>
#include <vector>

namespace {

const int kHashIterations = 60000;

// Two lowercase digits per byte, high half first: 0xA7 gives "a7".
std::string hex(const unsigned char* bytes, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s.push_back(digits[bytes[i] >> 4]);
        s.push_back(digits[bytes[i] & 15]);
    }
    return s;
}

// PBKDF2 with HMAC-SHA-256 and kHashIterations rounds gives 32 bytes, returned as 64 hex digits.
// The salt's hex text itself is the salt input.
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
    // A bad statement throws here, so every Statement that exists holds a prepared m_stmt.
    Statement(sqlite3* db, const char* sql) {
        if (sqlite3_prepare_v2(db, sql, -1, &m_stmt, nullptr) != SQLITE_OK)
            throw std::runtime_error(std::string("SQL error: ") + sqlite3_errmsg(db));
    }
    ~Statement() { sqlite3_finalize(m_stmt); }
    Statement& bind(int i, const std::string& text) {
        // SQLITE_TRANSIENT has SQLite take its own copy, so text may be a temporary.
        return check(sqlite3_bind_text64(m_stmt, i, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
    }
    // Binds without a copy: text must outlive the statement.
    Statement& bindStatic(int i, const std::string& text) {
        return check(sqlite3_bind_text64(m_stmt, i, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8));
    }
    Statement& bind(int i, int64_t n) { return check(sqlite3_bind_int64(m_stmt, i, n)); }
    // A row gives true and the end gives false; any other result throws with the connection's
    // message.
    bool step() {
        int rc = sqlite3_step(m_stmt);
        if (rc == SQLITE_ROW) return true;
        if (rc == SQLITE_DONE) return false;
        throw std::runtime_error(std::string("SQL error: ") + sqlite3_errmsg(sqlite3_db_handle(m_stmt)));
    }
    std::string text(int col) {
        const unsigned char* t = sqlite3_column_text(m_stmt, col);
        // A NULL column gives an empty string. The length comes from sqlite3_column_bytes, so
        // embedded zero bytes are kept.
        return t ? std::string(reinterpret_cast<const char*>(t), sqlite3_column_bytes(m_stmt, col)) : "";
    }
    int64_t integer(int col) { return sqlite3_column_int64(m_stmt, col); }

private:
    // A value the database refuses (too big, say) must fail the request, not be stored as NULL.
    Statement& check(int rc) {
        if (rc != SQLITE_OK)
            throw std::runtime_error(std::string("SQL error: ") + sqlite3_errstr(rc));
        return *this;
    }

    sqlite3_stmt* m_stmt = nullptr;
};

// Their order matches the parameters ?3 to ?8 of addUpload's INSERT and the first six columns of
// upload's SELECT.
const char* const kUploadFields[] = {"apikey", "user_id", "computer_model", "verFormSend",
                                     "xmlFormSend", "logFormSend"};
// Their order matches the parameters ?1 to ?6 of addTicket's INSERT.
const char* const kTicketFields[] = {"email", "ticket[subject]", "ticket[message]",
                                     "ticket[attachments][][name]", "ticket[attachments][][data]",
                                     "ticket[attachments][][content_type]"};

// Undoes a transaction unless it was committed.
class Transaction {
public:
    // IMMEDIATE takes the write lock at BEGIN, so a concurrent writer waits or fails before
    // reading instead of when it first writes.
    explicit Transaction(sqlite3* db) : m_db(db) { run("BEGIN IMMEDIATE"); }
    ~Transaction() {
        // An exception or early return rolls back whatever was done since BEGIN.
        if (!m_done) sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    void commit() {
        run("COMMIT");
        m_done = true;
    }

private:
    void run(const char* sql) {
        if (sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
            throw std::runtime_error(std::string("SQL error: ") + sqlite3_errmsg(m_db));
    }
    sqlite3* m_db;
    bool m_done = false;
};

}  // namespace

ServiceStore::ServiceStore(const std::string& path, int maxLength) {
    if (sqlite3_open(path.c_str(), &m_db) != SQLITE_OK)
        throw std::runtime_error("cannot open database " + path);
    // Caps the size of any string or blob, so a bind past it fails in Statement::check.
    if (maxLength > 0) sqlite3_limit(m_db, SQLITE_LIMIT_LENGTH, maxLength);
    exec("PRAGMA journal_mode=WAL");
    // IF NOT EXISTS lets the constructor run against an existing database without change.
    exec("CREATE TABLE IF NOT EXISTS accounts (id INTEGER PRIMARY KEY, email TEXT UNIQUE, fbid TEXT UNIQUE,"
         " nickname TEXT NOT NULL, salt TEXT, hash TEXT)");
    exec("CREATE TABLE IF NOT EXISTS sessions (digest TEXT PRIMARY KEY, account_id INTEGER NOT NULL,"
         " expires INTEGER NOT NULL)");
    exec("CREATE TABLE IF NOT EXISTS facebook_tokens (digest TEXT PRIMARY KEY, fbid TEXT NOT NULL,"
         " expires INTEGER NOT NULL)");
    exec("CREATE TABLE IF NOT EXISTS uploads (id INTEGER PRIMARY KEY, account_id INTEGER NOT NULL,"
         " received INTEGER NOT NULL, auth_token_digest TEXT, apikey TEXT, user_id TEXT, computer_model TEXT,"
         " verFormSend TEXT, xmlFormSend TEXT, logFormSend TEXT, completion_token TEXT)");
    // Uploads kept by an earlier version have no token, so their pages stay closed.
    if (!hasColumn("uploads", "completion_token")) exec("ALTER TABLE uploads ADD COLUMN completion_token TEXT");
    // The key is unique per account, so the same key from two accounts names two uploads.
    exec("CREATE TABLE IF NOT EXISTS upload_keys (account_id INTEGER NOT NULL, idempotency_key TEXT NOT NULL,"
         " upload_id INTEGER NOT NULL, status INTEGER NOT NULL, body TEXT NOT NULL,"
         " PRIMARY KEY (account_id, idempotency_key))");
    exec("CREATE TABLE IF NOT EXISTS tickets (id INTEGER PRIMARY KEY, received INTEGER NOT NULL, email TEXT,"
         " subject TEXT, message TEXT, attachment_name TEXT, attachment_data TEXT, attachment_content_type TEXT)");
}

ServiceStore::~ServiceStore() { sqlite3_close(m_db); }

void ServiceStore::exec(const char* sql) {
    char* error = nullptr;
    if (sqlite3_exec(m_db, sql, nullptr, nullptr, &error) != SQLITE_OK) {
        std::string message = error ? error : "unknown";
        // sqlite3_exec allocates the message, so it is freed after copying and before the throw.
        sqlite3_free(error);
        throw std::runtime_error("SQL error: " + message);
    }
}

bool ServiceStore::hasColumn(const char* table, const char* column) {
    Statement s(m_db, (std::string("SELECT 1 FROM pragma_table_info('") + table + "') WHERE name = ?1").c_str());
    s.bind(1, std::string(column));
    return s.step();
}

std::string ServiceStore::randomHex(size_t bytes) {
    std::vector<unsigned char> buf(bytes);
    // 16 bytes give 32 hex digits; a failed RAND_bytes throws rather than return weak text.
    if (RAND_bytes(buf.data(), static_cast<int>(bytes)) != 1) throw std::runtime_error("no randomness");
    return hex(buf.data(), bytes);
}

std::string ServiceStore::sha256Hex(const std::string& text) {
    unsigned char out[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), out);
    return hex(out, sizeof out);
}

bool ServiceStore::sameSecret(const std::string& a, const std::string& b) {
    // Different lengths return false without comparing; equal lengths compare in time independent
    // of where they differ.
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

int64_t ServiceStore::putAccount(const std::string& email, const std::string& password,
                                 const std::string& nickname) {
    // Salt and hash are made before the lock so PBKDF2 does not hold up other callers.
    std::string salt = randomHex(16);
    std::string hash = passwordHash(password, salt);
    std::lock_guard<std::mutex> lock(m_mutex);
    // An existing email keeps its id but gets the new nickname, salt and hash.
    Statement(m_db,
              "INSERT INTO accounts (email, nickname, salt, hash) VALUES (?1, ?2, ?3, ?4)"
              " ON CONFLICT(email) DO UPDATE SET nickname = ?2, salt = ?3, hash = ?4")
        .bind(1, email).bind(2, nickname).bind(3, salt).bind(4, hash).step();
    Statement find(m_db, "SELECT id FROM accounts WHERE email = ?1");
    find.bind(1, email);
    // The id is looked up by email because an update does not set the last insert rowid; 0 if no
    // row is found.
    return find.step() ? find.integer(0) : 0;
}

bool ServiceStore::checkPassword(const std::string& email, const std::string& password, Account& out) {
    std::string salt, hash;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Accounts without a hash, such as those made by facebookAccount, never match a password.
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
    // Compares the common length in constant time, then requires equal lengths; both hashes are
    // normally 64 digits.
    return CRYPTO_memcmp(given.data(), hash.data(), std::min(given.size(), hash.size())) == 0 &&
           given.size() == hash.size();
}

ServiceStore::Account ServiceStore::facebookAccount(const std::string& fbid, const std::string& name) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // An existing fbid keeps its first nickname; name is used only when the account is created.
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
    // 20 random bytes give a 40-digit token; only its digest is stored, so the raw token exists
    // only in the reply.
    std::string token = randomHex(20);
    std::lock_guard<std::mutex> lock(m_mutex);
    Statement(m_db, "INSERT INTO sessions (digest, account_id, expires) VALUES (?1, ?2, ?3)")
        .bind(1, sha256Hex(token)).bind(2, accountId).bind(3, expires).step();
    return token;
}

int64_t ServiceStore::sessionAccount(const std::string& token, int64_t& expires) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Expiry is not checked here; the stored time goes back through expires for the caller to
    // test. 0 means unknown.
    Statement s(m_db, "SELECT account_id, expires FROM sessions WHERE digest = ?1");
    s.bind(1, sha256Hex(token));
    if (!s.step()) return 0;
    expires = s.integer(1);
    return s.integer(0);
}

std::string ServiceStore::newFacebookToken(const std::string& fbid, int64_t expires) {
    // A fixed four-letter prefix followed by 48 hex digits.
    std::string token = "EAAF" + randomHex(24);
    std::lock_guard<std::mutex> lock(m_mutex);
    Statement(m_db, "INSERT INTO facebook_tokens (digest, fbid, expires) VALUES (?1, ?2, ?3)")
        .bind(1, sha256Hex(token)).bind(2, fbid).bind(3, expires).step();
    return token;
}

std::string ServiceStore::facebookUser(const std::string& token, int64_t now) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // A token whose expires equals now already counts as expired; an unknown or expired token
    // gives an empty string.
    Statement s(m_db, "SELECT fbid FROM facebook_tokens WHERE digest = ?1 AND expires > ?2");
    s.bind(1, sha256Hex(token)).bind(2, now);
    return s.step() ? s.text(0) : std::string();
}

ServiceStore::Reply ServiceStore::addUpload(int64_t accountId, const Fields& fields,
                                            const std::string& idempotencyKey,
                                            const std::function<Reply(int64_t, const std::string&)>& reply,
                                            bool& replayed) {
    static const std::string none;
    // A missing field gives a reference to the static none, which outlives any statement, so it
    // can be bound without copying.
    auto field = [&](const char* name) -> const std::string& {
        auto it = fields.find(name);
        return it == fields.end() ? none : it->second;
    };
    replayed = false;
    // Made before the lock so RAND_bytes is not called while holding m_mutex.
    std::string token = randomHex(16);
    std::lock_guard<std::mutex> lock(m_mutex);
    // The key check, the upload and the key's reply are one step, so a key is stored once even when
    // its requests arrive together.
    Transaction transaction(m_db);
    if (!idempotencyKey.empty()) {
        Statement known(m_db, "SELECT status, body FROM upload_keys WHERE account_id = ?1 AND idempotency_key = ?2");
        known.bind(1, accountId).bind(2, idempotencyKey);
        // A known key returns its stored reply. The early return leaves the transaction
        // uncommitted, and its destructor rolls back the read-only step.
        if (known.step()) {
            replayed = true;
            return Reply{static_cast<int>(known.integer(0)), known.text(1)};
        }
    }
    Statement s(m_db,
                "INSERT INTO uploads (account_id, received, auth_token_digest, apikey, user_id, computer_model,"
                " verFormSend, xmlFormSend, logFormSend, completion_token)"
                " VALUES (?1, strftime('%s','now'), ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
    // Only the digest of auth_token is kept.
    s.bind(1, accountId).bind(2, sha256Hex(field("auth_token")));
    int i = 3;
    // The documents are large: bound in place rather than copied.
    for (const char* name : kUploadFields) s.bindStatic(i++, field(name));
    // After the six upload fields at 3 to 8, i is 9, the completion_token parameter.
    s.bind(i, token);
    s.step();
    // Read under the same lock and transaction, so this is the id of the insert above.
    int64_t id = sqlite3_last_insert_rowid(m_db);
    // The reply is built inside the transaction: if reply throws, the upload is rolled back with
    // it.
    Reply out = reply(id, token);
    // The key's row keeps the exact status and body, so a repeat of the key gets the same answer.
    if (!idempotencyKey.empty())
        Statement(m_db,
                  "INSERT INTO upload_keys (account_id, idempotency_key, upload_id, status, body)"
                  " VALUES (?1, ?2, ?3, ?4, ?5)")
            .bind(1, accountId).bind(2, idempotencyKey).bind(3, id).bind(4, static_cast<int64_t>(out.status))
            .bind(5, out.body).step();
    transaction.commit();
    return out;
}

std::map<std::string, std::string> ServiceStore::upload(int64_t id) {
    std::lock_guard<std::mutex> lock(m_mutex);
    Statement s(m_db,
                "SELECT apikey, user_id, computer_model, verFormSend, xmlFormSend, logFormSend, auth_token_digest,"
                " completion_token, (SELECT idempotency_key FROM upload_keys WHERE upload_id = uploads.id)"
                " FROM uploads WHERE id = ?1");
    s.bind(1, id);
    std::map<std::string, std::string> out;
    // An unknown id gives an empty map.
    if (!s.step()) return out;
    int i = 0;
    for (const char* name : kUploadFields) out[name] = s.text(i++);
    out["auth_token_digest"] = s.text(i++);
    out["completion_token"] = s.text(i++);
    // An upload sent without a key has no upload_keys row; the subquery gives NULL, read as an
    // empty string.
    out["idempotency_key"] = s.text(i);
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
        // A missing field is stored as empty text, not as NULL.
        s.bind(i++, it == fields.end() ? std::string() : it->second);
    }
    s.step();
    return sqlite3_last_insert_rowid(m_db);
}

int64_t ServiceStore::count(const std::string& table) {
    // Only these table names reach the SQL, because the name is joined into it; any other name,
    // facebook_tokens included, returns -1.
    if (table != "uploads" && table != "tickets" && table != "accounts" && table != "sessions" &&
        table != "upload_keys")
        return -1;
    std::lock_guard<std::mutex> lock(m_mutex);
    Statement s(m_db, ("SELECT count(*) FROM " + table).c_str());
    return s.step() ? s.integer(0) : 0;
}
