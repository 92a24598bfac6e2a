#include "engine/SettingsProfile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <libconfig.h++>

#include "core/Logger.h"
#include "core/NRException.h"

namespace {

using Identity = SettingsProfile::Identity;

std::string reason(int error) { return std::strerror(error); }

// Closes a descriptor when it goes out of scope (which also drops a flock held through it).
struct Fd {
    int fd;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0) close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

Identity identityOf(const struct stat& st) {
    Identity id;
    id.exists = true;
    id.dev = st.st_dev;
    id.ino = st.st_ino;
    id.size = st.st_size;
    id.mtime = st.st_mtim;
    return id;
}

bool writeAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// The whole file in one read; 0 or the errno that stopped it (ENOENT: there is no file).
int readWhole(const std::string& path, std::string& text, Identity& id) {
    Fd f(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (f.fd < 0) return errno;
    struct stat st;
    if (fstat(f.fd, &st) != 0) return errno;
    if (S_ISDIR(st.st_mode)) return EISDIR;
    id = identityOf(st);
    text.clear();
    text.reserve(static_cast<size_t>(st.st_size));
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(f.fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return 0;
        text.append(buffer, static_cast<size_t>(n));
    }
}

// libconfig's file reader feeds its scanner 8 KB at a time and rescans the token it is in after
// each refill, so one long string costs time quadratic in its length; a scanner given the whole
// text in memory never refills.
std::unique_ptr<libconfig::Config> parse(const std::string& text) {
    auto conf = std::make_unique<libconfig::Config>();
    conf->readString(text);
    return conf;
}

std::string lookup(const libconfig::Config& conf, const std::string& key) {
    try {
        const libconfig::Setting& root = conf.getRoot();
        if (!root.exists(key)) return std::string();
        const libconfig::Setting& s = root[key.c_str()];
        if (s.getType() != libconfig::Setting::TypeString) return std::string();
        return s.c_str();
    } catch (const libconfig::ConfigException&) {
        return std::string();
    }
}

// Copies an unparsable file to the first free name of path.unreadable, .unreadable.1, ...; an
// earlier copy is never replaced.
void keepAside(const std::string& path, const std::string& text) {
    for (int i = 0; i < 1000; ++i) {
        std::string aside = path + ".unreadable" + (i ? "." + std::to_string(i) : std::string());
        Fd f(open(aside.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (f.fd < 0) {
            if (errno == EEXIST) continue;
            throw NRException("Cannot keep the unreadable settings file as " + aside + ": " + reason(errno));
        }
        if (!writeAll(f.fd, text.data(), text.size()) || fsync(f.fd) != 0) {
            int error = errno;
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
Identity save(const std::string& path, libconfig::Config& conf) {
    const std::string failed = "Cannot save the settings in " + path + ": ";
    std::string tmp = path + ".XXXXXX";
    int fd = mkstemp(&tmp[0]);
    if (fd < 0) throw NRException(failed + reason(errno));
    FILE* f = fdopen(fd, "w");
    if (!f) {
        int error = errno;
        close(fd);
        unlink(tmp.c_str());
        throw NRException(failed + reason(error));
    }
    int error = 0;
    try {
        conf.write(f);
    } catch (const libconfig::ConfigException&) {
        error = EIO;
    }
    if (fflush(f) != 0 || ferror(f)) error = error ? error : (errno ? errno : EIO);
    if (!error && fsync(fileno(f)) != 0) error = errno;
    struct stat st;
    Identity id;
    if (!error && fstat(fileno(f), &st) == 0) id = identityOf(st);
    if (fclose(f) != 0 && !error) error = errno;
    if (!error && rename(tmp.c_str(), path.c_str()) != 0) error = errno;
    if (error) {
        unlink(tmp.c_str());
        throw NRException(failed + reason(error));
    }
    // The rename itself reaches the disk with its folder.
    std::string folder = path.substr(0, path.rfind('/') + 1);
    Fd dir(open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.fd >= 0) fsync(dir.fd);
    return id;
}

}  // namespace

bool SettingsProfile::Identity::operator==(const Identity& o) const {
    return exists == o.exists && dev == o.dev && ino == o.ino && size == o.size &&
           mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec;
}

int SettingsProfile::leadingNumber(const std::string& text) {
    long long n = 0;
    for (char c : text) {
        if (c < '0' || c > '9' || n > 100000000) break;
        n = n * 10 + (c - '0');
    }
    return static_cast<int>(n);
}

// ---------------------------------------------------------------- one locked change

std::string SettingsProfile::Change::read(const std::string& key) const { return lookup(m_conf, key); }

void SettingsProfile::Change::write(const std::string& key, const std::string& value) {
    try {
        libconfig::Setting& root = m_conf.getRoot();
        if (!root.exists(key)) {
            root.add(key, libconfig::Setting::TypeString) = value;
        } else {
            libconfig::Setting& s = root[key.c_str()];
            if (s.getType() != libconfig::Setting::TypeString)
                throw NRException("The setting " + key + " is not text and is left as it is");
            s = value;
        }
    } catch (const libconfig::ConfigException&) {
        throw NRException("\"" + key + "\" cannot name a setting");
    }
    m_touched.insert(key);
}

void SettingsProfile::Change::remove(const std::string& key) {
    try {
        libconfig::Setting& root = m_conf.getRoot();
        if (root.exists(key)) root.remove(key);
    } catch (const libconfig::ConfigException&) {
        return;  // a name that cannot exist
    }
    m_touched.insert(key);
}

int SettingsProfile::Change::bump(const std::string& counterKey) {
    std::string counter = read(counterKey);
    int n = counter.empty() ? 0 : leadingNumber(counter) + 1;
    write(counterKey, std::to_string(n));
    return n;
}

// ---------------------------------------------------------------- the profile

SettingsProfile::SettingsProfile(std::string path)
    : m_path(std::move(path)), m_conf(std::make_unique<libconfig::Config>()) {}

SettingsProfile::~SettingsProfile() = default;

void SettingsProfile::load() {
    std::lock_guard<std::mutex> lock(m_mutex);
    reload();
}

void SettingsProfile::reload() {
    std::string text;
    Identity id;
    int error = readWhole(m_path, text, id);
    m_seen = id;
    m_conf = std::make_unique<libconfig::Config>();
    if (error == ENOENT) return;  // a first run
    if (error) {
        LOG_WARNING("Settings file %s cannot be read (%s)", m_path.c_str(), reason(error).c_str());
        return;
    }
    try {
        m_conf = parse(text);
    } catch (const libconfig::ParseException& e) {
        LOG_WARNING("Settings file %s cannot be parsed (line %d: %s); the next change keeps it as %s.unreadable",
                    m_path.c_str(), e.getLine(), e.getError(), m_path.c_str());
    }
}

void SettingsProfile::refresh() {
    struct stat st;
    Identity now;
    if (stat(m_path.c_str(), &st) == 0) now = identityOf(st);
    if (!(now == m_seen)) reload();
}

std::string SettingsProfile::read(const std::string& key) {
    std::lock_guard<std::mutex> lock(m_mutex);
    refresh();
    auto unsaved = m_unsaved.find(key);
    if (unsaved != m_unsaved.end()) return unsaved->second;
    return lookup(*m_conf, key);
}

void SettingsProfile::update(const std::function<void(Change&)>& change) {
    std::lock_guard<std::mutex> guard(m_mutex);
    // flock, not fcntl: its lock belongs to the open file, so two profiles in one process exclude
    // each other too.
    const std::string lockFile = lockPath();
    Fd lock(open(lockFile.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (lock.fd < 0) throw NRException("Cannot lock the settings file " + lockFile + ": " + reason(errno));
    while (flock(lock.fd, LOCK_EX) != 0) {
        if (errno != EINTR) throw NRException("Cannot lock the settings file " + lockFile + ": " + reason(errno));
    }

    std::string text;
    Identity id;
    int error = readWhole(m_path, text, id);
    if (error && error != ENOENT)
        throw NRException("Cannot read the settings file " + m_path + ": " + reason(error));
    std::unique_ptr<libconfig::Config> conf;
    bool unparsable = false;
    if (error == ENOENT) {
        conf = std::make_unique<libconfig::Config>();
    } else {
        try {
            conf = parse(text);
        } catch (const libconfig::ParseException&) {
            unparsable = true;
            conf = std::make_unique<libconfig::Config>();
        }
    }

    Change c(*conf);
    change(c);
    if (unparsable) keepAside(m_path, text);
    m_seen = save(m_path, *conf);
    m_conf = std::move(conf);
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
    bool refused = false;
    try {
        update([&](Change& c) {
            try {
                c.write(key, value);
            } catch (const NRException&) {
                refused = true;
                throw;
            }
        });
        return true;
    } catch (const NRException& e) {
        LOG_WARNING("%s", e.what());
        if (!refused) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_unsaved[key] = value;
        }
        return false;
    }
}
