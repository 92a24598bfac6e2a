// Rewrites one setting of a settings file forever; the crash-safety test kills it mid-write.
#include <cstdio>
#include <string>

#include "engine/SettingsProfile.h"

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    SettingsProfile profile(argv[1]);
    profile.load();
    for (unsigned long n = 0;; ++n) {
        // A large value makes each write long enough to be interrupted; its shape proves it whole.
        std::string value = std::to_string(n) + ":" + std::string(64 * 1024, static_cast<char>('a' + n % 26));
        profile.write("payload", value);
        profile.write("counter", std::to_string(n));
    }
}
