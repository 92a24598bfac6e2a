/*
 * Checks Logger, whose lines, binary blobs, threshold and size budget are static and shared by
 * every test. Levelled calls stamp a header and pass the threshold filter, while plain append
 * stores text as it is. Every store may trim the oldest lines against logSize, and appendF imports
 * a file line by line. The fixture resets all of this before and after each test so no test sees
 * another's lines.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <stdexcept>
#include <thread>
#include <unistd.h>

#include "core/Logger.h"

namespace {

class LoggerTest : public ::testing::Test {
protected:
    void SetUp() override { reset(); }
    void TearDown() override { reset(); }
    // logSize returns to 1500000 and the threshold to empty, which the first levelled message
    // turns into DEBUG.
    static void reset() {
        Logger::clear();
        Logger::binData.clear();
        Logger::setLogLevel("");
        Logger::logSize = 1500000;
    }
    // The part of a stored levelled line after its header.
    static std::string messageOf(const std::string& line) {
        // Skips past " @ " first so the earlier " - " separators of the header are passed over.
        auto pos = line.find(" @ ");
        pos = line.find(" - ", pos);
        return line.substr(pos + 3);
    }
};

TEST_F(LoggerTest, HeaderStampsUtcTimeLevelFileAndLine) {
    std::tm t{};
    t.tm_year = 2014 - 1900;
    t.tm_mon = 0;
    t.tm_mday = 5;
    t.tm_hour = 9;
    t.tm_min = 4;
    t.tm_sec = 3;
    // Date and time, GMT, the level padded to eight characters, then file @ line: "INFO" gets four
    // trailing blanks, "CRITICAL" none.
    EXPECT_EQ(Logger::header(t, "INFO", "Main.cpp", 42), "20140105 090403 GMT - INFO     - Main.cpp @ 42 - ");
    EXPECT_EQ(Logger::header(t, "CRITICAL", "a.cpp", 7), "20140105 090403 GMT - CRITICAL - a.cpp @ 7 - ");
}

TEST_F(LoggerTest, LevelledLineCarriesCurrentHeaderAndCallSite) {
    LOG_INFO("dives %d", 3);
    ASSERT_EQ(Logger::logs.size(), 1u);
    const std::string& line = Logger::logs[0];
    // The time changes on every run, so only the length and fixed pieces are compared; the stamp
    // fills the first 15 characters.
    EXPECT_EQ(line.size(), std::string("20140105 090403 GMT - INFO     - LoggerTest.cpp @ 99 - dives 3").size());
    EXPECT_EQ(line.substr(15, 22), " GMT - INFO     - Logg");
    EXPECT_NE(line.find("LoggerTest.cpp @ "), std::string::npos);
    EXPECT_EQ(messageOf(line), "dives 3");
}

TEST_F(LoggerTest, FirstLevelledMessageSetsThresholdToDebug) {
    EXPECT_EQ(Logger::logLevel, "");
    LOG_DEBUG("first");
    EXPECT_EQ(Logger::logLevel, "DEBUG");
    EXPECT_EQ(Logger::logs.size(), 1u);
}

TEST_F(LoggerTest, LevelFilterFollowsThreshold) {
    struct Case {
        const char* threshold;
        const char* level;
        bool stored;
    };
    // Per the cases, DEBUG < INFO < WARNING < ERROR < CRITICAL, and LDC is below WARNING but
    // passes DEBUG and VERBOSE. An unrecognised threshold such as lower-case "warning" lets DEBUG
    // through.
    const Case cases[] = {
        {"WARNING", "DEBUG", false},  {"WARNING", "INFO", false},   {"WARNING", "LDC", false},
        {"WARNING", "WARNING", true}, {"WARNING", "ERROR", true},   {"WARNING", "CRITICAL", true},
        {"DEBUG", "LDC", true},       {"DEBUG", "DEBUG", true},     {"INFO", "DEBUG", false},
        {"INFO", "INFO", true},       {"CRITICAL", "ERROR", false}, {"CRITICAL", "CRITICAL", true},
        {"VERBOSE", "LDC", true},     {"VERBOSE", "DEBUG", true},   {"warning", "DEBUG", true},
    };
    for (const auto& c : cases) {
        Logger::setLogLevel(c.threshold);
        EXPECT_EQ(Logger::checkLevel(c.level), c.stored) << c.threshold << " / " << c.level;
        Logger::clear();
        // appendL applies the same filter that checkLevel reports.
        Logger::appendL(1, "f.cpp", c.level, "x");
        EXPECT_EQ(Logger::logs.size(), c.stored ? 1u : 0u) << c.threshold << " / " << c.level;
    }
}

TEST_F(LoggerTest, AddnthrowStoresWhateverThresholdAndThrowsMessageAlone) {
    Logger::setLogLevel("CRITICAL");
    try {
        // Stored although DEBUG is below CRITICAL, and the thrown message carries no header.
        Logger::addnthrow(12, "Dev.cpp", "DEBUG", "Error %s", "reading");
        FAIL() << "no exception";
    } catch (const NRException& e) {
        EXPECT_STREQ(e.what(), "Error reading");
    }
    ASSERT_EQ(Logger::logs.size(), 1u);
    EXPECT_NE(Logger::logs[0].find(" - DEBUG    - Dev.cpp @ 12 - Error reading"), std::string::npos);
}

TEST_F(LoggerTest, TextFormsAreTakenLiterally) {
    // The std::string overloads take the text literally, so "%" sequences are stored rather than
    // formatted.
    Logger::appendL(1, std::string("f.cpp"), std::string("INFO"), std::string("100% %s %d"));
    EXPECT_EQ(messageOf(Logger::logs[0]), "100% %s %d");
    EXPECT_THROW(Logger::addnthrow(1, std::string("f.cpp"), std::string("ERROR"), std::string("%n%s")),
                 NRException);
    EXPECT_EQ(messageOf(Logger::logs[1]), "%n%s");
}

TEST_F(LoggerTest, LongMessageIsCutAt2047Characters) {
    std::string longText(3000, 'm');
    // Both the levelled and the plain form cut formatted text at 2047 characters, so 3000 'm's
    // keep 2047.
    Logger::appendL(1, "f.cpp", "INFO", "%s", longText.c_str());
    EXPECT_EQ(messageOf(Logger::logs[0]), std::string(2047, 'm'));
    Logger::append("%s", longText.c_str());
    EXPECT_EQ(Logger::logs[1], std::string(2047, 'm'));
}

TEST_F(LoggerTest, PlainAppendHasNoHeaderAndNoFilter) {
    Logger::setLogLevel("CRITICAL");
    // Stored though the threshold is CRITICAL, and without a header; toString ends every line with
    // '\n'.
    Logger::append(std::string("Start application"));
    Logger::append("n=%d", 5);
    EXPECT_EQ(Logger::toString(), "Start application\nn=5\n");
}

TEST_F(LoggerTest, ToStringOfEmptyAndTwoLines) {
    EXPECT_EQ(Logger::toString(), "");
    Logger::append(std::string("a"));
    Logger::append(std::string("b"));
    EXPECT_EQ(Logger::toString(), "a\nb\n");
}

// The trim rule as written: walk back from the newest line summing reserved sizes.
std::vector<size_t> referenceTrim(const std::vector<size_t>& capacities, uint64_t budget) {
    std::vector<size_t> kept;
    for (size_t c : capacities) {
        kept.push_back(c);
        long i = static_cast<long>(kept.size()) - 1;
        uint64_t total = 0;
        while (i > 0 && total < budget) {
            total += kept[i];
            --i;
        }
        if (i > 0) kept.erase(kept.begin(), kept.begin() + i);
    }
    return kept;
}

TEST_F(LoggerTest, TrimKeepsExactlyWhatTheWalkKeeps) {
    Logger::logSize = 1000;
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> len(0, 300);
    std::vector<size_t> capacities;
    std::vector<std::string> all;
    for (int n = 0; n < 2000; ++n) {
        std::string line(len(rng), 'a' + n % 26);
        all.push_back(line);
        // The walk sums capacities, not lengths, so the model is given a string's capacity.
        capacities.push_back(std::string(line).capacity());
        Logger::append(line);
        auto expected = referenceTrim(capacities, Logger::logSize);
        ASSERT_EQ(Logger::logs.size(), expected.size()) << "after line " << n;
    }
    // The kept lines are the newest ones, in order.
    for (size_t k = 0; k < Logger::logs.size(); ++k)
        EXPECT_EQ(Logger::logs[k], all[all.size() - Logger::logs.size() + k]);
}

// With budget 100 the 500-character line alone crosses it after one step. The walk stops on the
// line before it, so "a" and "b" are dropped.
TEST_F(LoggerTest, OneHugeLineKeepsItselfAndTheLineBefore) {
    Logger::logSize = 100;
    Logger::append(std::string(30, 'a'));
    Logger::append(std::string(30, 'b'));
    Logger::append(std::string(30, 'c'));
    Logger::append(std::string(500, 'd'));
    ASSERT_EQ(Logger::logs.size(), 2u);
    EXPECT_EQ(Logger::logs[0], std::string(30, 'c'));
    EXPECT_EQ(Logger::logs[1], std::string(500, 'd'));
}

// After the second line the walk reaches index 0 after one step, so nothing is dropped.
TEST_F(LoggerTest, OneOrTwoLinesAreNeverTrimmed) {
    Logger::logSize = 1;
    Logger::append(std::string(100, 'a'));
    Logger::append(std::string(100, 'b'));
    EXPECT_EQ(Logger::logs.size(), 2u);
}

TEST_F(LoggerTest, ClearAfterTrimStartsAFreshBudget) {
    Logger::logSize = 100;
    for (int i = 0; i < 10; ++i) Logger::append(std::string(40, 'x'));
    // Clear empties the lines, so only the three new 40-character lines count against the budget.
    Logger::clear();
    Logger::append(std::string(40, 'a'));
    Logger::append(std::string(40, 'b'));
    Logger::append(std::string(40, 'c'));
    EXPECT_EQ(Logger::logs.size(), 3u);
}

TEST_F(LoggerTest, BinaryBlobsRenderAsUppercaseHexAndSurviveClear) {
    const unsigned char bytes[] = {0x0A, 0xFF};
    // Byte data is stored as upper-case hex and string data as given. Blobs sit apart from the
    // lines, so clear leaves them.
    Logger::binary("WRITE", bytes, 2);
    Logger::binary("READ", std::string("raw"));
    Logger::clear();
    EXPECT_EQ(Logger::getBinary(), "WRITE - 0AFF\nREAD - raw\n");
}

TEST_F(LoggerTest, AppendFImportsLinesWithoutTerminatorsAndDeletesFile) {
    char path[] = "/tmp/nerelio-logger-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    {
        std::ofstream out(path, std::ios::binary);
        out << "first\r\nsecond\nthird";
    }
    testing::internal::CaptureStdout();
    // appendF prints a banner and stores each line with "|LDC| " in front. It drops "\r\n" and
    // "\n" endings, keeps a last line that has none, then removes the file.
    Logger::appendF(5, "Libdc.cpp", "LDC", path);
    std::string banner = testing::internal::GetCapturedStdout();
    EXPECT_EQ(banner, std::string("-----------------") + path + "----------------------\n");
    ASSERT_EQ(Logger::logs.size(), 3u);
    EXPECT_EQ(messageOf(Logger::logs[0]), "|LDC| first");
    EXPECT_EQ(messageOf(Logger::logs[1]), "|LDC| second");
    EXPECT_EQ(messageOf(Logger::logs[2]), "|LDC| third");
    EXPECT_NE(Logger::logs[0].find(" - LDC      - Libdc.cpp @ 5 - "), std::string::npos);
    EXPECT_FALSE(std::ifstream(path).good());
}

TEST_F(LoggerTest, AppendFOfMissingFileStoresNothing) {
    testing::internal::CaptureStdout();
    // The banner is printed even when the file cannot be opened.
    Logger::appendF(5, "x.cpp", "LDC", "/nonexistent/log.txt");
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "-----------------/nonexistent/log.txt----------------------\n");
    EXPECT_TRUE(Logger::logs.empty());
}

TEST_F(LoggerTest, ConcurrentAppendsLoseNothing) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            // 4 threads of 2000 lines each must give 8000 stored lines, none lost to concurrent
            // appends.
            for (int i = 0; i < 2000; ++i) LOG_DEBUG("thread %d line %d", t, i);
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(Logger::logs.size(), 8000u);
}

TEST(NRExceptionTest, MessagesOfEachConstructor) {
    EXPECT_STREQ(NRException().what(), "Unqualified VIZ Exception");
    EXPECT_STREQ(NRException("plain").what(), "plain");
    // The two-argument form joins both messages with " --- ".
    EXPECT_STREQ(NRException("outer", std::runtime_error("inner")).what(), "outer --- inner");
    NRException copy = NRException("copied");
    EXPECT_STREQ(copy.what(), "copied");
}

}  // namespace
