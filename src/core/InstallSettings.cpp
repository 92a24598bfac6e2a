#include "core/InstallSettings.h"

#include <cstdlib>
#include <map>

#include "core/InstallDefaults.h"

std::string InstallSettings::get(const std::string& name) {
    std::string variable = "NERELIO_" + name;
    if (const char* value = getenv(variable.c_str())) return value;
    static const std::map<std::string, std::string> defaults = {
#define NERELIO_SETTING(key, value) {key, value},
        NERELIO_INSTALL_DEFAULTS
#undef NERELIO_SETTING
    };
    auto it = defaults.find(name);
    return it == defaults.end() ? std::string() : it->second;
}
