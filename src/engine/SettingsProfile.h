#pragma once
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

// Named text values kept as string settings under the root of one libconfig file, shared by every
// process of the user. Each change takes an advisory lock on path + ".lock", re-reads the file,
// applies the change and replaces the file atomically, so concurrent writers never lose each
// other's values. Reads are served from memory and re-read the file once another process has
// replaced it.
//
// The file is read and written here, in time linear in its size, in the one form it writes:
// name = "value"; per setting, which libconfig reads the same way. A file in any other form is
// unparsable (see load()).
//
// Two kinds of write: write() is best effort for settings the user can set again (it returns false
// and logs the reason), the others throw NRException with the reason and store nothing then.
class SettingsProfile {
public:
    // The settings in file order.
    struct Values {
        struct Entry {
            std::string name;
            std::string value;
        };
        std::vector<Entry> entries;
        std::unordered_map<std::string, size_t> index;

        const Entry* find(const std::string& name) const;
    };

    // One locked change: reads see the file as re-read under the lock plus the change so far.
    class Change {
    public:
        std::string read(const std::string& key) const;
        // Throws NRException for a name libconfig refuses.
        void write(const std::string& key, const std::string& value);
        void remove(const std::string& key);
        // The names of the settings, in file order.
        std::vector<std::string> names() const;
        // Stores and returns the number after the counter's: 0 when it is empty, 1 when it does
        // not start with a number.
        int bump(const std::string& counterKey);

    private:
        friend class SettingsProfile;
        explicit Change(Values& values) : m_values(values) {}
        Values& m_values;
        std::set<std::string> m_touched;
    };

    explicit SettingsProfile(std::string path);
    ~SettingsProfile();

    // Parses the file; a missing or unparsable file leaves the profile empty. An unparsable file
    // is kept aside as path + ".unreadable" (then ".unreadable.1", ...) by the next write.
    void load();

    std::string read(const std::string& key);
    // The names of the settings, in file order, as read() sees them (no lock taken).
    std::vector<std::string> names();

    // Runs change on the settings as re-read under the lock, then replaces the file. When the
    // file cannot be read or written, or change throws, nothing is stored and NRException says why.
    void update(const std::function<void(Change&)>& change);
    void store(const std::string& key, const std::string& value);
    // Several values in one update: all are stored or none.
    void store(const std::map<std::string, std::string>& values);
    void remove(const std::string& key);
    int bump(const std::string& counterKey);

    // Best effort: false when the value did not reach the file (the reason is logged). A value the
    // file could not take is still served by read() for the rest of the run.
    bool write(const std::string& key, const std::string& value);

    // Goes up whenever what read() answers may have changed: the file was re-read (another program
    // replaced it) or changed here, or a value was kept for the run. Counted over every profile,
    // so a new profile never repeats an old figure. One stat of the file, no allocation.
    unsigned long changes();

    const std::string& path() const { return m_path; }
    std::string lockPath() const { return m_path + ".lock"; }

    // How long a change waits for another process's lock before it gives up with NRException.
    static void setLockWait(std::chrono::milliseconds wait);
    static std::chrono::milliseconds lockWait();

    // The number a counter's text starts with (0 when none); the next number is this plus one.
    static int leadingNumber(const std::string& text);

    // The file's syntax, exposed for its tests. parse throws NRException("line N: what") for a
    // text libconfig would refuse.
    static Values parse(const std::string& text);
    static std::string format(const Values& values);
    static bool validName(const std::string& name);

    // Which file a path named when it was read: a replaced file is a new inode.
    struct Identity {
        bool exists = false;
        dev_t dev = 0;
        ino_t ino = 0;
        off_t size = 0;
        timespec mtime{};
        bool operator==(const Identity& o) const;
    };

private:
    // Re-reads the file when it is not the one last read or written. Caller holds m_mutex.
    void refresh();
    // Parses the file into m_values (empty when missing, unreadable or unparsable). Caller holds m_mutex.
    void reload();

    std::string m_path;
    std::mutex m_mutex;
    Values m_values;
    Identity m_seen;
    // Values write() could not put in the file, served for this run.
    std::map<std::string, std::string> m_unsaved;
    static std::atomic<long> s_lockWaitMs;
    static std::atomic<unsigned long> s_changes;
};
