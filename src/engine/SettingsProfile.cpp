#include "engine/SettingsProfile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/Logger.h"

SettingsProfile::SettingsProfile(std::string path)
    : m_path(std::move(path)), m_conf(std::make_unique<libconfig::Config>()) {}

void SettingsProfile::load() {
    std::lock_guard<std::mutex> lock(m_mutex);
    try {
        m_conf->readFile(m_path.c_str());
    } catch (const libconfig::FileIOException&) {
        // Missing or unreadable: start empty, as on a first run.
        m_conf = std::make_unique<libconfig::Config>();
    } catch (const libconfig::ParseException& e) {
        m_conf = std::make_unique<libconfig::Config>();
        m_keepAside = true;
        LOG_WARNING("Settings file %s cannot be parsed (line %d: %s); it will be kept as %s.unreadable",
                    m_path.c_str(), e.getLine(), e.getError(), m_path.c_str());
    }
}

std::string SettingsProfile::read(const std::string& key) {
    std::lock_guard<std::mutex> lock(m_mutex);
    try {
        const libconfig::Setting& root = m_conf->getRoot();
        if (!root.exists(key)) return std::string();
        const libconfig::Setting& s = root[key.c_str()];
        if (s.getType() != libconfig::Setting::TypeString) return std::string();
        return s.c_str();
    } catch (const libconfig::ConfigException&) {
        return std::string();
    }
}

void SettingsProfile::write(const std::string& key, const std::string& value) {
    std::lock_guard<std::mutex> lock(m_mutex);
    try {
        libconfig::Setting& root = m_conf->getRoot();
        if (root.exists(key)) {
            root[key.c_str()] = value;
        } else {
            root.add(key, libconfig::Setting::TypeString) = value;
        }
    } catch (const libconfig::ConfigException&) {
        return;  // invalid name or a setting that is not text: nothing stored
    }
    save();
}

// Writes a temporary file beside the profile, flushes it to disk and renames it over the old
// one, so a crash or a full disk mid-write never leaves a truncated profile.
bool SettingsProfile::save() {
    if (m_keepAside) {
        std::string aside = m_path + ".unreadable";
        if (rename(m_path.c_str(), aside.c_str()) == 0)
            LOG_WARNING("Unreadable settings file kept as %s", aside.c_str());
        m_keepAside = false;
    }
    std::string tmp = m_path + ".XXXXXX";
    int fd = mkstemp(&tmp[0]);
    if (fd < 0) return false;
    FILE* f = fdopen(fd, "w");
    if (!f) {
        close(fd);
        unlink(tmp.c_str());
        return false;
    }
    bool ok = true;
    try {
        m_conf->write(f);
    } catch (const libconfig::ConfigException&) {
        ok = false;
    }
    ok = fflush(f) == 0 && ok;
    ok = fsync(fileno(f)) == 0 && ok;
    ok = fclose(f) == 0 && ok;
    if (ok) ok = rename(tmp.c_str(), m_path.c_str()) == 0;
    if (!ok) unlink(tmp.c_str());
    return ok;
}
