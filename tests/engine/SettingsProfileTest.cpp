#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include <libconfig.h++>

#include "core/Logger.h"
#include "engine/SettingsProfile.h"

namespace fs = std::filesystem;

namespace {

class SettingsProfileTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/nerelio-settings-XXXXXX";
        dir = mkdtemp(tmpl);
        path = dir + "/.NerelioAgent.cfg";
        Logger::clear();
    }
    void TearDown() override { fs::remove_all(dir); }

    std::string fileText() const {
        std::ifstream in(path);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    void writeFile(const std::string& text) const { std::ofstream(path) << text; }

    std::string dir;
    std::string path;
};

TEST_F(SettingsProfileTest, NoFileReadsEmptyAndFirstWriteCreatesIt) {
    SettingsProfile p(path);
    p.load();
    EXPECT_EQ(p.read("login_email"), "");
    EXPECT_FALSE(fs::exists(path));
    p.write("login_email", "diver@example.org");
    EXPECT_EQ(fileText(), "login_email = \"diver@example.org\";\n");

    SettingsProfile again(path);
    again.load();
    EXPECT_EQ(again.read("login_email"), "diver@example.org");
}

TEST_F(SettingsProfileTest, KeysFollowLibconfigNameRules) {
    SettingsProfile p(path);
    p.load();
    struct Case {
        const char* key;
        bool stored;
    };
    const Case cases[] = {
        {"1completionURL", false}, {"completionURL1", true}, {"*star", true},
        {"with-dash_and_9", true}, {"", false},              {"has space", false},
    };
    for (const auto& c : cases) {
        p.write(c.key, "v");
        EXPECT_EQ(p.read(c.key), c.stored ? "v" : "") << c.key;
    }
}

TEST_F(SettingsProfileTest, SecondWriteReplacesValue) {
    SettingsProfile p(path);
    p.load();
    p.write("maximumNumber", "1");
    p.write("maximumNumber", "2");
    EXPECT_EQ(p.read("maximumNumber"), "2");
    EXPECT_EQ(fileText(), "maximumNumber = \"2\";\n");
}

TEST_F(SettingsProfileTest, NonStringSettingsReadEmptyAndAreNotOverwritten) {
    writeFile("count = 5;\ngroup = { a = \"x\"; };\nname = \"n\";\n");
    SettingsProfile p(path);
    p.load();
    EXPECT_EQ(p.read("count"), "");
    EXPECT_EQ(p.read("group"), "");
    EXPECT_EQ(p.read("name"), "n");
    p.write("count", "6");
    EXPECT_EQ(p.read("count"), "");
    EXPECT_NE(fileText().find("count = 5;"), std::string::npos);
}

TEST_F(SettingsProfileTest, UnparsableFileIsKeptAsideBeforeFirstWrite) {
    const std::string broken = "this is { not libconfig\nuser_id0 = \"42\"\n";
    writeFile(broken);
    SettingsProfile p(path);
    p.load();
    EXPECT_EQ(p.read("user_id0"), "");
    EXPECT_NE(Logger::toString().find("WARNING"), std::string::npos);
    EXPECT_FALSE(fs::exists(path + ".unreadable"));  // nothing moves until a write

    p.write("login_email", "a@b.c");
    std::ifstream aside(path + ".unreadable");
    std::stringstream s;
    s << aside.rdbuf();
    EXPECT_EQ(s.str(), broken);
    EXPECT_EQ(fileText(), "login_email = \"a@b.c\";\n");
}

TEST_F(SettingsProfileTest, UnwritableFileKeepsValueInMemory) {
    if (geteuid() == 0) {
        // root writes anywhere: make the target a folder so the rename fails instead
        fs::create_directory(path);
        fs::create_directory(path + "/inside");
    } else {
        chmod(dir.c_str(), 0500);
    }
    SettingsProfile p(path);
    p.load();
    p.write("dive_computer_make", "Suunto");
    EXPECT_EQ(p.read("dive_computer_make"), "Suunto");
    chmod(dir.c_str(), 0700);
    // No temporary file is left behind.
    for (const auto& e : fs::directory_iterator(dir))
        EXPECT_EQ(e.path().filename().string().find(".NerelioAgent.cfg."), std::string::npos)
            << e.path();
}

// Kills a child that keeps rewriting the file at random moments: the file must always parse and
// hold a whole value, never a truncated one.
TEST_F(SettingsProfileTest, FileSurvivesBeingKilledMidWrite) {
    auto startWriter = [&] {
        pid_t pid = fork();
        if (pid == 0) {
            execl(SETTINGS_WRITER, SETTINGS_WRITER, path.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        return pid;
    };
    auto killWriter = [](pid_t pid) {
        kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
        return WIFSIGNALED(status);
    };
    // A first writer runs until its first write has landed, however slow the disk is.
    pid_t first = startWriter();
    ASSERT_GT(first, 0);
    for (int i = 0; i < 3000 && !fs::exists(path); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(killWriter(first)) << "writer ended on its own";
    ASSERT_TRUE(fs::exists(path));

    std::mt19937 rng(11);
    std::uniform_int_distribution<int> delayUs(0, 30000);
    for (int round = 0; round < 60; ++round) {
        pid_t pid = startWriter();
        ASSERT_GT(pid, 0);
        std::this_thread::sleep_for(std::chrono::microseconds(2000 + delayUs(rng)));
        ASSERT_TRUE(killWriter(pid)) << "writer ended on its own";

        libconfig::Config conf;
        ASSERT_NO_THROW(conf.readFile(path.c_str())) << "round " << round;
        std::string payload;
        ASSERT_TRUE(conf.lookupValue("payload", payload)) << "round " << round;
        auto colon = payload.find(':');
        ASSERT_NE(colon, std::string::npos);
        unsigned long n = std::stoul(payload.substr(0, colon));
        EXPECT_EQ(payload.substr(colon + 1), std::string(64 * 1024, static_cast<char>('a' + n % 26)));
    }
    for (const auto& e : fs::directory_iterator(dir)) {
        // Killed writers may leave temporaries, but never in place of the profile.
        EXPECT_TRUE(e.path() == path || e.path().filename().string().rfind(".NerelioAgent.cfg.", 0) == 0);
    }
}

}  // namespace
