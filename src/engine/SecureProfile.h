#pragma once
#include <string>

// The user's secrets (session, tokens of pending uploads, access codes) in the desktop's Secret
// Service, under one application name. Two kinds of write, as for the settings profile: write()
// is best effort, store() throws NRException with the reason.
class SecureProfile {
public:
    // service: the application name of the items; empty: the installation's SECRET_SERVICE,
    // looked up at each call (a demo run names its own, so it can remove them).
    explicit SecureProfile(std::string service = std::string());

    std::string read(const std::string& key) const;
    bool write(const std::string& key, const std::string& value) const;
    void store(const std::string& key, const std::string& value) const;

private:
    std::string service() const;

    std::string m_service;
};
