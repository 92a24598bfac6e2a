#pragma once
#include <libconfig.h++>
#include <memory>
#include <mutex>
#include <string>

// Named text values kept as string settings under the root of one libconfig file.
// Reads are served from memory; every write replaces the whole file atomically.
class SettingsProfile {
public:
    explicit SettingsProfile(std::string path);

    // Parses the file; a missing or unparsable file leaves the profile empty. An unparsable
    // file is kept aside as path + ".unreadable" before the first write replaces it.
    void load();

    std::string read(const std::string& key);
    void write(const std::string& key, const std::string& value);

    const std::string& path() const { return m_path; }

private:
    bool save();

    std::string m_path;
    std::mutex m_mutex;
    std::unique_ptr<libconfig::Config> m_conf;
    bool m_keepAside = false;
};
