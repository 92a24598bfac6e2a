/*
 * Tests SettingsProfile on one flat file of quoted string values. It checks that files in any
 * other form are refused and set aside under numbered .unreadable names before the first write,
 * that failed writes are reported, and that several values are stored together or not at all. It
 * also covers counting with bump and locking against other processes through a .lock file beside
 * the profile. The syntax tests compare parse and format with libconfig byte for byte. The fixture
 * gives each test a fresh folder under /tmp; other tests fork children, or run the settingsWriter
 * program and kill it mid-write.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include <libconfig.h++>
#include <map>

#include "core/Logger.h"
#include "core/NRException.h"
#include "engine/SettingsProfile.h"
#include "TestPaths.h"

namespace fs = std::filesystem;

namespace {

class SettingsProfileTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/nerelio-settings-XXXXXX";
        dir = mkdtemp(tmpl);
        path = dir + "/.NerelioAgent.cfg";
        // Clears the log so a WARNING check sees only this test's lines.
        Logger::clear();
    }
    // Removes the folder with every file a test left in it, lock and .unreadable copies included.
    void TearDown() override { fs::remove_all(dir); }

    std::string fileText() const { return textOf(path); }
    void writeFile(const std::string& text) const { std::ofstream(path) << text; }
    // Reads a whole file into a string; a missing file gives an empty string.
    static std::string textOf(const std::string& file) {
        std::ifstream in(file);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    std::string dir;
    std::string path;
};

TEST_F(SettingsProfileTest, NoFileReadsEmptyAndFirstWriteCreatesIt) {
    SettingsProfile p(path);
    p.load();
    EXPECT_EQ(p.read("login_email"), "");
    // Loading and reading never create the file; only the first write does.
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
    // A leading digit, an empty name or a space is refused. '*', '-', '_' and digits after the
    // first character are kept. A refused name is written nowhere and reads back empty.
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
    // Writing the name again replaces its entry instead of adding a second one.
    EXPECT_EQ(fileText(), "maximumNumber = \"2\";\n");
}

// A file in any form but the one the profile writes is refused whole: nothing of it is read (no
// included file is opened, whatever it is), and it is kept aside before the first write replaces it.
TEST_F(SettingsProfileTest, FilesBeyondTheWrittenFormAreRefused) {
    std::ofstream(dir + "/other.cfg") << "included = \"yes\";\n";
    // A reader that opened the fifo would wait for a writer, so following the include would hang
    // the test.
    ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0600), 0);
    // The length 16 keeps the NUL byte and the text after it; building the string from the bare
    // literal would stop at the NUL.
    const std::string nul("a = \"v\";\0b = 5;\n", 16);
    const std::string cases[] = {
        "count = 5;\nname = \"n\";\n",
        "group = { a = \"x\"; };\nname = \"n\";\n",
        "@include \"" + dir + "/other.cfg\"\nname = \"n\";\n",
        "@include \"" + dir + "/fifo\"\nname = \"n\";\n",
        "@include \"/dev/zero\"\nname = \"n\";\n",
        nul,
        "name = \"\\x00z\";\n",
    };
    for (const auto& text : cases) {
        SCOPED_TRACE(text);
        // Removes the previous case's copy, so this case's copy takes the plain .unreadable name,
        // not a numbered one.
        fs::remove(path + ".unreadable");
        writeFile(text);
        SettingsProfile p(path);
        p.load();
        EXPECT_EQ(p.read("name"), "");
        EXPECT_EQ(p.read("included"), "");
        // The write succeeds although the old file was refused: it moves that file aside and
        // writes a new one holding only this value.
        ASSERT_TRUE(p.write("maximumNumber", "0"));
        EXPECT_EQ(textOf(path + ".unreadable"), text);
        EXPECT_EQ(fileText(), "maximumNumber = \"0\";\n");
    }
}

// Another program holding the lock makes a change give up with the reason, not wait for ever.
TEST_F(SettingsProfileTest, LockHeldElsewhereEndsTheWait) {
    const auto saved = SettingsProfile::lockWait();
    // 200 ms bounds how long the change waits for the held lock.
    SettingsProfile::setLockWait(std::chrono::milliseconds(200));
    SettingsProfile p(path);
    p.load();
    {
        // A second open of the lock file: flock locks belong to each open file, so this lock
        // blocks the profile's own even within one process.
        int other = open((path + ".lock").c_str(), O_RDWR | O_CREAT, 0600);
        ASSERT_GE(other, 0);
        ASSERT_EQ(flock(other, LOCK_EX), 0);
        try {
            p.store("login_email", "a@b.c");
            ADD_FAILURE() << "no exception";
        } catch (const NRException& e) {
            EXPECT_NE(std::string(e.what()).find("held by another program"), std::string::npos) << e.what();
        }
        // write reports the same failure by returning false instead of throwing.
        EXPECT_FALSE(p.write("login_email", "a@b.c"));
        close(other);
    }
    // Once close has released the flock, store goes through.
    EXPECT_NO_THROW(p.store("login_email", "d@e.f"));
    SettingsProfile::setLockWait(saved);
}

TEST_F(SettingsProfileTest, UnparsableFileIsKeptAsideBeforeFirstWrite) {
    const std::string broken = "this is { not libconfig\nuser_id0 = \"42\"\n";
    writeFile(broken);
    SettingsProfile p(path);
    p.load();
    EXPECT_EQ(p.read("user_id0"), "");
    // On load, a refused file is only logged.
    EXPECT_NE(Logger::toString().find("WARNING"), std::string::npos);
    EXPECT_FALSE(fs::exists(path + ".unreadable"));  // nothing moves until a write

    p.write("login_email", "a@b.c");
    EXPECT_EQ(textOf(path + ".unreadable"), broken);
    EXPECT_EQ(fileText(), "login_email = \"a@b.c\";\n");
}

// Each unparsable version is kept; an earlier copy is never overwritten.
TEST_F(SettingsProfileTest, UnreadableCopiesAreNumbered) {
    const std::string versions[] = {"first { broken", "second { broken", "third { broken"};
    for (const auto& text : versions) {
        writeFile(text);
        SettingsProfile p(path);
        p.load();
        ASSERT_TRUE(p.write("k", "v"));
    }
    // The first copy takes the plain name, and each later one the next free number: 1, then 2.
    EXPECT_EQ(textOf(path + ".unreadable"), versions[0]);
    EXPECT_EQ(textOf(path + ".unreadable.1"), versions[1]);
    EXPECT_EQ(textOf(path + ".unreadable.2"), versions[2]);
    EXPECT_FALSE(fs::exists(path + ".unreadable.3"));
}

// A write that cannot reach the file says why: write() returns false and keeps the value for the
// run, store() throws and keeps nothing. Nothing but the lock file is left behind.
TEST_F(SettingsProfileTest, FailedWritesAreReported) {
    struct Case {
        const char* name;
        std::function<void()> breakIt;
        const char* reason;
    };
    std::vector<Case> cases = {
        {"a folder where the file should be",
         [&] {
             fs::create_directory(path);
             fs::create_directory(path + "/inside");
         },
         "Is a directory"},
        {"a folder where the lock file should be", [&] { fs::create_directory(path + ".lock"); }, "Is a directory"},
    };
    // root writes into read-only folders anyway.
    if (geteuid() != 0)
        cases.push_back({"a read-only home", [&] { chmod(dir.c_str(), 0500); }, "Permission denied"});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from an empty folder, since the previous case left a folder behind or
        // changed the permissions.
        fs::remove_all(dir);
        fs::create_directory(dir);
        c.breakIt();
        SettingsProfile p(path);
        p.load();
        EXPECT_FALSE(p.write("dive_computer_make", "Suunto"));
        // write keeps the value in memory for the run although the file was not written.
        EXPECT_EQ(p.read("dive_computer_make"), "Suunto");
        try {
            p.store({{"maximumNumber", "3"}, {"isPending3", "true"}});
            ADD_FAILURE() << "no exception";
        } catch (const NRException& e) {
            EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
        }
        // A failed store keeps none of its values, so the first of them still reads empty.
        EXPECT_EQ(p.read("maximumNumber"), "");
        // bump has to write the counter, so it throws here as well.
        EXPECT_THROW(p.bump("maximumNumber"), NRException);
        // Gives the folder its permissions back so it can be listed here and removed in TearDown.
        chmod(dir.c_str(), 0700);
        for (const auto& e : fs::directory_iterator(dir)) {
            std::string name = e.path().filename().string();
            // Only the profile path and the lock file may remain; in the folder cases the profile
            // path is the folder itself.
            EXPECT_TRUE(e.path() == path || name == ".NerelioAgent.cfg.lock") << name;
        }
    }
}

TEST_F(SettingsProfileTest, SeveralValuesAreStoredTogetherOrNotAtAll) {
    SettingsProfile p(path);
    p.load();
    p.store({{"maximumNumber", "0"}, {"isPending0", "true"}});
    EXPECT_EQ(p.read("maximumNumber"), "0");
    EXPECT_EQ(p.read("isPending0"), "true");

    const std::string before = fileText();
    // The bad name makes the whole store throw, so maximumNumber stays 0 even though it comes
    // first.
    EXPECT_THROW(p.store({{"maximumNumber", "1"}, {"bad name", "x"}}), NRException);
    // An exception out of the update function drops every change made through Change, and the file
    // is left as it was.
    EXPECT_THROW(p.update([](SettingsProfile::Change& c) {
        c.write("maximumNumber", "2");
        throw NRException("stop");
    }),
                 NRException);
    EXPECT_EQ(p.read("maximumNumber"), "0");
    EXPECT_EQ(fileText(), before);

    p.update([](SettingsProfile::Change& c) {
        c.remove("isPending0");
        // Removing a name that is not there is no error.
        c.remove("never-there");
    });
    EXPECT_EQ(fileText(), "maximumNumber = \"0\";\n");
}

TEST_F(SettingsProfileTest, BumpTakesTheNumberAfterTheCounter) {
    SettingsProfile p(path);
    p.load();
    // bump takes the number at the start of the value and writes one more. An empty value gives 0,
    // "7" gives 8 and "12abc" gives 13; a value with no leading number, or a negative one, gives
    // 1.
    const std::pair<const char*, int> cases[] = {{"", 0}, {"7", 8}, {"12abc", 13}, {"abc", 1}, {"-3", 1}};
    for (const auto& c : cases) {
        p.store("maximumNumberOffline", c.first);
        EXPECT_EQ(p.bump("maximumNumberOffline"), c.second) << c.first;
        EXPECT_EQ(p.read("maximumNumberOffline"), std::to_string(c.second)) << c.first;
    }
}

// Another process's write is seen by the next read, also when the new file has the old size.
TEST_F(SettingsProfileTest, ReadsSeeOtherWritersChanges) {
    SettingsProfile mine(path), theirs(path);
    mine.load();
    theirs.load();
    EXPECT_EQ(mine.read("login_email"), "");
    theirs.store("login_email", "a@example.org");
    // mine is never loaded again, yet its read sees what theirs wrote.
    EXPECT_EQ(mine.read("login_email"), "a@example.org");
    theirs.store("login_email", "b@example.org");
    EXPECT_EQ(mine.read("login_email"), "b@example.org");
    // And its own writes start from the other's values.
    mine.store("maximumNumber", "0");
    SettingsProfile fresh(path);
    fresh.load();
    EXPECT_EQ(fresh.read("login_email"), "b@example.org");
    EXPECT_EQ(fresh.read("maximumNumber"), "0");
}

// Children that each take numbers from one counter and store values in separate writes: nothing is
// lost and no number is taken twice.
TEST_F(SettingsProfileTest, ConcurrentProcessesLoseNoWrite) {
    // 4 children each take 40 numbers, 160 in all.
    const int kChildren = 4, kEach = 40;
    std::vector<pid_t> children;
    for (int child = 0; child < kChildren; ++child) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            SettingsProfile p(path);
            p.load();
            bool ok = true;
            for (int i = 0; i < kEach; ++i) {
                // Each child loaded the profile before the others wrote, so every bump and write
                // must start from the file's current values.
                int n = p.bump("counter");
                ok = p.write("child" + std::to_string(child) + "_" + std::to_string(i), std::to_string(n)) && ok;
            }
            // _exit leaves out the parent's exit handlers and gtest's teardown in the child.
            _exit(ok ? 0 : 1);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    SettingsProfile p(path);
    p.load();
    // From an empty counter the first bump gives 0, so after 160 bumps the counter is 4 * 40 - 1 =
    // 159.
    EXPECT_EQ(p.read("counter"), std::to_string(kChildren * kEach - 1));
    std::set<std::string> numbers;
    for (int child = 0; child < kChildren; ++child) {
        for (int i = 0; i < kEach; ++i) {
            std::string n = p.read("child" + std::to_string(child) + "_" + std::to_string(i));
            EXPECT_FALSE(n.empty()) << child << "_" << i;
            // A number seen twice would mean two bumps read the same counter.
            EXPECT_TRUE(numbers.insert(n).second) << "number " << n << " taken twice";
        }
    }
}

// The profile reads its file itself, in the form it writes: what it reads, libconfig reads the same
// way; anything else it refuses, also where libconfig would read it.
TEST(SettingsSyntaxTest, ReadsItsOwnFormAsLibconfigDoes) {
    struct Case {
        std::string text;
        bool read;
    };
    const Case cases[] = {
        {"", true},
        {" \n\t\r\n", true},
        {"a = \"v\";", true},
        {"a=\"v\";b =  \"w\" ;", true},
        {"*x = \"v\"; A-b_9 = \"w\";", true},
        {"a = \"\\\\\\\"\\f\\r\\t\\n\";", true},
        {"a = \"x\\x41y\\xff\";", true},
        {"a = \"\xc3\xa9\x7f\";", true},
        // libconfig reads these, the profile never writes them
        {"a : \"v\";", false},
        {"a = \"v\",", false},
        {"a = \"v\"", false},
        {"a = \"p\" \"q\";", false},
        {"# c\na = \"v\";", false},
        {"a = \"v\"; /* c */", false},
        {"a = \"line\nbreak\";", false},
        {"a = \"x\\qy\";", false},
        {"a = \"x\\X42\";", false},
        {"a = \"\\x00z\";", false},
        {"count = 5;", false},
        {"g = { s = \"v\"; };", false},
        {"l = (\"a\", 1);", false},
        {"@include \"/dev/null\"\na = \"v\";", false},
        // refused by both
        {"a = \"v\";;", false},
        {"a = \"v\"; a = \"w\";", false},
        {"a = \"unterminated", false},
        {"a = \"ends in a backslash\\", false},
        {"a \"v\";", false},
        {"1a = \"v\";", false},
        {"true = \"v\";", false},
        {"a = ;", false},
        {"this is { not libconfig\nuser_id0 = \"42\"\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        SettingsProfile::Values ours;
        bool weRead = true;
        try {
            ours = SettingsProfile::parse(c.text);
        } catch (const NRException&) {
            weRead = false;
        }
        // Only texts the profile reads are passed to libconfig; a refused text is checked against
        // the expectation alone.
        ASSERT_EQ(weRead, c.read);
        if (!weRead) continue;
        libconfig::Config conf;
        ASSERT_NO_THROW(conf.readString(c.text));
        std::map<std::string, std::string> theirs, mine;
        for (int i = 0; i < conf.getRoot().getLength(); ++i) {
            const libconfig::Setting& s = conf.getRoot()[i];
            // A setting that is not a string shows as "(other)" and fails the comparison.
            theirs[s.getName()] = s.getType() == libconfig::Setting::TypeString ? s.c_str() : "(other)";
        }
        for (const auto& e : ours.entries) mine[e.name] = e.value;
        EXPECT_EQ(mine, theirs);
    }
}

// Written values read back the same by libconfig and by the profile, and are written byte for
// byte as libconfig writes them.
TEST(SettingsSyntaxTest, WritesAsLibconfigDoes) {
    std::string every;
    // Every byte value except 0, which the profile refuses inside values.
    for (int c = 1; c < 256; ++c) every += static_cast<char>(c);
    // The last value puts a quote, a backslash, a newline and every byte after 200000 letters.
    const std::string values[] = {"", "plain", every, std::string(200000, 'a') + "\"\\\n" + every};
    for (const auto& value : values) {
        SettingsProfile::Values ours;
        ours.entries.push_back({"a", value});
        std::string text = SettingsProfile::format(ours);

        libconfig::Config conf;
        conf.getRoot().add("a", libconfig::Setting::TypeString) = value;
        char* buffer = nullptr;
        size_t size = 0;
        // open_memstream gives a FILE that writes into a growing buffer, so libconfig's own output
        // can be compared byte for byte.
        FILE* f = open_memstream(&buffer, &size);
        conf.write(f);
        fclose(f);
        EXPECT_EQ(text, std::string(buffer, size));
        free(buffer);

        libconfig::Config back;
        back.readString(text);
        EXPECT_EQ(std::string(back.getRoot()["a"].c_str()), value);
        // The profile's own parse must also give the value back.
        EXPECT_EQ(SettingsProfile::parse(text).entries.at(0).value, value);
    }
}

// Kills a child that keeps rewriting the file at random moments: the file must always parse and
// hold a whole value, never a truncated one.
TEST_F(SettingsProfileTest, FileSurvivesBeingKilledMidWrite) {
    auto startWriter = [&] {
        pid_t pid = fork();
        if (pid == 0) {
            // If execl succeeds, it replaces the child; _exit(127) runs only when it fails.
            execl(TestPaths::settingsWriter, TestPaths::settingsWriter, path.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        return pid;
    };
    auto killWriter = [](pid_t pid) {
        kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
        // Returns true only when the signal ended the writer, so a writer that exited on its own
        // fails the round.
        return WIFSIGNALED(status);
    };
    // A first writer runs until its first write has landed, however slow the disk is.
    pid_t first = startWriter();
    ASSERT_GT(first, 0);
    // Up to 3000 × 10 ms, that is 30 s, for the first file to appear.
    for (int i = 0; i < 3000 && !fs::exists(path); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(killWriter(first)) << "writer ended on its own";
    ASSERT_TRUE(fs::exists(path));

    std::mt19937 rng(11);
    // Each writer lives 2 to 32 ms before the kill, over 60 rounds; the fixed seed 11 makes every
    // run use the same delays.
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
        // The payload is a number, a colon, then 64 KiB of one letter picked by the number mod 26
        // (27 gives 'b'); a torn write would show a wrong length or mixed letters.
        unsigned long n = std::stoul(payload.substr(0, colon));
        EXPECT_EQ(payload.substr(colon + 1), std::string(64 * 1024, static_cast<char>('a' + n % 26)));
    }
    for (const auto& e : fs::directory_iterator(dir)) {
        // Killed writers may leave temporaries, but never in place of the profile.
        EXPECT_TRUE(e.path() == path || e.path().filename().string().rfind(".NerelioAgent.cfg.", 0) == 0);
    }
}

}  // namespace
