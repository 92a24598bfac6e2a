#pragma once
#include <string>

// What the operating system tells about this user and this program.
class Platform {
public:
    // The user's home folder, without a trailing "/".
    static std::string homeFolder();
    // The full path of the running executable.
    static std::string executablePath();
    // The folder of the running executable, with its trailing "/"; empty when unknown.
    static std::string executableFolder();
};
