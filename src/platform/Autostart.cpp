/*
 * Manages the agent's XDG autostart desktop entry under the config home. ensure() writes an entry
 * only when none exists or the existing one starts a program that can no longer be executed;
 * setEnabled() writes or deletes the entry; enabled() reports whether it is switched off.
 * writeEntry() creates the folders, writes a temporary file beside the target and renames it over
 * the target, so a reader sees either the old entry or the complete new one. execValue() and
 * execProgram() are the quoting and unquoting halves of the Exec line.
 */
#include "platform/Autostart.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "core/Logger.h"
#include "platform/Platform.h"

namespace {

// XDG_CONFIG_HOME is used only when absolute; otherwise the entry goes under ~/.config.
std::string configHome() {
    const char* xdg = getenv("XDG_CONFIG_HOME");
    // Relative values are invalid and must be ignored.
    if (xdg && xdg[0] == '/') return xdg;
    return Platform::homeFolder() + "/.config";
}

// Creates each prefix that ends before a slash, then the whole path. For
// "/home/a/.config/autostart" it tries "/home", "/home/a", "/home/a/.config", then the full path,
// skipping the root because the search starts at index 2. Folders that already exist pass, and new
// ones get mode 0700.
bool makeFolders(const std::string& path) {
    for (size_t pos = 1; pos != std::string::npos;) {
        pos = path.find('/', pos + 1);
        std::string part = path.substr(0, pos);
        if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
    return true;
}

// The program an existing entry starts, unquoted; empty when it has none.
std::string execProgram(const std::string& entryText) {
    std::istringstream in(entryText);
    std::string line;
    while (std::getline(in, line)) {
        // Only the first line starting with Exec= is read.
        if (line.rfind("Exec=", 0) != 0) continue;
        std::string value = line.substr(5);
        if (value.empty()) return value;
        // Unquoted, the program runs up to the first space, so "/opt/agent --x" gives
        // "/opt/agent".
        if (value[0] != '"') return value.substr(0, value.find(' '));
        std::string program;
        // Quoted, a backslash keeps the next character and the first unescaped quote ends the
        // program; "\"/a b/agent\" --x" gives "/a b/agent", and without a closing quote the rest
        // of the line is taken.
        for (size_t i = 1; i < value.size() && value[i] != '"'; ++i) {
            if (value[i] == '\\' && i + 1 < value.size()) ++i;
            program += value[i];
        }
        return program;
    }
    return std::string();
}

}  // namespace

std::string Autostart::entryPath() { return configHome() + "/autostart/NerelioAgent.desktop"; }

// Wraps the path in double quotes, backslash-escaping " ` $ and \, then doubles every %;
// /opt/50%/agent becomes "/opt/50%%/agent" in quotes.
std::string Autostart::execValue(const std::string& executable) {
    std::string quoted = "\"";
    for (char c : executable) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        quoted += c;
    }
    quoted += '"';
    // A literal percent sign is doubled in the Exec key.
    std::string value;
    for (char c : quoted) {
        value += c;
        if (c == '%') value += '%';
    }
    return value;
}

bool Autostart::ensure(const std::string& executable) {
    const std::string path = entryPath();
    std::ifstream existing(path);
    if (existing) {
        std::stringstream text;
        text << existing.rdbuf();
        // Nothing is written when the entry names no program, when its program is executable, or
        // when Hidden=true appears anywhere in its text. Only an entry pointing at a program that
        // can no longer be executed is replaced.
        std::string program = execProgram(text.str());
        // Keep the user's entry unless it starts a program that is gone (the agent moved).
        if (program.empty() || access(program.c_str(), X_OK) == 0 || text.str().find("Hidden=true") != std::string::npos)
            return false;
    }
    return writeEntry(executable);
}

bool Autostart::writeEntry(const std::string& executable) {
    const std::string path = entryPath();
    std::string folder = path.substr(0, path.rfind('/'));
    if (!makeFolders(folder)) {
        LOG_WARNING("Cannot create %s: %s", folder.c_str(), strerror(errno));
        return false;
    }
    // The temporary file sits in the same folder, so the rename replaces the entry within one
    // filesystem.
    std::string tmp = path + ".XXXXXX";
    int fd = mkstemp(&tmp[0]);
    if (fd < 0) return false;
    std::string entry =
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Name=NerelioAgent\n"
        "Comment=Uploads the dives of your dive computer to Nerelio\n"
        "Exec=" + execValue(executable) + "\n"
        "Icon=nerelio-agent\n"
        "Terminal=false\n"
        "StartupWMClass=NerelioAgent\n"
        "X-GNOME-Autostart-enabled=true\n";
    // A short write counts as failure, and all three steps still run, so the descriptor is always
    // closed.
    bool ok = write(fd, entry.data(), entry.size()) == static_cast<ssize_t>(entry.size());
    // mkstemp creates the file with mode 0600; 0644 makes the entry readable like an ordinary
    // desktop file.
    ok = fchmod(fd, 0644) == 0 && ok;
    ok = close(fd) == 0 && ok;
    if (ok) ok = rename(tmp.c_str(), path.c_str()) == 0;
    // On any failure the temporary file is removed and the previous entry, if any, is left as it
    // was.
    if (!ok) {
        unlink(tmp.c_str());
        LOG_WARNING("Cannot write the autostart entry %s", path.c_str());
        return false;
    }
    LOG_INFO("Autostart entry written: %s", path.c_str());
    return true;
}

// Prefixing "\n" lets a key on the first line match the line-anchored searches. The result is
// false when no file exists, or when it holds Hidden=true or X-GNOME-Autostart-enabled=false.
bool Autostart::enabled() {
    std::ifstream existing(entryPath());
    if (!existing) return false;
    std::stringstream text;
    text << existing.rdbuf();
    const std::string entry = "\n" + text.str();
    return entry.find("\nHidden=true") == std::string::npos &&
           entry.find("\nX-GNOME-Autostart-enabled=false") == std::string::npos;
}

bool Autostart::setEnabled(bool on, const std::string& executable) {
    // An enabled entry is kept; a missing, hidden or switched-off entry is rewritten from scratch,
    // replacing the user's version.
    if (on) return enabled() || writeEntry(executable);
    const std::string path = entryPath();
    // Switching off deletes the entry, and an entry that is already missing counts as success.
    if (unlink(path.c_str()) != 0 && errno != ENOENT) {
        LOG_WARNING("Cannot remove the autostart entry %s: %s", path.c_str(), strerror(errno));
        return false;
    }
    LOG_INFO("Autostart entry removed: %s", path.c_str());
    return true;
}
