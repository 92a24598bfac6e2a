#pragma once
#include <string>

// Secret values of the agent kept by the desktop's Secret Service (libsecret): one item per key,
// attributes "service" (the application name) and "account" (the key). When no Secret Service can
// be reached, or it refuses a value, the values live in memory for the run only; they are never
// written to disk.
class SecretStore {
public:
    static std::string read(const std::string& service, const std::string& account);
    // Throws NRException with the Secret Service's reason when it refuses the value; the value is
    // then kept in memory for this run, as without a Secret Service.
    static void store(const std::string& service, const std::string& account, const std::string& value);
    // The same, best effort: false (and the reason logged) when the Secret Service refused it.
    static bool write(const std::string& service, const std::string& account, const std::string& value);

    // True once the store has fallen back to memory for this run.
    static bool inMemory();
};
