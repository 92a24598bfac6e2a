/*
 * Reads a setting from the environment under the NERELIO_ prefix, otherwise from the build-time
 * defaults, and can read it as a whole number.
 */
#include "core/InstallSettings.h"

#include <cstdlib>
#include <map>

#include "core/InstallDefaults.h"

std::string InstallSettings::get(const std::string& name) {
    std::string variable = "NERELIO_" + name;
    // A variable that is set wins, even when it is empty.
    if (const char* value = getenv(variable.c_str())) return value;
    static const std::map<std::string, std::string> defaults = {
#define NERELIO_SETTING(key, value) {key, value},
        NERELIO_INSTALL_DEFAULTS
#undef NERELIO_SETTING
    };
    auto it = defaults.find(name);
    return it == defaults.end() ? std::string() : it->second;
}

long InstallSettings::number(const std::string& name, long fallback) {
    const std::string text = get(name);
    char* end = nullptr;
    const long value = std::strtol(text.c_str(), &end, 10);
    // Empty text, trailing characters as in "12s", or a negative value all give fallback.
    return text.empty() || *end != '\0' || value < 0 ? fallback : value;
}
