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
