#pragma once
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "engine/SecureProfile.h"
#include "engine/SettingsProfile.h"
#include "engine/UserStores.h"

// Stores of a test's own, apart from the process's profile: a settings file and the agent's folder
// in a fresh folder (removed with it), secrets under a service name of their own, and the send
// function the test sets.
struct OwnStores {
    OwnStores() = default;
    ~OwnStores() {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
    OwnStores(const OwnStores&) = delete;
    OwnStores& operator=(const OwnStores&) = delete;

    operator const UserStores&() const { return stores; }

    static std::string freshFolder() {
        char pattern[] = "/tmp/nerelio-stores-XXXXXX";
        const char* made = mkdtemp(pattern);
        return made ? std::string(made) + "/" : std::string("/nonexistent/");
    }

    const std::string folder = freshFolder();
    SettingsProfile settings{folder + "settings.cfg"};
    SecureProfile secure{"nerelio-test " + folder};
    UserStores stores{settings, secure, folder, ".agent", {}};
};
