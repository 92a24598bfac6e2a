#pragma once
#include <string>

// Secret values of the agent kept by the desktop's Secret Service (libsecret): one item per key,
// attributes "service" (the application name) and "account" (the key). When no Secret Service can
// be reached, the values live in memory for the run only; they are never written to disk.
class SecretStore {
public:
    static std::string read(const std::string& service, const std::string& account);
    static void write(const std::string& service, const std::string& account, const std::string& value);

    // True once the store has fallen back to memory for this run.
    static bool inMemory();
};
