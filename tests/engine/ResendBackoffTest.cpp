#include <gtest/gtest.h>

#include <cstdlib>

#include "engine/ResendBackoff.h"

namespace {

using ms = std::chrono::milliseconds;

// Within the jitter's tenth either side of the step.
void expectAround(ms wait, long step, int failure) {
    EXPECT_GE(wait.count(), step * 9 / 10) << "after failure " << failure;
    EXPECT_LE(wait.count(), step * 11 / 10) << "after failure " << failure;
}

TEST(ResendBackoffTest, DoublesUpToTheLastStepAndStartsOverAfterSuccess) {
    ResendBackoff backoff(ms(1000), ms(8000));
    const long steps[] = {1000, 2000, 4000, 8000, 8000, 8000};
    for (int i = 0; i < 6; ++i) expectAround(backoff.failed(), steps[i], i);
    // Many failures later the wait stays at the last step, never wrapping round.
    for (int i = 0; i < 100; ++i) backoff.failed();
    expectAround(backoff.failed(), 8000, 106);
    backoff.reset();
    expectAround(backoff.failed(), 1000, 0);
}

TEST(ResendBackoffTest, JitterSpreadsTheWaits) {
    ResendBackoff a(ms(60000), ms(3600000));
    bool differ = false;
    ms firstWait = a.failed();
    for (int i = 0; i < 20 && !differ; ++i) {
        a.reset();
        differ = a.failed() != firstWait;
    }
    EXPECT_TRUE(differ);
}

TEST(ResendBackoffTest, InstallationSettingsShortenIt) {
    struct Case {
        const char* first;
        const char* last;
        long expectFirst, expectLast;
    };
    const Case cases[] = {
        {nullptr, nullptr, 60000, 3600000},  // a minute to an hour
        {"200", "800", 200, 800},            // what the tests use
        {"abc", "-5", 60000, 3600000},       // not numbers: the defaults
        {"5000", "100", 5000, 5000},         // a last step below the first is the first
    };
    for (const Case& c : cases) {
        if (c.first) setenv("NERELIO_RESEND_RETRY_FIRST_MS", c.first, 1); else unsetenv("NERELIO_RESEND_RETRY_FIRST_MS");
        if (c.last) setenv("NERELIO_RESEND_RETRY_LAST_MS", c.last, 1); else unsetenv("NERELIO_RESEND_RETRY_LAST_MS");
        ResendBackoff backoff;
        EXPECT_EQ(backoff.first().count(), c.expectFirst) << (c.first ? c.first : "unset");
        EXPECT_EQ(backoff.last().count(), c.expectLast) << (c.last ? c.last : "unset");
    }
    unsetenv("NERELIO_RESEND_RETRY_FIRST_MS");
    unsetenv("NERELIO_RESEND_RETRY_LAST_MS");
}

}  // namespace
