#pragma once
#include "api/ClientStore.h"

// The service client's store in the user's profiles: the session in the secure profile, the
// offline records in the settings profile (their tokens in the secure profile).
class ProfileStore : public ClientStore {
public:
    std::string loadSession() override;
    void saveSession(const std::string& session) override;
    int keepOfflineRecord(const std::map<std::string, std::string>& form) override;
    void saveCompletionUrl(const std::string& url) override;
};
