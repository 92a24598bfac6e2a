#include "engine/OfflineRecords.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <random>
#include <set>
#include <sstream>
#include <vector>

#include "core/Logger.h"
#include "core/UniqueFd.h"
#include "engine/SecureProfile.h"
#include "engine/SettingsProfile.h"
#include "engine/UploadHistory.h"

namespace {

const char* const kXml = "xmlFormSend";
const char* const kLog = "logFormSend";
const char* const kToken = "auth_token";
const char* const kCounter = "maximumNumberOffline";
const char* const kPayload = "payload";
const char* const kFields = "fields";
// What records written before the field list carry.
const char* const kEarlierFields[] = {"user_id", "apikey", "verFormSend", "computer_model"};

std::string reason(int error) { return std::strerror(error); }

bool isSpooled(const std::string& name) { return name == kXml || name == kLog; }

// The file of one spooled field: the stem and the field's extension.
std::string fileName(const std::string& stem, const std::string& field) {
    return stem + (field == kXml ? ".xml" : ".log");
}

// A stem names a file inside the spool folder and nothing else, whatever the settings file says.
bool validStem(const std::string& stem) {
    if (stem.empty() || stem.size() > 100) return false;
    for (char c : stem) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_'))
            return false;
    }
    return true;
}

// Unique across processes and runs, before the record has its number.
std::string newStem() {
    std::random_device random;
    std::ostringstream s;
    s << std::time(nullptr) << '-' << getpid() << '-' << std::hex << random() << random();
    return s.str();
}

// Opens (creating it 0700 when missing) a folder inside an open folder, refusing a symbolic link,
// something that is not a folder, or a folder owned by someone else.
int openPrivateFolder(int parent, const std::string& name, const std::string& shown) {
    if (mkdirat(parent, name.c_str(), 0700) != 0 && errno != EEXIST)
        throw NRException("Cannot create the folder " + shown + ": " + reason(errno));
    int fd = openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        int error = errno;
        if (error == ELOOP || error == ENOTDIR) throw NRException(shown + " is not a folder");
        throw NRException("Cannot open the folder " + shown + ": " + reason(error));
    }
    UniqueFd guard(fd);
    struct stat st;
    if (fstat(fd, &st) != 0) throw NRException("Cannot open the folder " + shown + ": " + reason(errno));
    if (!S_ISDIR(st.st_mode)) throw NRException(shown + " is not a folder");
    if (st.st_uid != geteuid()) throw NRException(shown + " belongs to another user");
    if ((st.st_mode & 0777) != 0700 && fchmod(fd, 0700) != 0)
        throw NRException("Cannot make the folder " + shown + " private: " + reason(errno));
    guard.release();
    return fd;
}

int openSpool(const UserStores& stores) {
    const std::string& home = stores.home;
    UniqueFd homeFd(open(home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (homeFd.get() < 0) throw NRException("Cannot open the home folder " + home + ": " + reason(errno));
    const std::string& app = stores.agentFolder;
    UniqueFd appFd(openPrivateFolder(homeFd.get(), app, home + app));
    return openPrivateFolder(appFd.get(), "spool", OfflineRecords::spoolFolder(stores));
}

// Temporary file, flushed to disk, renamed into place: a crash never leaves a partial payload
// under its final name.
void writeFileAt(int dir, const std::string& name, const std::string& data) {
    const std::string tmp = name + ".tmp";
    UniqueFd f(openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (f.get() < 0) throw NRException("Cannot write " + name + " in the spool folder: " + reason(errno));
    int error = 0;
    if (!f.writeAll(data.data(), data.size()) || fsync(f.get()) != 0) error = errno;
    if (close(f.release()) != 0 && !error) error = errno;
    if (!error && renameat(dir, tmp.c_str(), dir, name.c_str()) != 0) error = errno;
    if (error) {
        unlinkat(dir, tmp.c_str(), 0);
        throw NRException("Cannot write " + name + " in the spool folder: " + reason(error));
    }
}

std::string readFileAt(int dir, const std::string& name) {
    // O_NONBLOCK: opening a FIFO put in a file's place must not wait for a writer.
    UniqueFd f(openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (f.get() < 0) throw NRException("Cannot read " + name + " in the spool folder: " + reason(errno));
    struct stat st;
    if (fstat(f.get(), &st) != 0) throw NRException("Cannot read " + name + " in the spool folder: " + reason(errno));
    if (!S_ISREG(st.st_mode) || st.st_uid != geteuid())
        throw NRException(name + " in the spool folder is not a file of this user");
    // A second link is another file's content under this name: the upload would send that file.
    if (st.st_nlink != 1) throw NRException(name + " in the spool folder is linked to another file");
    int flags = fcntl(f.get(), F_GETFL);
    if (flags >= 0) fcntl(f.get(), F_SETFL, flags & ~O_NONBLOCK);
    std::string data;
    data.reserve(static_cast<size_t>(st.st_size));
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(f.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw NRException("Cannot read " + name + " in the spool folder: " + reason(errno));
        }
        if (n == 0) return data;
        data.append(buffer, static_cast<size_t>(n));
    }
}

std::vector<std::string> words(const std::string& text) {
    std::vector<std::string> w;
    std::istringstream in(text);
    for (std::string word; in >> word;) w.push_back(word);
    return w;
}

}  // namespace

std::string OfflineRecords::spoolFolder(const UserStores& stores) { return stores.home + stores.agentFolder + "/spool"; }

int OfflineRecords::keep(const Form& form, const AlsoKept& alsoKept, const UserStores& stores) {
    const std::string stem = newStem();
    std::vector<std::string> written;
    UniqueFd dir;
    try {
        std::string fields;
        for (const auto& f : form) {
            if (isSpooled(f.first) || f.first == kToken) continue;
            if (f.second.size() > kMaxSmallField)
                throw NRException("the field " + f.first + " is too large for the settings (" +
                                  std::to_string(f.second.size()) + " bytes)");
            if (f.first.find_first_of(" \t\n") != std::string::npos)
                throw NRException("\"" + f.first + "\" cannot name a field");
            fields += (fields.empty() ? "" : " ") + f.first;
        }

        dir.reset(openSpool(stores));
        for (const char* field : {kXml, kLog}) {
            auto it = form.find(field);
            writeFileAt(dir, fileName(stem, field), it == form.end() ? std::string() : it->second);
            written.push_back(fileName(stem, field));
        }
        if (fsync(dir) != 0) throw NRException("Cannot write the spool folder: " + reason(errno));

        // The number, the fields, the payload's name and the tray menu's entry appear in one
        // replace of the settings file: a record is there whole and listed, or not at all.
        int n = -1;
        stores.settings.update([&](SettingsProfile::Change& c) {
            n = c.bump(kCounter);
            const std::string suffix = std::to_string(n);
            for (const auto& f : form) {
                if (isSpooled(f.first) || f.first == kToken) continue;
                c.write(f.first + suffix, f.second);
            }
            c.write(kFields + suffix, fields);
            c.write(kPayload + suffix, stem);
            UploadHistory::listPending(c, n, UploadHistory::now());
            if (alsoKept) alsoKept(c, n);
        });
        dir.reset();

        auto token = form.find(kToken);
        // When the Secret Service refuses the token it is kept in memory, as when there is no
        // Secret Service: a resend in this run still has it; after a restart the record goes out
        // without a token, as records of a run without a Secret Service always have. The token is
        // never written to the settings file.
        if (token != form.end() && !stores.secure.write(kToken + std::to_string(n), token->second))
            LOG_WARNING("The token of pending upload %d is kept for this run only", n);
        LOG_INFO("The upload is kept as offline record %d", n);
        return n;
    } catch (const NRException& e) {
        if (dir.valid()) {
            for (const auto& name : written) unlinkat(dir, name.c_str(), 0);
        }
        NR_THROW("The upload could not be kept as a pending upload: %s", e.what());
    }
}

OfflineRecords::Form OfflineRecords::load(int n, const UserStores& stores) {
    const std::string suffix = std::to_string(n);
    Form form;
    std::string list = stores.settings.read(kFields + suffix);
    std::vector<std::string> names =
        list.empty() ? std::vector<std::string>(std::begin(kEarlierFields), std::end(kEarlierFields)) : words(list);
    for (const auto& name : names) form[name] = stores.settings.read(name + suffix);

    std::string token = stores.secure.read(kToken + suffix);
    // Earlier installations kept the token in the settings profile.
    if (token.empty()) token = stores.settings.read(kToken + suffix);
    form[kToken] = token;

    const std::string stem = stores.settings.read(kPayload + suffix);
    if (stem.empty()) {
        form[kXml] = stores.settings.read(kXml + suffix);
        form[kLog] = stores.settings.read(kLog + suffix);
        return form;
    }
    try {
        if (!validStem(stem)) throw NRException("its payload name \"" + stem + "\" is not one this program writes");
        UniqueFd dir(openSpool(stores));
        for (const char* field : {kXml, kLog}) form[field] = readFileAt(dir.get(), fileName(stem, field));
    } catch (const NRException& e) {
        NR_THROW("The dives of pending upload %d cannot be read: %s", n, e.what());
    }
    return form;
}

void OfflineRecords::sent(int n, const UserStores& stores) {
    const std::string suffix = std::to_string(n);
    std::string stem;
    // The settings stop naming the payload before its files go, so no record ever names a
    // missing file.
    stores.settings.update([&](SettingsProfile::Change& c) {
        stem = c.read(kPayload + suffix);
        for (const char* key : {kPayload, kXml, kLog}) c.remove(key + suffix);
    });
    if (!validStem(stem)) return;
    UniqueFd dir(openSpool(stores));
    for (const char* field : {kXml, kLog}) {
        std::string name = fileName(stem, field);
        if (unlinkat(dir.get(), name.c_str(), 0) != 0 && errno != ENOENT)
            LOG_WARNING("Cannot remove %s from the spool folder: %s", name.c_str(), reason(errno).c_str());
    }
}

std::string OfflineRecords::keptAt(const std::string& stem, const UserStores& stores) {
    struct stat st;
    if (validStem(stem) && lstat((spoolFolder(stores) + "/" + fileName(stem, kXml)).c_str(), &st) == 0) {
        std::tm local{};
        localtime_r(&st.st_mtime, &local);
        return UploadHistory::formatDateTime(local);
    }
    return UploadHistory::now();
}

int OfflineRecords::removeOrphans(long minAgeSeconds, const UserStores& stores) {
    const std::string max = stores.settings.read(kCounter);
    // No counter: no record is known, perhaps because the settings file could not be read. Its
    // records' files are then all that is left of them.
    if (max.empty()) return 0;
    std::set<std::string> named;
    for (int n = SettingsProfile::leadingNumber(max); n >= 0; --n) {
        const std::string stem = stores.settings.read(kPayload + std::to_string(n));
        if (!stem.empty()) named.insert(stem);
    }
    struct stat folder;
    if (lstat(spoolFolder(stores).c_str(), &folder) != 0) return 0;
    UniqueFd dir(openSpool(stores));
    DIR* listing = fdopendir(dup(dir.get()));
    if (!listing) return 0;
    std::vector<std::string> orphans;
    const time_t now = std::time(nullptr);
    while (dirent* e = readdir(listing)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        // <stem>.xml, <stem>.log, and their temporaries <stem>.xml.tmp, <stem>.log.tmp
        const std::string stem = name.substr(0, name.find('.'));
        if (named.count(stem)) continue;
        struct stat st;
        if (fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (now - st.st_mtime < minAgeSeconds) continue;  // a record another process is keeping now
        orphans.push_back(name);
    }
    closedir(listing);
    int removed = 0;
    for (const auto& name : orphans) {
        if (unlinkat(dir.get(), name.c_str(), 0) == 0) {
            ++removed;
        } else {
            LOG_WARNING("Cannot remove %s from the spool folder: %s", name.c_str(), reason(errno).c_str());
        }
    }
    if (removed) LOG_INFO("Removed %d file(s) no pending upload names from the spool folder", removed);
    return removed;
}
