/*
 * Checks KnownDives, which remembers one newest dive, a fingerprint and a time, for each computer
 * type and serial under a settings name built from both. Entries are stored and found, all entries
 * of exactly one type are forgotten, names and values are read as earlier settings files hold
 * them, and damaged values or names count as no entry. Calls without a store use the process's own
 * profile and the others an OwnStores settings file. A last test checks the progress text the job
 * derives from a download status.
 */
#include <gtest/gtest.h>

#include "OwnStores.h"
#include "computers/ComputerStatus.h"
#include "engine/KnownDives.h"
#include "engine/Pelagor.h"

namespace {

TEST(KnownDivesTest, EachComputerKeepsItsOwnDiveAndForgetClearsOneModel) {
    // Type keys that share a beginning, and one with blanks and an underscore.
    const KnownDives::Dive a{std::string("\x0A\x07\x1F\x0E\x22", 5), "2010-07-31 14:34"};
    const KnownDives::Dive b{std::string("\x00\xFF", 2), ""};
    KnownDives::store("SUUNTO", "1", a);
    KnownDives::store("SUUNTO", "2", b);
    KnownDives::store("SUUNTO EMU", "1", b);
    KnownDives::store("LDC Suunto_Vyper", "1", a);
    EXPECT_EQ(KnownDives::find("SUUNTO", "1").fingerprint, a.fingerprint);
    EXPECT_EQ(KnownDives::find("SUUNTO", "1").when, a.when);
    EXPECT_EQ(KnownDives::find("SUUNTO", "2").fingerprint, b.fingerprint);
    // An unknown serial reads as an empty fingerprint, the same as no entry at all.
    EXPECT_EQ(KnownDives::find("SUUNTO", "3").fingerprint, "");
    // An underscore could belong to the type or the serial, so the key must keep these two
    // identities apart.
    EXPECT_NE(KnownDives::key("LDC Suunto_Vyper", "1"), KnownDives::key("LDC Suunto", "Vyper_1"));

    // forget matches the type exactly: only the two entries with the bare type go, not those whose
    // type merely starts the same; a second call finds none and returns 0.
    EXPECT_EQ(KnownDives::forget("SUUNTO"), 2);
    EXPECT_EQ(KnownDives::find("SUUNTO", "1").fingerprint, "");
    EXPECT_EQ(KnownDives::find("SUUNTO EMU", "1").fingerprint, b.fingerprint);
    EXPECT_EQ(KnownDives::find("LDC Suunto_Vyper", "1").fingerprint, a.fingerprint);
    EXPECT_EQ(KnownDives::forget("SUUNTO"), 0);
}

// Settings files of earlier runs keep reading the same: the entry's name and its value, upper-case
// hex as written, either case as read.
TEST(KnownDivesTest, StoredEntriesReadBackAsWritten) {
    struct Case {
        const char* name;     // the setting's name
        const char* value;    // as a settings file holds it
        const char* written;  // as it is written again
        std::string type, serial, fingerprint, when;
    };
    // The names show the encoding: a blank in the type is written -20, an underscore -5F, a slash
    // -2F, a zero byte -00, and a plain underscore separates type from serial. A value is hex, a
    // blank and the time; "abcdef" with no blank is written again as "ABCDEF ".
    const Case cases[] = {
        {"knownDive_MARES_8013", "0A071F0E22 2010-07-31 14:34", "0A071F0E22 2010-07-31 14:34", "MARES", "8013",
         std::string("\x0A\x07\x1F\x0E\x22", 5), "2010-07-31 14:34"},
        {"knownDive_SUUNTO-20EMU_1", "00FF ", "00FF ", "SUUNTO EMU", "1", std::string("\x00\xFF", 2), ""},
        {"knownDive_LDC-20Suunto-5FVyper_A-2FB", "ABCDEF 2026-12-17 14:05", "ABCDEF 2026-12-17 14:05",
         "LDC Suunto_Vyper", "A/B", "\xAB\xCD\xEF", "2026-12-17 14:05"},
        {"knownDive_LDC-20Suunto-5FVyper_1", "abcdef", "ABCDEF ", "LDC Suunto_Vyper", "1", "\xAB\xCD\xEF", ""},
        {"knownDive_X-C3-A9_-00", "FE 2026-01-01 00:00", "FE 2026-01-01 00:00", "X\xC3\xA9", std::string("\x00", 1),
         "\xFE", "2026-01-01 00:00"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OwnStores own;
        // The entry is written as raw text, the way an earlier run left it, and only then read
        // through KnownDives.
        own.settings.write(c.name, c.value);
        const KnownDives::Dive dive = KnownDives::find(c.type, c.serial, own.settings);
        EXPECT_EQ(dive.fingerprint, c.fingerprint);
        EXPECT_EQ(dive.when, c.when);
        const auto computers = KnownDives::computers(own.settings);
        ASSERT_EQ(computers.size(), 1u);
        EXPECT_EQ(computers[0].type, c.type);
        EXPECT_EQ(computers[0].serial, c.serial);

        OwnStores again;
        // Storing the parsed dive into an empty store must give back this one name and the written
        // value, upper-case hex with a blank before the time even when the time is empty.
        KnownDives::store(c.type, c.serial, dive, again.settings);
        EXPECT_EQ(again.settings.names(), std::vector<std::string>{c.name});
        EXPECT_EQ(again.settings.read(c.name), c.written);
    }
    // A name with lower-case digits still reads as its computer.
    std::string type, serial;
    // parseIdentity takes the name without its knownDive_ prefix and accepts lower-case hex after
    // a dash.
    ASSERT_TRUE(KnownDives::parseIdentity("LDC-20Suunto-5fVyper_a-2fb", type, serial));
    EXPECT_EQ(type, "LDC Suunto_Vyper");
    EXPECT_EQ(serial, "a/b");
}

// Values no version writes count as no entry: all dives are read again.
TEST(KnownDivesTest, DamagedEntriesCountAsNone) {
    // An odd count of hex digits, a non-hex digit, a single digit, a sign, and an odd count before
    // an empty time: each reads as neither fingerprint nor time.
    for (const char* value : {"ABC 2010-06-29 14:14", "0G", "A", "-1 now", "0A0 "}) {
        OwnStores own;
        own.settings.write(KnownDives::key("MARES", "8013"), value);
        EXPECT_EQ(KnownDives::find("MARES", "8013", own.settings).fingerprint, "") << value;
        EXPECT_EQ(KnownDives::find("MARES", "8013", own.settings).when, "") << value;
    }
    // Names that do not read back as an identity are no computer.
    for (const char* name : {"knownDive_MARES", "knownDive_MA-G0_1", "knownDive_MA-4_1", "knownDive_M.A_1"}) {
        OwnStores own;
        // No serial part, a non-hex digit after a dash, a dash with one digit, and a dot: none of
        // these names lists a computer.
        own.settings.write(name, "0A ");
        EXPECT_TRUE(KnownDives::computers(own.settings).empty()) << name;
    }
}

TEST(KnownDivesTest, DamagedEntryCountsAsNone) {
    // The same rule holds in the process's own profile: a value with a non-hex digit counts as no
    // entry.
    Pelagor::writeProfile(KnownDives::key("MARES", "8013"), "0X07 2010-06-29 14:14");
    EXPECT_EQ(KnownDives::find("MARES", "8013").fingerprint, "");
}

TEST(KnownDivesTest, ProgressTextOnlyWhenTheCountIsKnown) {
    struct Case {
        ComputerStatus status;
        const char* text;
    };
    // Text appears only for a positive count and third field 1: a first field of 0 gives the count
    // of new dives, singular for 1, and a first field n gives "Dive n+1 of count", capped at the
    // count, so 3 of 3 stays "Dive 3 of 3"; a count of -1 or 0, or a third field of 2, gives
    // nothing.
    const Case cases[] = {
        {{0, 3, 1, 50}, "3 new dives"},  {{0, 1, 1, 50}, "1 new dive"},
        {{1, 3, 1, 60}, "Dive 2 of 3"},  {{3, 3, 1, 99}, "Dive 3 of 3"},
        {{2, -1, 1, 40}, ""},            {{0, 0, 1, 40}, ""},
        {{3, 3, 2, 100}, ""},
    };
    for (const Case& c : cases) EXPECT_EQ(Pelagor::divesProgressText(c.status), c.text);
}

}  // namespace
