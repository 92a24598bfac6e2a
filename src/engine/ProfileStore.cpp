#include "engine/ProfileStore.h"

#include "core/NRException.h"
#include "engine/Pelagor.h"
#include "engine/UploadHistory.h"

std::string ProfileStore::loadSession() { return Pelagor::readSecureProfile("user_info"); }

void ProfileStore::saveSession(const std::string& session) {
    Pelagor::writeSecureProfile("user_info", session);
}

int ProfileStore::keepOfflineRecord(const std::map<std::string, std::string>& form) {
    int number = UploadHistory::nextNumber("maximumNumberOffline");
    std::string suffix = std::to_string(number);
    Pelagor::writeProfile("maximumNumberOffline", suffix);
    for (const auto& field : form) {
        if (field.first == "auth_token")
            Pelagor::writeSecureProfile(field.first + suffix, field.second);
        else
            Pelagor::writeProfile(field.first + suffix, field.second);
    }
    return number;
}

void ProfileStore::saveCompletionUrl(const std::string& url) {
    Pelagor::writeProfile("completion_form_url", url);
}
