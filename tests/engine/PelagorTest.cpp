/*
 * Checks the installation's names and folders, how a path's folder is taken, how the log kept by
 * Logger is rewritten before it leaves the machine, and that profile values land in the config
 * file. The log test clears Logger before each line and after the last, so each check sees one
 * line only.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "core/Logger.h"
#include "engine/Pelagor.h"

namespace {

TEST(PelagorTest, InstallationNamesAndFolders) {
    EXPECT_EQ(Pelagor::AppName(), "NerelioAgent");
    // The home folder is HOME with a slash appended; the test needs HOME set.
    EXPECT_EQ(Pelagor::homeFolder(), std::string(getenv("HOME")) + "/");
    EXPECT_EQ(Pelagor::configFile(), Pelagor::homeFolder() + ".NerelioAgent.cfg");
    EXPECT_EQ(Pelagor::instance(), Pelagor::instance());
    std::string exe = Pelagor::exeFolder();
    ASSERT_FALSE(exe.empty());
    EXPECT_EQ(exe.back(), '/');
    // The test binary, engine_tests, must sit in exeFolder, which shows the folder is the running
    // program's own.
    EXPECT_TRUE(std::ifstream(exe + "engine_tests").good());
}

TEST(PelagorTest, FolderOfPath) {
    const std::pair<const char*, const char*> cases[] = {
        {"/usr/local/bin/NerelioAgent", "/usr/local/bin/"},
        {"/NerelioAgent", "/"},
        {"relative/dir/x", "relative/dir/"},
        {"/opt/agent/", "/opt/agent/"},
        {"", ""},
    };
    // folderOf keeps the text up to and including the last slash, so a path ending in one comes
    // back whole and the empty path stays empty.
    for (const auto& c : cases) EXPECT_EQ(Pelagor::folderOf(c.first), c.second) << c.first;
}

// The log leaves the machine with uploads and support tickets: the home folder's name stays here.
TEST(PelagorTest, LogToSendWritesTheHomeFolderAsTilde) {
    std::string home = Pelagor::homeFolder();
    // Drops the trailing slash so the cases can put the bare home path before a quote, a space, a
    // slash or other letters.
    home.pop_back();
    const std::pair<std::string, std::string> cases[] = {
        {"Spooled to " + home + "/.NerelioAgent/spool/3.xml", "Spooled to ~/.NerelioAgent/spool/3.xml"},
        {"Cookies in '" + home + "'", "Cookies in '~'"},
        {home + " and " + home + "/x", "~ and ~/x"},
        {"Another home: " + home + "berly/x", "Another home: " + home + "berly/x"},
        {"Another home: " + home + ".old", "Another home: " + home + ".old"},
        {"/usr/lib/libdivecomputer.so.0", "/usr/lib/libdivecomputer.so.0"},
    };
    for (const auto& c : cases) {
        Logger::clear();
        Logger::append(c.first);
        const std::string sent = Pelagor::logToSend();
        EXPECT_NE(sent.find(c.second), std::string::npos) << sent;
        // When a line must stay unchanged, the search is for a byte none of these lines hold,
        // because the original text has to remain; otherwise the original must be gone.
        EXPECT_EQ(sent.find(c.first == c.second ? "\x01" : c.first), std::string::npos) << sent;
    }
    Logger::clear();
}

TEST(PelagorTest, ProfileGoesToTheConfigFile) {
    Pelagor::writeProfile("select_port_manual", "1");
    EXPECT_EQ(Pelagor::readProfile("select_port_manual"), "1");
    std::ifstream in(Pelagor::configFile());
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("select_port_manual = \"1\";"), std::string::npos);
}

}  // namespace
