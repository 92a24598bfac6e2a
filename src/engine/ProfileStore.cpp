#include "engine/ProfileStore.h"

#include "core/NRException.h"
#include "engine/OfflineRecords.h"
#include "engine/Pelagor.h"

std::string ProfileStore::loadSession() { return Pelagor::readSecureProfile("user_info"); }

void ProfileStore::saveSession(const std::string& session) {
    Pelagor::storeSecureProfile("user_info", session);
}

namespace {
thread_local std::function<void(SettingsProfile::Change&)> alsoOnKeep;
}

ProfileStore::AlsoOnKeep::AlsoOnKeep(std::function<void(SettingsProfile::Change&)> change) {
    alsoOnKeep = std::move(change);
}

ProfileStore::AlsoOnKeep::~AlsoOnKeep() { alsoOnKeep = nullptr; }

int ProfileStore::keepOfflineRecord(const std::map<std::string, std::string>& form) {
    return OfflineRecords::keep(form, [](SettingsProfile::Change& c, int) {
        if (alsoOnKeep) alsoOnKeep(c);
    });
}

void ProfileStore::saveCompletionUrl(const std::string& url) {
    Pelagor::writeProfile("completion_form_url", url);
}
