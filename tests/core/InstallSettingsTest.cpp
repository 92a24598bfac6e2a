/*
 * Checks that a setting named X comes from the NERELIO_X environment variable when set, from the
 * build default otherwise, and is empty for unknown names. number() falls back to its given
 * default for any text that is not a non-negative whole number.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/InstallSettings.h"

TEST(InstallSettingsTest, EnvironmentOverridesBuildDefault) {
    unsetenv("NERELIO_DEV_DIR");
    EXPECT_EQ(InstallSettings::get("DEV_DIR"), "/dev");
    setenv("NERELIO_DEV_DIR", "/tmp/fake-dev", 1);
    EXPECT_EQ(InstallSettings::get("DEV_DIR"), "/tmp/fake-dev");
    unsetenv("NERELIO_DEV_DIR");
    EXPECT_EQ(InstallSettings::get("NO_SUCH_SETTING"), "");
}

TEST(InstallSettingsTest, NumbersFallBackOnAnythingButAWholeNumber) {
    struct Case {
        const char* set;  // nullptr: not set, the build default (800) holds
        long value;
    };
    // Unset keeps the build default 800, not the fallback 7; empty, negative, unit-suffixed or
    // wordy text gives 7.
    const Case cases[] = {
        {nullptr, 800}, {"0", 0}, {"25", 25}, {"", 7}, {"-1", 7}, {"12ms", 7}, {"fast", 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.set ? c.set : "unset");
        if (c.set) setenv("NERELIO_SUUNTO_COMMAND_PAUSE_MS", c.set, 1);
        else unsetenv("NERELIO_SUUNTO_COMMAND_PAUSE_MS");
        EXPECT_EQ(InstallSettings::number("SUUNTO_COMMAND_PAUSE_MS", 7), c.value);
    }
    unsetenv("NERELIO_SUUNTO_COMMAND_PAUSE_MS");
}
