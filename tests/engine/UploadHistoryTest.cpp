/*
 * Tests UploadHistory, which numbers uploads in the settings profile. Each entry has keys suffixed
 * by its number, such as isPending, completionURL, currentDateTime, offlineRecord, computerName
 * and diveCount, and maximumNumber holds the newest number. Most tests use the process's own
 * profile through Pelagor; the others pass an OwnStores, whose settings and send function belong
 * to that test alone. The tests cover numbering, listing of finished and pending entries, linking
 * pending entries to offline records, entry labels, and how a resend files an entry by what its
 * send answered.
 */
#include <gtest/gtest.h>

#include <map>
#include <stdexcept>

#include "OwnStores.h"
#include "api/ServiceRefusal.h"
#include "engine/OfflineRecords.h"
#include "engine/Pelagor.h"
#include "engine/UploadHistory.h"

namespace {

// Each test process has a private HOME, so the profile starts empty.
std::vector<int> numbers(const std::vector<UploadHistory::Entry>& entries) {
    // Collects the entry numbers in list order, so a listing can be compared with a plain vector.
    std::vector<int> n;
    for (const auto& e : entries) n.push_back(e.number);
    return n;
}

// In an empty profile the first recordFinished returns 0, sets maximumNumber to "0" and
// checkLastUpload to "yes", and writes the entry's own keys.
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
    // Entries 0 to 6 are recorded, with 5 as the only pending one.
    for (int i = 0; i <= 6; ++i) {
        if (i == 5)
            UploadHistory::recordPending("", "d5", true);
        else
            UploadHistory::recordFinished("u" + std::to_string(i), "d" + std::to_string(i));
    }
    // finished() lists newest first and stops at five, so 6,4,3,2,1 are listed and 0 is dropped.
    EXPECT_EQ(numbers(UploadHistory::finished()), (std::vector<int>{6, 4, 3, 2, 1}));
    EXPECT_EQ(numbers(UploadHistory::pending()), (std::vector<int>{5}));
    // A value that is neither "true" nor "false" is listed in neither.
    Pelagor::writeProfile("isPending6", "maybe");
    // Once entry 6 no longer counts as finished, entry 0 moves up into the five.
    EXPECT_EQ(numbers(UploadHistory::finished()), (std::vector<int>{4, 3, 2, 1, 0}));
}

// pending() reads the OwnStores settings, and setting checkPendingUpload to "no" empties the list
// even though entry 0 is still pending.
TEST(UploadHistoryTest, PendingListIsGatedByItsFlag) {
    OwnStores own;
    UploadHistory::recordPending("", "d0", true, own);
    EXPECT_EQ(UploadHistory::pending(own).size(), 1u);
    own.settings.write("checkPendingUpload", "no");
    EXPECT_TRUE(UploadHistory::pending(own).empty());
}

// A maximumNumber that is not a number counts as 0, so the next number is 1. The absent
// maximumNumberOffline gives 0, so an unset counter starts at 0 while a set one is incremented.
TEST(UploadHistoryTest, CounterThatIsNotANumberCountsAsZero) {
    Pelagor::writeProfile("maximumNumber", "garbage");
    EXPECT_EQ(UploadHistory::nextNumber("maximumNumber"), 1);
    EXPECT_EQ(UploadHistory::nextNumber("maximumNumberOffline"), 0);
}

// tm_year counts from 1900 and tm_mon from 0, so 114 and 9 give 2014 and October; the minute is
// zero-padded to 05.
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
    // recordPending with true links the entry to the newest offline record at that moment, so a
    // gets record 0 and c, recorded after the counter moves to 1, gets record 1.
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
    // history gives isPending per entry, links gives the offlineRecord keys written beforehand,
    // maxOffline gives the offline counter (-1 leaves it unset), and expected gives the record
    // each entry should resolve to.
    struct Case {
        const char* name;
        std::vector<std::pair<int, const char*>> history;  // number -> isPending
        std::map<int, int> links;                          // number -> linked record
        int maxOffline;
        std::map<int, int> expected;                       // number -> record (-1: none)
    };
    // In the third case records 5 and 4 are claimed by entries 2 and 1, so the unlinked entry 0
    // takes the newest unclaimed record, 3. In the last case record 0 goes to the newer entry 1,
    // and entry 0 gets none.
    const Case cases[] = {
        {"single pending entry resends the newest record", {{0, "false"}, {1, "true"}}, {}, 3, {{1, 3}}},
        {"two unlinked entries take the two newest", {{0, "true"}, {1, "true"}}, {}, 4, {{1, 4}, {0, 3}}},
        {"records claimed by linked entries are skipped",
         {{0, "true"}, {1, "true"}, {2, "false"}}, {{2, 5}, {1, 4}}, 5, {{0, 3}, {1, 4}}},
        {"no offline record at all", {{0, "true"}}, {}, -1, {{0, -1}}},
        {"more entries than records", {{0, "true"}, {1, "true"}}, {}, 0, {{1, 0}, {0, -1}}},
    };
    for (const auto& c : cases) {
        OwnStores own;
        std::map<std::string, std::string> values;
        int maxNumber = 0;
        for (const auto& h : c.history) {
            values["isPending" + std::to_string(h.first)] = h.second;
            maxNumber = std::max(maxNumber, h.first);
        }
        for (const auto& l : c.links) values["offlineRecord" + std::to_string(l.first)] = std::to_string(l.second);
        values["maximumNumber"] = std::to_string(maxNumber);
        if (c.maxOffline >= 0) values["maximumNumberOffline"] = std::to_string(c.maxOffline);
        // All keys are stored in the test's own settings before any lookup, so each case starts
        // from exactly its listed values.
        own.settings.store(values);
        for (const auto& e : c.expected)
            EXPECT_EQ(UploadHistory::offlineRecordOf(e.first, own), e.second) << c.name << ", entry " << e.first;
    }
}

}  // namespace

// The label abbreviates the month and drops the day's leading zero. It omits the year only when
// the year matches today's, writes "dive" only for a count of 1, drops an empty computer and drops
// a count of -1. A date not in the YYYY/MM/DD - HH:MM form, such as one with month 13, is shown
// unchanged.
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
    // Entries 0 and 1 are finished, only 1 with content, and 2 is pending with content.
    EXPECT_EQ(UploadHistory::recordFinished("u0", "2014/10/29 - 17:05"), 0);
    EXPECT_EQ(UploadHistory::recordFinished("u1", "2026/12/17 - 14:05", {"Mares M2", 3}), 1);
    EXPECT_EQ(UploadHistory::recordPendingFor("", "2026/12/17 - 14:10", -1, {"Suunto Emulator", 1}), 2);
    int listed = -1;
    // Both edits go through the one Change passed to the lambda. listPending adds entry 3 as
    // pending and returns its number, and describeNewest then gives that newest entry its content.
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
    // Entry 0 was recorded without content, so its computerName and diveCount keys read empty, and
    // finished() reports it with computer "" and dives -1.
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

// A resend sends the entry's own record with the send function of the stores it is given, and
// files the entry by what that send answered.
TEST(UploadHistoryTest, ResendFilesTheEntryByWhatTheSendAnswered) {
    // Record keeps a form through OfflineRecords, NoRecord records a pending entry with record -1,
    // and Unlinked writes a pending entry with no offline counter, so there is no record to pair
    // with.
    enum class Kept { Record, NoRecord, Unlinked };
    struct Case {
        const char* name;
        Kept kept;
        std::function<int()> answer;  // the send's status, or it throws
        UploadHistory::Resend outcome;
        bool throws, sends, stillPending;
    };
    // status(s) makes an answer that returns s; the refused case throws a ServiceRefusal with 422
    // instead of returning.
    const auto status = [](int s) { return [s] { return s; }; };
    using R = UploadHistory::Resend;
    // A 200 files the entry as finished and empties its record. A 0 gives Offline and keeps both.
    // A thrown refusal propagates and leaves the entry pending. An entry without a record is Sent
    // without any send. An entry with nothing to pair gives NothingToSend and stays pending.
    const Case cases[] = {
        {"taken", Kept::Record, status(200), R::Sent, false, true, false},
        {"service down", Kept::Record, status(0), R::Offline, false, true, true},
        {"refused", Kept::Record, [] () -> int { throw ServiceRefusal("The upload is refused", 422); }, R::Sent,
         true, true, true},
        {"reached the service without a record", Kept::NoRecord, status(200), R::Sent, false, false, false},
        {"no record to pair with", Kept::Unlinked, status(200), R::NothingToSend, false, false, true},
    };
    const OfflineRecords::Form form{{"user_id", "42"},           {"auth_token", "token"},
                                    {"apikey", "key"},           {"xmlFormSend", "<PROFILE/>"},
                                    {"logFormSend", "the log"},  {"verFormSend", "NerelioAgent v1"},
                                    {"computer_model", "MaresM2"}, {"idempotency_key", "idem-1"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OwnStores own;
        std::vector<OfflineRecords::Form> sent;
        // The send captures sent and the case by reference, so each case records only the forms
        // its own resend passed.
        own.stores.send = [&](const OfflineRecords::Form& f) {
            sent.push_back(f);
            return c.answer();
        };
        int entry = -1;
        if (c.kept == Kept::Record) {
            // The entry is taken as 0, the first number in these fresh stores, as the one keep's
            // record is linked to.
            OfflineRecords::keep(form, {}, own);
            entry = 0;
        } else if (c.kept == Kept::NoRecord) {
            entry = UploadHistory::recordPendingFor("", "d", -1, {}, own);
        } else {
            own.settings.store({{"maximumNumber", "0"}, {"isPending0", "true"}, {"checkPendingUpload", "yes"}});
            entry = 0;
        }
        if (c.throws) {
            EXPECT_THROW(UploadHistory::resend(entry, 1, own), ServiceRefusal);
        } else {
            EXPECT_EQ(UploadHistory::resend(entry, 1, own), c.outcome);
        }
        ASSERT_EQ(sent.size(), c.sends ? 1u : 0u);
        if (c.sends) {
            EXPECT_EQ(sent[0], form);
        }
        EXPECT_EQ(own.settings.read("isPending" + std::to_string(entry)), c.stillPending ? "true" : "false");
        EXPECT_EQ(UploadHistory::pending(own).size(), c.stillPending ? 1u : 0u);
        if (c.kept == Kept::Record) {
            // A record that was sent is emptied, so its xmlFormSend loads as "".
            EXPECT_EQ(OfflineRecords::load(0, own)["xmlFormSend"], c.stillPending ? "<PROFILE/>" : "");
        }
    }
    // The user's own profile was never touched.
    EXPECT_TRUE(Pelagor::profile().names().empty());
    // The secure profile holds no token for record 0 either, so nothing kept through OwnStores
    // reached the user's stores.
    EXPECT_EQ(Pelagor::readSecureProfile("auth_token0"), "");
}
