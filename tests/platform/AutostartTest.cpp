/*
 * Checks the autostart entry code against a temporary directory. SetUp creates the directory,
 * points XDG_CONFIG_HOME at its "config" folder and places an executable script in a folder whose
 * name has a space. TearDown undoes both, so the cases share nothing. ensure returns true only
 * when it writes the entry. The cases check how user edits on disk are treated, how enabled reads
 * an entry and switches it, the fallback for a relative config home, and the quoting of Exec
 * values.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/Autostart.h"

namespace fs = std::filesystem;

namespace {

class AutostartTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/nerelio-autostart-XXXXXX";
        dir = mkdtemp(tmpl);
        setenv("XDG_CONFIG_HOME", (dir + "/config").c_str(), 1);
        // The space in the folder name is what makes the quotes around the Exec value necessary.
        exe = dir + "/bin dir/NerelioAgent";
        fs::create_directories(dir + "/bin dir");
        std::ofstream(exe) << "#!/bin/sh\n";
        fs::permissions(exe, fs::perms::owner_all);
    }
    void TearDown() override {
        unsetenv("XDG_CONFIG_HOME");
        fs::remove_all(dir);
    }
    static std::string text(const std::string& path) {
        std::ifstream in(path);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    std::string dir, exe;
};

TEST_F(AutostartTest, AddsEntryOnceWithQuotedExec) {
    EXPECT_EQ(Autostart::entryPath(), dir + "/config/autostart/NerelioAgent.desktop");
    EXPECT_TRUE(Autostart::ensure(exe));
    std::string first = text(Autostart::entryPath());
    EXPECT_NE(first.find("[Desktop Entry]\nType=Application\n"), std::string::npos);
    EXPECT_NE(first.find("Exec=\"" + exe + "\"\n"), std::string::npos);
    // Task bars match the running window to its entry by this class.
    EXPECT_NE(first.find("\nStartupWMClass=NerelioAgent\n"), std::string::npos);
    // A second call writes nothing and returns false: the file stays byte for byte the same and
    // remains the only one in the folder.
    EXPECT_FALSE(Autostart::ensure(exe));
    EXPECT_EQ(text(Autostart::entryPath()), first);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir + "/config/autostart"), fs::directory_iterator()), 1);
}

TEST_F(AutostartTest, RemovedEntryIsAddedAgain) {
    Autostart::ensure(exe);
    fs::remove(Autostart::entryPath());
    EXPECT_TRUE(Autostart::ensure(exe));
    EXPECT_TRUE(fs::exists(Autostart::entryPath()));
}

TEST_F(AutostartTest, UserChoicesAreKept) {
    struct Case {
        const char* name;
        std::string entry;
        bool rewritten;
    };
    // An entry hidden in place, or one running this program with extra options, is kept; only an
    // entry whose Exec names a missing program is rewritten.
    const Case cases[] = {
        {"disabled in place", "[Desktop Entry]\nExec=/gone/NerelioAgent\nHidden=true\n", false},
        {"edited to start our program with options", "[Desktop Entry]\nExec=\"" + exe + "\" --quiet\n", false},
        {"names a program that is gone", "[Desktop Entry]\nExec=/gone/NerelioAgent\n", true},
    };
    for (const auto& c : cases) {
        fs::create_directories(dir + "/config/autostart");
        // Each case overwrites the same entry file left by the one before.
        std::ofstream(Autostart::entryPath()) << c.entry;
        EXPECT_EQ(Autostart::ensure(exe), c.rewritten) << c.name;
        EXPECT_EQ(text(Autostart::entryPath()) == c.entry, !c.rewritten) << c.name;
    }
}

TEST_F(AutostartTest, DiversChoiceSwitchesTheEntry) {
    // What the tray's check item reads from entries found on disk.
    struct Case {
        const char* name;
        std::string entry;  // empty: no entry
        bool enabled;
    };
    const Case cases[] = {
        {"none", "", false},
        {"ours", "[Desktop Entry]\nExec=\"" + exe + "\"\n", true},
        {"disabled in place", "[Desktop Entry]\nExec=\"" + exe + "\"\nHidden=true\n", false},
        {"switched off by GNOME", "[Desktop Entry]\nExec=\"" + exe + "\"\nX-GNOME-Autostart-enabled=false\n", false},
    };
    for (const auto& c : cases) {
        fs::remove_all(dir + "/config/autostart");
        if (!c.entry.empty()) {
            fs::create_directories(dir + "/config/autostart");
            std::ofstream(Autostart::entryPath()) << c.entry;
        }
        // No entry, a Hidden=true line or X-GNOME-Autostart-enabled=false all read as off; only an
        // entry without these reads as on.
        EXPECT_EQ(Autostart::enabled(), c.enabled) << c.name;
        // On: a working entry whatever was there; off: none at all.
        EXPECT_TRUE(Autostart::setEnabled(true, exe)) << c.name;
        EXPECT_TRUE(Autostart::enabled()) << c.name;
        EXPECT_NE(text(Autostart::entryPath()).find("Exec=\"" + exe + "\"\n"), std::string::npos) << c.name;
        EXPECT_TRUE(Autostart::setEnabled(false, exe)) << c.name;
        EXPECT_FALSE(fs::exists(Autostart::entryPath())) << c.name;
        EXPECT_FALSE(Autostart::enabled()) << c.name;
        // Switching off when no entry exists still succeeds.
        EXPECT_TRUE(Autostart::setEnabled(false, exe)) << c.name;
    }
}

TEST_F(AutostartTest, RelativeConfigHomeFallsBackToHome) {
    setenv("XDG_CONFIG_HOME", "relative/config", 1);
    // A relative XDG_CONFIG_HOME is ignored and the entry goes under $HOME/.config.
    EXPECT_EQ(Autostart::entryPath(), std::string(getenv("HOME")) + "/.config/autostart/NerelioAgent.desktop");
}

TEST(AutostartExecTest, SpecialCharactersAreEscaped) {
    EXPECT_EQ(Autostart::execValue("/opt/a b/x"), "\"/opt/a b/x\"");
    EXPECT_EQ(Autostart::execValue("/o\"p$t`\\/50%"), "\"/o\\\"p\\$t\\`\\\\/50%%\"");
}

}  // namespace
