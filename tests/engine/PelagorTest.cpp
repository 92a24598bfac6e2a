#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "engine/Pelagor.h"

namespace {

TEST(PelagorTest, InstallationNamesAndFolders) {
    EXPECT_EQ(Pelagor::AppName(), "NerelioAgent");
    EXPECT_EQ(Pelagor::homeFolder(), std::string(getenv("HOME")) + "/");
    EXPECT_EQ(Pelagor::configFile(), Pelagor::homeFolder() + ".NerelioAgent.cfg");
    EXPECT_EQ(Pelagor::instance(), Pelagor::instance());
    std::string exe = Pelagor::exeFolder();
    ASSERT_FALSE(exe.empty());
    EXPECT_EQ(exe.back(), '/');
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
    for (const auto& c : cases) EXPECT_EQ(Pelagor::folderOf(c.first), c.second) << c.first;
}

TEST(PelagorTest, ProfileGoesToTheConfigFile) {
    Pelagor::writeProfile("select_port_manual", "1");
    EXPECT_EQ(Pelagor::readProfile("select_port_manual"), "1");
    std::ifstream in(Pelagor::configFile());
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("select_port_manual = \"1\";"), std::string::npos);
}

}  // namespace
