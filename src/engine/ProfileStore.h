#pragma once
#include <functional>

#include "api/ClientStore.h"
#include "engine/SettingsProfile.h"
#include "engine/UserStores.h"

// The service client's store in the user's profiles: the session in the secure profile, the
// offline records in the settings profile (their tokens in the secure profile).
class ProfileStore : public ClientStore {
public:
    // Works on stores, which must outlive it.
    explicit ProfileStore(const UserStores& stores);

    // While one lives, an offline record kept on its thread also stores what it names in the same
    // change (the newest dive of the upload being kept), so that can never move without the record.
    class AlsoOnKeep {
    public:
        explicit AlsoOnKeep(std::function<void(SettingsProfile::Change&)> change);
        ~AlsoOnKeep();
        AlsoOnKeep(const AlsoOnKeep&) = delete;
        AlsoOnKeep& operator=(const AlsoOnKeep&) = delete;
    };

    std::string loadSession() override;
    void saveSession(const std::string& session) override;
    int keepOfflineRecord(const std::map<std::string, std::string>& form) override;
    void saveCompletionUrl(const std::string& url) override;

private:
    const UserStores& m_stores;
};
