#pragma once
#include <string>

// Start at login on Linux: an XDG autostart entry "NerelioAgent.desktop" in
// $XDG_CONFIG_HOME/autostart (default ~/.config/autostart) that starts the agent's executable.
class Autostart {
public:
    // The entry's path for the current environment.
    static std::string entryPath();
    // Adds the entry when it is absent or names an executable that no longer exists. An entry the
    // user has kept (including one disabled in place with Hidden=true) is left as it is.
    // Returns true when it wrote the entry.
    static bool ensure(const std::string& executable);
    // The entry is there and not disabled in place (Hidden=true, X-GNOME-Autostart-enabled=false).
    static bool enabled();
    // The diver's choice: on writes a fresh entry (replacing a disabled one), off removes it.
    // Returns false when the entry could not be written or removed (logged).
    static bool setEnabled(bool on, const std::string& executable);
    // The Exec value that starts the executable, quoted as desktop entries require.
    static std::string execValue(const std::string& executable);

private:
    static bool writeEntry(const std::string& executable);
};
