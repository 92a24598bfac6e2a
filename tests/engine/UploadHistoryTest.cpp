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

TEST(UploadHistoryTest, LabelSaysWhenWhichComputerAndHowManyDives) {
    std::tm today{};
    today.tm_year = 2026 - 1900;
    today.tm_mon = 11;
    today.tm_mday = 17;
    struct Case {
        const char* date;
        const char* computer;
        int dives;
        const char* label;
    };
    const Case cases[] = {
        {"2026/12/17 - 14:05", "Mares M2", 3, "17 Dec 14:05 - Mares M2, 3 dives"},
        {"2026/01/07 - 09:04", "Suunto Vyper", 1, "7 Jan 09:04 - Suunto Vyper, 1 dive"},
        // Another year says which.
        {"2025/12/31 - 23:59", "Mares M2", 0, "31 Dec 2025 23:59 - Mares M2, 0 dives"},
        {"2026/12/17 - 14:05", "", 4, "17 Dec 14:05 - 4 dives"},
        {"2026/12/17 - 14:05", "Suunto Emulator", -1, "17 Dec 14:05 - Suunto Emulator"},
        // A record of an earlier version carries no content: its date alone.
        {"2014/10/29 - 17:05", "", -1, "29 Oct 2014 17:05"},
        // A date not in the stored form is shown as stored.
        {"lonely", "", -1, "lonely"},
        {"2026/13/01 - 10:00", "", -1, "2026/13/01 - 10:00"},
        {"", "Mares M2", 2, "Mares M2, 2 dives"},
        {"", "", -1, ""},
    };
    for (const Case& c : cases) {
        UploadHistory::Entry e{0, c.date, "", c.computer, c.dives};
        EXPECT_EQ(UploadHistory::label(e, today), c.label) << c.date << " " << c.computer << " " << c.dives;
    }
}

TEST(UploadHistoryTest, WhatAnUploadCarriedIsKeptBesideTheKeysEarlierVersionsRead) {
    EXPECT_EQ(UploadHistory::recordFinished("u0", "2014/10/29 - 17:05"), 0);
    EXPECT_EQ(UploadHistory::recordFinished("u1", "2026/12/17 - 14:05", {"Mares M2", 3}), 1);
    EXPECT_EQ(UploadHistory::recordPendingFor("", "2026/12/17 - 14:10", -1, {"Suunto Emulator", 1}), 2);
    int listed = -1;
    Pelagor::profile().update([&](SettingsProfile::Change& c) {
        listed = UploadHistory::listPending(c, 4, "2026/12/17 - 14:20");
        UploadHistory::describeNewest(c, {"Mares M2 Emulator", 41});
    });
    EXPECT_EQ(listed, 3);
    // The keys earlier versions read keep their values and forms.
    EXPECT_EQ(Pelagor::readProfile("currentDateTime1"), "2026/12/17 - 14:05");
    EXPECT_EQ(Pelagor::readProfile("completionURL1"), "u1");
    EXPECT_EQ(Pelagor::readProfile("isPending1"), "false");
    EXPECT_EQ(Pelagor::readProfile("computerName1"), "Mares M2");
    EXPECT_EQ(Pelagor::readProfile("diveCount1"), "3");
    EXPECT_EQ(Pelagor::readProfile("computerName0"), "");
    EXPECT_EQ(Pelagor::readProfile("diveCount0"), "");

    auto finished = UploadHistory::finished();
    ASSERT_EQ(finished.size(), 2u);
    EXPECT_EQ(finished[0].computer, "Mares M2");
    EXPECT_EQ(finished[0].dives, 3);
    EXPECT_EQ(finished[1].computer, "");
    EXPECT_EQ(finished[1].dives, -1);
    auto pending = UploadHistory::pending();
    ASSERT_EQ(pending.size(), 2u);
    EXPECT_EQ(pending[0].computer, "Mares M2 Emulator");
    EXPECT_EQ(pending[0].dives, 41);
    EXPECT_EQ(pending[1].computer, "Suunto Emulator");
    EXPECT_EQ(pending[1].dives, 1);

    // A count that does not read as one is no count.
    Pelagor::writeProfile("diveCount1", "3x");
    EXPECT_EQ(UploadHistory::entry(1).dives, -1);
}
