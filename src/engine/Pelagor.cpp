#include "engine/Pelagor.h"

#include "engine/SettingsProfile.h"
#include "platform/Platform.h"
#include "platform/SecretStore.h"

// The engine's static objects, constructed in this order and destroyed in reverse.
namespace {
SettingsProfile conf(Pelagor::configFile());
}
Pelagor Pelagor::_instance;

Pelagor::Pelagor() { conf.load(); }

Pelagor::~Pelagor() {}

Pelagor* Pelagor::instance() { return &_instance; }

std::string Pelagor::AppName() { return "NerelioAgent"; }

std::string Pelagor::homeFolder() { return Platform::homeFolder() + "/"; }

std::string Pelagor::folderOf(const std::string& path) {
    if (path.empty()) return path;
    size_t pos = path.size() - 1;
    while (path[pos] != '/' && pos != 0) --pos;
    return path.substr(0, pos + 1);
}

std::string Pelagor::exeFolder() { return folderOf(Platform::executablePath()); }

std::string Pelagor::configFile() { return homeFolder() + "." + AppName() + ".cfg"; }

std::string Pelagor::readProfile(const std::string& key) { return conf.read(key); }

void Pelagor::writeProfile(const std::string& key, const std::string& value) { conf.write(key, value); }

std::string Pelagor::readSecureProfile(const std::string& key) { return SecretStore::read(AppName(), key); }

void Pelagor::writeSecureProfile(const std::string& key, const std::string& value) {
    SecretStore::write(AppName(), key, value);
}
