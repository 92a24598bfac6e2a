#pragma once
#include <string>

// Settings of the installation: build-time defaults (CMake cache variables NERELIO_DEFAULT_<NAME>),
// each overridable at run time by the environment variable NERELIO_<NAME>. Tests and the local
// run point the agent at the stand-in service this way.
class InstallSettings {
public:
    // The value of a setting by name ("API_BASE", "CA_BUNDLE", ...); empty for an unknown name.
    static std::string get(const std::string& name);
    // A setting that is a whole number of zero or more; `fallback` when it is anything else.
    static long number(const std::string& name, long fallback);
};
