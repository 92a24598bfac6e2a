#include <gtest/gtest.h>

#include "engine/Pelagor.h"
#include "engine/UploadHistory.h"

namespace {

// Each test process has a private HOME, so the profile starts empty.
std::vector<int> numbers(const std::vector<UploadHistory::Entry>& entries) {
    std::vector<int> n;
    for (const auto& e : entries) n.push_back(e.number);
    return n;
}

TEST(UploadHistoryTest, FirstFinishedUploadIsRecordZero) {
    EXPECT_TRUE(UploadHistory::finished().empty());
    EXPECT_TRUE(UploadHistory::pending().empty());
    EXPECT_EQ(UploadHistory::recordFinished("https://x/complete/1", "2014/10/29 - 17:05"), 0);
    EXPECT_EQ(Pelagor::readProfile("maximumNumber"), "0");
    EXPECT_EQ(Pelagor::readProfile("isPending0"), "false");
    EXPECT_EQ(Pelagor::readProfile("checkLastUpload"), "yes");
    EXPECT_EQ(Pelagor::readProfile("completionURL0"), "https://x/complete/1");
    EXPECT_EQ(Pelagor::readProfile("currentDateTime0"), "2014/10/29 - 17:05");
    auto f = UploadHistory::finished();
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].date, "2014/10/29 - 17:05");
}

TEST(UploadHistoryTest, ListsFiveNewestOfEachKind) {
    for (int i = 0; i <= 6; ++i) {
        if (i == 5)
            UploadHistory::recordPending("", "d5", true);
        else
            UploadHistory::recordFinished("u" + std::to_string(i), "d" + std::to_string(i));
    }
    EXPECT_EQ(numbers(UploadHistory::finished()), (std::vector<int>{6, 4, 3, 2, 1}));
    EXPECT_EQ(numbers(UploadHistory::pending()), (std::vector<int>{5}));
    // A value that is neither "true" nor "false" is listed in neither.
    Pelagor::writeProfile("isPending6", "maybe");
    EXPECT_EQ(numbers(UploadHistory::finished()), (std::vector<int>{4, 3, 2, 1, 0}));
}

TEST(UploadHistoryTest, PendingListIsGatedByItsFlag) {
    UploadHistory::recordPending("", "d0", true);
    EXPECT_EQ(UploadHistory::pending().size(), 1u);
    Pelagor::writeProfile("checkPendingUpload", "no");
    EXPECT_TRUE(UploadHistory::pending().empty());
}

TEST(UploadHistoryTest, CounterThatIsNotANumberCountsAsZero) {
    Pelagor::writeProfile("maximumNumber", "garbage");
    EXPECT_EQ(UploadHistory::nextNumber("maximumNumber"), 1);
    EXPECT_EQ(UploadHistory::nextNumber("maximumNumberOffline"), 0);
}

TEST(UploadHistoryTest, DateTimeFormat) {
    std::tm t{};
    t.tm_year = 114;
    t.tm_mon = 9;
    t.tm_mday = 29;
    t.tm_hour = 17;
    t.tm_min = 5;
    EXPECT_EQ(UploadHistory::formatDateTime(t), "2014/10/29 - 17:05");
}

// Each pending entry is linked to the offline record its own upload left.
TEST(UploadHistoryTest, PendingEntriesLinkTheirOwnOfflineRecord) {
    Pelagor::writeProfile("maximumNumberOffline", "0");
    int a = UploadHistory::recordPending("", "a", true);
    UploadHistory::recordFinished("u", "b");
    Pelagor::writeProfile("maximumNumberOffline", "1");
    int c = UploadHistory::recordPending("", "c", true);
    // An upload that reached the service without a completion address left no record.
    int d = UploadHistory::recordPending("", "d", false);
    EXPECT_EQ(UploadHistory::offlineRecordOf(a), 0);
    EXPECT_EQ(UploadHistory::offlineRecordOf(c), 1);
    EXPECT_EQ(UploadHistory::offlineRecordOf(d), -1);
}

// Profiles written before entries kept their link.
TEST(UploadHistoryTest, UnlinkedEntriesPairWithUnclaimedRecordsNewestFirst) {
    struct Case {
        const char* name;
        std::vector<std::pair<int, const char*>> history;  // number -> isPending
        std::map<int, int> links;                          // number -> linked record
        int maxOffline;
        std::map<int, int> expected;                       // number -> record (-1: none)
    };
    const Case cases[] = {
        {"single pending entry resends the newest record", {{0, "false"}, {1, "true"}}, {}, 3, {{1, 3}}},
        {"two unlinked entries take the two newest", {{0, "true"}, {1, "true"}}, {}, 4, {{1, 4}, {0, 3}}},
        {"records claimed by linked entries are skipped",
         {{0, "true"}, {1, "true"}, {2, "false"}}, {{2, 5}, {1, 4}}, 5, {{0, 3}, {1, 4}}},
        {"no offline record at all", {{0, "true"}}, {}, -1, {{0, -1}}},
        {"more entries than records", {{0, "true"}, {1, "true"}}, {}, 0, {{1, 0}, {0, -1}}},
    };
    for (const auto& c : cases) {
        for (int i = 0; i < 10; ++i) {
            for (const char* k : {"isPending", "offlineRecord"}) Pelagor::writeProfile(k + std::to_string(i), "");
        }
        int maxNumber = 0;
        for (const auto& h : c.history) {
            Pelagor::writeProfile("isPending" + std::to_string(h.first), h.second);
            maxNumber = std::max(maxNumber, h.first);
        }
        for (const auto& l : c.links) Pelagor::writeProfile("offlineRecord" + std::to_string(l.first), std::to_string(l.second));
        Pelagor::writeProfile("maximumNumber", std::to_string(maxNumber));
        Pelagor::writeProfile("maximumNumberOffline", c.maxOffline < 0 ? "" : std::to_string(c.maxOffline));
        for (const auto& e : c.expected)
            EXPECT_EQ(UploadHistory::offlineRecordOf(e.first), e.second) << c.name << ", entry " << e.first;
    }
}

}  // namespace
