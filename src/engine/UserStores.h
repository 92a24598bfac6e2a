#pragma once
#include <functional>
#include <map>
#include <string>

class SecureProfile;
class SettingsProfile;

// What the engine's record keepers (upload history, offline records, known dives, the client's
// store) work on: the settings and secure profiles, the folder the agent's own folder is in, and
// how a pending upload is sent. Each takes it as a parameter, so a test can hand them stores of
// its own.
struct UserStores {
    SettingsProfile& settings;
    SecureProfile& secure;
    // With its trailing "/"; the agent's folder (its spool folder inside) is home + agentFolder.
    std::string home;
    std::string agentFolder;
    // Sends a pending upload's form to the service: its status, 0 when the service is unreachable.
    // Throws the client's exceptions for a refusal or a malformed reply.
    std::function<int(const std::map<std::string, std::string>& form)> send;

    // The user's own stores, the objects the engine facade's profile functions use (defined with
    // them, in the facade's file).
    static const UserStores& user();
};
