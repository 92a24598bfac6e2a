#include <gtest/gtest.h>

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
    EXPECT_EQ(KnownDives::find("SUUNTO", "3").fingerprint, "");
    EXPECT_NE(KnownDives::key("LDC Suunto_Vyper", "1"), KnownDives::key("LDC Suunto", "Vyper_1"));

    EXPECT_EQ(KnownDives::forget("SUUNTO"), 2);
    EXPECT_EQ(KnownDives::find("SUUNTO", "1").fingerprint, "");
    EXPECT_EQ(KnownDives::find("SUUNTO EMU", "1").fingerprint, b.fingerprint);
    EXPECT_EQ(KnownDives::find("LDC Suunto_Vyper", "1").fingerprint, a.fingerprint);
    EXPECT_EQ(KnownDives::forget("SUUNTO"), 0);
}

TEST(KnownDivesTest, DamagedEntryCountsAsNone) {
    Pelagor::writeProfile(KnownDives::key("MARES", "8013"), "0X07 2010-06-29 14:14");
    EXPECT_EQ(KnownDives::find("MARES", "8013").fingerprint, "");
}

TEST(KnownDivesTest, ProgressTextOnlyWhenTheCountIsKnown) {
    struct Case {
        ComputerStatus status;
        const char* text;
    };
    const Case cases[] = {
        {{0, 3, 1, 50}, "3 new dives"},  {{0, 1, 1, 50}, "1 new dive"},
        {{1, 3, 1, 60}, "Dive 2 of 3"},  {{3, 3, 1, 99}, "Dive 3 of 3"},
        {{2, -1, 1, 40}, ""},            {{0, 0, 1, 40}, ""},
        {{3, 3, 2, 100}, ""},
    };
    for (const Case& c : cases) EXPECT_EQ(Pelagor::divesProgressText(c.status), c.text);
}

}  // namespace
