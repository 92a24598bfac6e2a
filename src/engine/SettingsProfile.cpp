/*
 * Keeps the user's settings as a file of name = "value"; lines, shared by every program of the
 * user. update() is the only path that writes: it takes an flock on lockPath() with a bounded
 * wait, then re-reads and parses the file. It lets its callback edit a Change, sets an unparsable
 * file aside, writes the result through save() and records the new file's Identity. Reads go
 * through refresh(), which reloads only when the file's Identity differs from the one last seen.
 * write() is best effort: when the save fails, it keeps the value in m_unsaved, which reads prefer
 * until an update touches that key.
 */
#include "engine/SettingsProfile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <cstdio>
#include <algorithm>
#include <cstring>


#include "core/Logger.h"
#include "core/UniqueFd.h"
#include "core/NRException.h"

namespace {

using Identity = SettingsProfile::Identity;

std::string reason(int error) { return std::strerror(error); }

// Size and modification time change when the file is rewritten in place, while device and inode
// change when another file is renamed over it.
Identity identityOf(const struct stat& st) {
    Identity id;
    id.exists = true;
    id.dev = st.st_dev;
    id.ino = st.st_ino;
    id.size = st.st_size;
    id.mtime = st.st_mtim;
    return id;
}

// The whole file in one read; 0 or the errno that stopped it (ENOENT: there is no file).
int readWhole(const std::string& path, std::string& text, Identity& id) {
    UniqueFd f(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    // An absent file returns ENOENT from open, and id is filled in only once fstat has succeeded.
    if (f.get() < 0) return errno;
    struct stat st;
    if (fstat(f.get(), &st) != 0) return errno;
    if (S_ISDIR(st.st_mode)) return EISDIR;
    id = identityOf(st);
    text.clear();
    // The size is only a hint: the loop reads until read returns 0, so a file that grew meanwhile
    // is still read whole.
    text.reserve(static_cast<size_t>(st.st_size));
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(f.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return 0;
        text.append(buffer, static_cast<size_t>(n));
    }
}

// The settings' syntax: exactly what format() writes (and libconfig writes for string settings),
// name = "value"; with blanks between, read in time linear in the file. Anything else (comments,
// other kinds of value, "@include", NUL bytes) is refused: libconfig would read such a file
// differently, follow it into other files, or take time quadratic in its size.
class Parser {
public:
    explicit Parser(const std::string& text) : t(text) {}

    SettingsProfile::Values parse() {
        SettingsProfile::Values v;
        // i is moved to the first NUL so that the error names its line.
        if (t.find('\0') != std::string::npos) {
            i = t.find('\0');
            fail("NUL byte");
        }
        for (;;) {
            skipSpace();
            if (i >= t.size()) break;
            size_t start = i;
            while (i < t.size() && nameChar(t[i])) ++i;
            SettingsProfile::Values::Entry e{t.substr(start, i - start), std::string()};
            if (!SettingsProfile::validName(e.name)) fail("syntax error");
            skipSpace();
            if (!at('=')) fail("syntax error");
            ++i;
            skipSpace();
            if (!at('"')) fail("only text settings are kept here");
            ++i;
            string(e.value);
            skipSpace();
            if (!at(';')) fail("syntax error");
            ++i;
            // index maps each name to its place in entries, so a second a = "2"; after a = "1";
            // fails as a duplicate.
            if (!v.index.emplace(e.name, v.entries.size()).second) fail("duplicate setting name");
            v.entries.push_back(std::move(e));
        }
        return v;
    }

private:
    static bool nameChar(char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
               c == '_';
    }
    static int hex(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    [[noreturn]] void fail(const char* what) const {
        throw NRException("line " + std::to_string(line()) + ": " + what);
    }
    int line() const {
        size_t upTo = std::min(i, t.size());
        return 1 + static_cast<int>(std::count(t.begin(), t.begin() + static_cast<long>(upTo), '\n'));
    }
    bool at(char c) const { return i < t.size() && t[i] == c; }

    void skipSpace() {
        while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\r' || t[i] == '\n')) ++i;
    }

    // The body of one string literal, after its opening quote: the bytes format() leaves as they
    // are and the escapes it writes.
    void string(std::string& out) {
        for (;;) {
            size_t stop = i;
            // Takes a whole run of plain bytes at once, which keeps the parse linear. Bytes from
            // 0x80 up count as plain because the comparison is unsigned.
            while (stop < t.size() && t[stop] != '"' && t[stop] != '\\' &&
                   static_cast<unsigned char>(t[stop]) >= 0x20)
                ++stop;
            if (stop == t.size()) fail("unterminated string");
            out.append(t, i, stop - i);
            i = stop;
            if (t[i] == '"') {
                ++i;
                return;
            }
            // The scan stopped at a quote, a backslash or a byte below 0x20. A byte below 0x20 is
            // refused because quote() always escapes those.
            if (t[i] != '\\') fail("control character in a string");
            if (i + 1 >= t.size()) fail("unterminated string");
            char e = t[i + 1];
            const char* simple = std::strchr("\\\"nrtf", e);
            // The e test excludes the terminator that strchr would otherwise match. The escape's
            // place picks the byte: 'n' is third in both strings, giving a newline.
            if (simple && e) {
                out += "\\\"\n\r\t\f"[simple - "\\\"nrtf"];
                i += 2;
            } else if (e == 'x' && i + 3 < t.size() && hex(t[i + 2]) >= 0 && hex(t[i + 3]) >= 0) {
                char byte = static_cast<char>(hex(t[i + 2]) * 16 + hex(t[i + 3]));
                // libconfig's strings end at a NUL: such a value would read differently there.
                if (!byte) fail("NUL byte in a string");
                out += byte;
                i += 4;
            } else {
                fail("unknown escape in a string");
            }
        }
    }

    const std::string& t;
    size_t i = 0;
};

// Inverse of Parser::string. Quotes and backslashes are escaped, the four named controls get their
// letters, and other bytes below 0x20 become \x plus two uppercase hex digits (byte 7 gives \x07).
// Every other byte is written as it is.
void quote(std::string& out, const std::string& value) {
    static const char digits[] = "0123456789ABCDEF";
    out += '"';
    for (char c : value) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\f': out += "\\f"; break;
        default:
            if (static_cast<unsigned char>(c) < 0x20) {
                out += "\\x";
                out += digits[(c >> 4) & 0xF];
                out += digits[c & 0xF];
            } else {
                out += c;
            }
        }
    }
    out += '"';
}

SettingsProfile::Values parseFile(const std::string& text) { return Parser(text).parse(); }

// Copies an unparsable file to the first free name of path.unreadable, .unreadable.1, ...; an
// earlier copy is never replaced.
void keepAside(const std::string& path, const std::string& text) {
    // O_EXCL makes an existing name fail with EEXIST, so the loop moves on to the next name. After
    // 1000 names in use, it gives up.
    for (int i = 0; i < 1000; ++i) {
        std::string aside = path + ".unreadable" + (i ? "." + std::to_string(i) : std::string());
        UniqueFd f(open(aside.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (f.get() < 0) {
            if (errno == EEXIST) continue;
            throw NRException("Cannot keep the unreadable settings file as " + aside + ": " + reason(errno));
        }
        if (!f.writeAll(text.data(), text.size()) || fsync(f.get()) != 0) {
            int error = errno;
            // A partial copy is removed before the error is reported.
            unlink(aside.c_str());
            throw NRException("Cannot keep the unreadable settings file as " + aside + ": " + reason(error));
        }
        LOG_WARNING("Unreadable settings file kept as %s", aside.c_str());
        return;
    }
    throw NRException("Cannot keep the unreadable settings file " + path + ": too many earlier copies");
}

// Writes a temporary file beside the profile, flushes it to disk and renames it over the old
// one, so a crash or a full disk mid-write never leaves a truncated profile.
Identity save(const std::string& path, const SettingsProfile::Values& values) {
    const std::string failed = "Cannot save the settings in " + path + ": ";
    const std::string text = SettingsProfile::format(values);
    // A file the next start would refuse is never written: that start would set every setting aside.
    try {
        // The text is parsed back before anything is written. A failure throws with the parser's
        // words and leaves the old file as it was.
        Parser(text).parse();
    } catch (const NRException& e) {
        throw NRException(failed + "the settings would not read back (" + e.what() + ")");
    }
    std::string tmp = path + ".XXXXXX";
    // mkstemp creates the temporary file beside the profile, so the rename stays within one file
    // system and replaces the profile in one step.
    int fd = mkstemp(&tmp[0]);
    if (fd < 0) throw NRException(failed + reason(errno));
    UniqueFd f(fd);
    int error = 0;
    if (!f.writeAll(text.data(), text.size())) error = errno;
    if (!error && fsync(fd) != 0) error = errno;
    struct stat st;
    Identity id;
    // The Identity comes from the temporary file's descriptor before the rename. The rename keeps
    // the inode, so this is what refresh will later stat.
    if (!error && fstat(fd, &st) == 0) id = identityOf(st);
    // release() hands the descriptor over so it is closed once, here, and close's own error is
    // checked too.
    if (close(f.release()) != 0 && !error) error = errno;
    if (!error && rename(tmp.c_str(), path.c_str()) != 0) error = errno;
    if (error) {
        unlink(tmp.c_str());
        throw NRException(failed + reason(error));
    }
    // The rename itself reaches the disk with its folder.
    std::string folder = path.substr(0, path.rfind('/') + 1);
    UniqueFd dir(open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0) fsync(dir.get());
    return id;
}

}  // namespace

bool SettingsProfile::Identity::operator==(const Identity& o) const {
    // Every field must match, down to the nanoseconds of the modification time.
    return exists == o.exists && dev == o.dev && ino == o.ino && size == o.size &&
           mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec;
}

// Shared by every profile in the process and atomic, so setLockWait may be called from any thread;
// the default is 10 s.
std::atomic<long> SettingsProfile::s_lockWaitMs{10000};
// Counts reloads, saves and best-effort values kept in memory across all profiles; changes()
// returns it.
std::atomic<unsigned long> SettingsProfile::s_changes{0};

void SettingsProfile::setLockWait(std::chrono::milliseconds wait) { s_lockWaitMs = static_cast<long>(wait.count()); }

std::chrono::milliseconds SettingsProfile::lockWait() { return std::chrono::milliseconds(s_lockWaitMs.load()); }

int SettingsProfile::leadingNumber(const std::string& text) {
    long long n = 0;
    for (char c : text) {
        // Stops at the first non-digit, or once n passes 100000000, so the next step stays within
        // int. "42abc" gives 42, while "" and "x" give 0.
        if (c < '0' || c > '9' || n > 100000000) break;
        n = n * 10 + (c - '0');
    }
    return static_cast<int>(n);
}

const SettingsProfile::Values::Entry* SettingsProfile::Values::find(const std::string& name) const {
    auto it = index.find(name);
    return it == index.end() ? nullptr : &entries[it->second];
}

SettingsProfile::Values SettingsProfile::parse(const std::string& text) { return parseFile(text); }

std::string SettingsProfile::format(const Values& values) {
    std::string out;
    for (const auto& e : values.entries) {
        out += e.name;
        out += " = ";
        quote(out, e.value);
        out += ";\n";
    }
    return out;
}

bool SettingsProfile::validName(const std::string& name) {
    if (name.empty() || !((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z') || name[0] == '*'))
        return false;
    for (char c : name) {
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
              c == '_'))
            return false;
    }
    // libconfig reads these as booleans, never as names.
    return strcasecmp(name.c_str(), "true") != 0 && strcasecmp(name.c_str(), "false") != 0;
}

// ---------------------------------------------------------------- one locked change

std::string SettingsProfile::Change::read(const std::string& key) const {
    // Reads the change's own values, so a write made earlier in the same change is seen.
    const Values::Entry* e = m_values.find(key);
    return e ? e->value : std::string();
}

void SettingsProfile::Change::write(const std::string& key, const std::string& value) {
    if (!validName(key)) throw NRException("\"" + key + "\" cannot name a setting");
    // libconfig's strings end at a NUL; so do ours, so every reader sees the same value.
    std::string text = value.substr(0, value.find('\0'));
    auto it = m_values.index.find(key);
    // A new name is appended, so the file keeps names in the order they were first written. An
    // existing name is changed in place.
    if (it == m_values.index.end()) {
        m_values.index.emplace(key, m_values.entries.size());
        m_values.entries.push_back({key, std::move(text)});
    } else {
        m_values.entries[it->second].value = std::move(text);
    }
    // m_touched tells update() which best-effort values this change has now saved.
    m_touched.insert(key);
}

void SettingsProfile::Change::remove(const std::string& key) {
    auto it = m_values.index.find(key);
    if (it == m_values.index.end()) return;
    size_t at = it->second;
    m_values.entries.erase(m_values.entries.begin() + static_cast<long>(at));
    m_values.index.erase(it);
    // Erasing shifts every later entry down by one, so their index places are renumbered: removing
    // a from a, b, c gives b 0 and c 1.
    for (size_t k = at; k < m_values.entries.size(); ++k) m_values.index[m_values.entries[k].name] = k;
    m_touched.insert(key);
}

std::vector<std::string> SettingsProfile::Change::names() const {
    std::vector<std::string> out;
    for (const Values::Entry& e : m_values.entries) out.push_back(e.name);
    return out;
}

int SettingsProfile::Change::bump(const std::string& counterKey) {
    std::string counter = read(counterKey);
    // An empty or missing counter starts at 0. Otherwise the leading number goes up by one: "5"
    // gives 6, and "x" gives 1.
    int n = counter.empty() ? 0 : leadingNumber(counter) + 1;
    write(counterKey, std::to_string(n));
    return n;
}

// ---------------------------------------------------------------- the profile

SettingsProfile::SettingsProfile(std::string path) : m_path(std::move(path)) {}

SettingsProfile::~SettingsProfile() = default;

void SettingsProfile::load() {
    std::lock_guard<std::mutex> lock(m_mutex);
    reload();
}

void SettingsProfile::reload() {
    // Every reload counts as a change, whether or not the file could be read.
    ++s_changes;
    std::string text;
    Identity id;
    int error = readWhole(m_path, text, id);
    m_seen = id;
    // m_values is emptied first, so a file that cannot be read or parsed leaves no settings
    // behind.
    m_values = Values();
    if (error == ENOENT) return;  // a first run
    if (error) {
        LOG_WARNING("Settings file %s cannot be read (%s)", m_path.c_str(), reason(error).c_str());
        return;
    }
    try {
        // A parse failure leaves the values empty. The file itself is set aside only by the next
        // update().
        m_values = parseFile(text);
    } catch (const NRException& e) {
        LOG_WARNING("Settings file %s cannot be parsed (%s); the next change keeps it as %s.unreadable",
                    m_path.c_str(), e.what(), m_path.c_str());
    }
}

void SettingsProfile::refresh() {
    struct stat st;
    Identity now;
    if (stat(m_path.c_str(), &st) == 0) now = identityOf(st);
    // Only a differing Identity triggers a reload, so repeated reads of an unchanged file cost one
    // stat each.
    if (!(now == m_seen)) reload();
}

std::string SettingsProfile::read(const std::string& key) {
    std::lock_guard<std::mutex> lock(m_mutex);
    refresh();
    auto unsaved = m_unsaved.find(key);
    // A value whose save failed wins over the file until an update touches its key.
    if (unsaved != m_unsaved.end()) return unsaved->second;
    const Values::Entry* e = m_values.find(key);
    return e ? e->value : std::string();
}

unsigned long SettingsProfile::changes() {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Calls refresh() first, so a change another program made to the file is counted.
    refresh();
    return s_changes.load();
}

std::vector<std::string> SettingsProfile::names() {
    std::lock_guard<std::mutex> lock(m_mutex);
    refresh();
    std::vector<std::string> out;
    for (const Values::Entry& e : m_values.entries) out.push_back(e.name);
    for (const auto& unsaved : m_unsaved)
        if (!m_values.find(unsaved.first)) out.push_back(unsaved.first);
    return out;
}

void SettingsProfile::update(const std::function<void(Change&)>& change) {
    std::lock_guard<std::mutex> guard(m_mutex);
    // flock, not fcntl: its lock belongs to the open file, so two profiles in one process exclude
    // each other too.
    const std::string lockFile = lockPath();
    UniqueFd lock(open(lockFile.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (lock.get() < 0) throw NRException("Cannot lock the settings file " + lockFile + ": " + reason(errno));
    // Another program holding the lock for good must not hold us for good: a pending upload
    // waiting here would ignore the diver and SIGTERM alike.
    const auto deadline = std::chrono::steady_clock::now() + lockWait();
    auto pause = std::chrono::milliseconds(1);
    while (flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK)
            throw NRException("Cannot lock the settings file " + lockFile + ": " + reason(errno));
        if (std::chrono::steady_clock::now() >= deadline)
            throw NRException("The settings file " + m_path + " is held by another program (its lock " + lockFile +
                              " was not released within " + std::to_string((lockWait().count() + 999) / 1000) +
                              " s); close the other program or try again");
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }

    std::string text;
    Identity id;
    // The file is re-read under the lock, so the change starts from whatever another program may
    // have saved since, not from m_values.
    int error = readWhole(m_path, text, id);
    if (error && error != ENOENT)
        throw NRException("Cannot read the settings file " + m_path + ": " + reason(error));
    Values values;
    bool keep = false;  // the file holds what the new one will not
    if (!error) {
        try {
            values = parseFile(text);
        } catch (const NRException&) {
            // An unparsable file is not merged. The change starts from no settings, and the old
            // text is set aside before the save replaces it.
            keep = true;
        }
    }

    Change c(values);
    // If the callback throws, nothing is set aside or saved, and this profile's state is left as
    // it was.
    change(c);
    // Set aside before the save, so a copy of the old text exists before rename replaces it. If
    // that copy fails, the save does not run.
    if (keep) keepAside(m_path, text);
    m_seen = save(m_path, values);
    m_values = std::move(values);
    ++s_changes;
    // Best-effort values for the touched keys are dropped only after a successful save; the others
    // still win over the file.
    for (const auto& key : c.m_touched) m_unsaved.erase(key);
}

void SettingsProfile::store(const std::string& key, const std::string& value) {
    update([&](Change& c) { c.write(key, value); });
}

void SettingsProfile::store(const std::map<std::string, std::string>& values) {
    update([&](Change& c) {
        for (const auto& v : values) c.write(v.first, v.second);
    });
}

void SettingsProfile::remove(const std::string& key) {
    update([&](Change& c) { c.remove(key); });
}

int SettingsProfile::bump(const std::string& counterKey) {
    int n = 0;
    update([&](Change& c) { n = c.bump(counterKey); });
    return n;
}

bool SettingsProfile::write(const std::string& key, const std::string& value) {
    // refused marks a name that Change::write rejected. Such a value could never be saved, so it
    // is not kept in memory. A failed lock, read or save keeps the value in m_unsaved instead.
    bool refused = false;
    try {
        update([&](Change& c) {
            try {
                c.write(key, value);
            } catch (const NRException&) {
                refused = true;
                // Rethrown so update() ends without saving.
                throw;
            }
        });
        return true;
    } catch (const NRException& e) {
        LOG_WARNING("%s", e.what());
        if (!refused) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_unsaved[key] = value;
            ++s_changes;
        }
        return false;
    }
}
