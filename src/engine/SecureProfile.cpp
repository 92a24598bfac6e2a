/*
 * Forwards reads and writes to SecretStore under one application name, resolved at each call. With
 * an empty name, the installation's SECRET_SERVICE setting is read again each time.
 */
#include "engine/SecureProfile.h"

#include <utility>

#include "core/InstallSettings.h"
#include "platform/SecretStore.h"

SecureProfile::SecureProfile(std::string service) : m_service(std::move(service)) {}

std::string SecureProfile::service() const {
    return m_service.empty() ? InstallSettings::get("SECRET_SERVICE") : m_service;
}

std::string SecureProfile::read(const std::string& key) const { return SecretStore::read(service(), key); }

bool SecureProfile::write(const std::string& key, const std::string& value) const {
    // Returns SecretStore::write's result as it is.
    return SecretStore::write(service(), key, value);
}

void SecureProfile::store(const std::string& key, const std::string& value) const {
    SecretStore::store(service(), key, value);
}
