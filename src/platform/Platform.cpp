/*
 * Answers from the environment and /proc: the home folder from HOME, else from the password
 * database, and the executable's path from the /proc/self/exe link, whose folder ends after its
 * last slash.
 */
#include "platform/Platform.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

std::string Platform::homeFolder() {
    const char* home = getenv("HOME");
    if (home && *home) return home;
    if (const passwd* pw = getpwuid(getuid())) return pw->pw_dir ? pw->pw_dir : "";
    return "";
}

std::string Platform::executablePath() {
    std::vector<char> buffer(4096);
    // readlink writes no terminator, so the returned length n bounds the string.
    ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
    if (n <= 0) return "";
    return std::string(buffer.data(), static_cast<size_t>(n));
}

std::string Platform::executableFolder() {
    std::string path = executablePath();
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}
