/*
 * Implements ClientStore over the user's stores: the session under the secure key "user_info", the
 * completion URL in the settings, and offline records through OfflineRecords::keep. AlsoOnKeep
 * installs a thread-local hook for its lifetime, and keep's change callback calls that hook.
 */
#include "engine/ProfileStore.h"

#include "core/NRException.h"
#include "engine/OfflineRecords.h"
#include "engine/SecureProfile.h"

ProfileStore::ProfileStore(const UserStores& stores) : m_stores(stores) {}

std::string ProfileStore::loadSession() { return m_stores.secure.read("user_info"); }

void ProfileStore::saveSession(const std::string& session) { m_stores.secure.store("user_info", session); }

namespace {
thread_local std::function<void(SettingsProfile::Change&)> alsoOnKeep;
}

ProfileStore::AlsoOnKeep::AlsoOnKeep(std::function<void(SettingsProfile::Change&)> change) {
    alsoOnKeep = std::move(change);
}

// Clears the hook outright rather than restoring an earlier one.
ProfileStore::AlsoOnKeep::~AlsoOnKeep() { alsoOnKeep = nullptr; }

int ProfileStore::keepOfflineRecord(const std::map<std::string, std::string>& form) {
    return OfflineRecords::keep(
        form,
        [](SettingsProfile::Change& c, int) {
            if (alsoOnKeep) alsoOnKeep(c);
        },
        m_stores);
}

void ProfileStore::saveCompletionUrl(const std::string& url) {
    m_stores.settings.write("completion_form_url", url);
}
