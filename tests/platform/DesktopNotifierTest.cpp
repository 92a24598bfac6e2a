/*
 * Drives a `DesktopNotifier` against a `FakeNotifications` daemon. Replies and action clicks
 * arrive only while the default GLib main context is dispatched, so `pumpUntil` stands in for the
 * toolkit's loop. The first test checks what the daemon receives and that each click reaches only
 * the handler given with that notification. The second test checks that a switched-off notifier
 * sends nothing, and that a missing daemon is logged once however many notifications fail.
 */
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "FakeNotifications.h"
#include "core/Logger.h"
#include "platform/DesktopNotifier.h"

namespace {

// Runs the default main context, as the toolkit's loop does, until the condition holds.
bool pumpUntil(const std::function<bool()>& done, int ms = 5000) {
    // The deadline is fixed once. The condition is checked before the deadline, so a condition
    // that already holds returns true even with `ms` of 0.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        // `FALSE` makes the iteration non-blocking: it dispatches whatever is ready and returns.
        // The 5 ms sleep keeps the loop from spinning, so 5000 ms allows about a thousand passes.
        g_main_context_iteration(nullptr, FALSE);
        g_usleep(5000);
    }
    return true;
}

int count(const std::string& text, const std::string& part) {
    int n = 0;
    // The search restarts one character after each match, so overlapping matches count: "aa" in
    // "aaa" gives 2.
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

TEST(DesktopNotifierTest, ShowsTextAndActionsAndRunsTheChosenActionOnly) {
    FakeNotifications daemon;
    DesktopNotifier notifier;
    std::string chosenA, chosenB;
    // Actions are key and label pairs. The handler stores the key it is called with, so the test
    // can tell which action was run.
    ASSERT_TRUE(notifier.notify("3 new dives", "From your Mares M2", {{"default", "Open"}, {"finalize", "Finalize"}},
                                [&](const std::string& key) { chosenA = key; }));
    ASSERT_TRUE(notifier.notify("Second", "Body", {{"default", "Open"}}, [&](const std::string& key) { chosenB = key; }));
    // Without actions, nothing is waited for.
    ASSERT_TRUE(notifier.notify("Plain", "No actions"));
    // `notify` returns before the daemon has the notifications, so the loop must run until all
    // three appear.
    ASSERT_TRUE(pumpUntil([&] { return daemon.shown().size() == 3; }));
    const auto shown = daemon.shown();
    EXPECT_EQ(shown[0].appName, "Nerelio Agent");
    EXPECT_EQ(shown[0].summary, "3 new dives");
    EXPECT_EQ(shown[0].body, "From your Mares M2");
    // The pairs reach the daemon flattened into one list of key, label, key, label.
    EXPECT_EQ(shown[0].actions, (std::vector<std::string>{"default", "Open", "finalize", "Finalize"}));
    EXPECT_TRUE(shown[2].actions.empty());

    // The ids come back asynchronously: a click right after showing still reaches its handler.
    daemon.click(shown[0].id, "finalize");
    ASSERT_TRUE(pumpUntil([&] { return !chosenA.empty(); }));
    EXPECT_EQ(chosenA, "finalize");
    // Only the first notification's handler ran, so clicks are routed by notification id.
    EXPECT_TRUE(chosenB.empty());
    // A click on one we did not show does nothing.
    daemon.click(99, "default");
    daemon.click(shown[1].id, "default");
    ASSERT_TRUE(pumpUntil([&] { return !chosenB.empty(); }));
    EXPECT_EQ(chosenB, "default");
}

TEST(DesktopNotifierTest, SwitchedOffOrWithoutADaemonShowsNothingAndSaysWhyOnce) {
    {
        FakeNotifications daemon;
        DesktopNotifier notifier;
        // While disabled, `notify` reports false. Turning it back on lets the same object show
        // again.
        notifier.setEnabled(false);
        EXPECT_FALSE(notifier.notify("Hidden", "Body"));
        notifier.setEnabled(true);
        EXPECT_TRUE(notifier.notify("Shown", "Body"));
        // Only "Shown" reaches the daemon, so the disabled call sent nothing.
        ASSERT_TRUE(pumpUntil([&] { return daemon.shown().size() == 1; }));
        EXPECT_EQ(daemon.shown()[0].summary, "Shown");
    }
    // The daemon was destroyed at the end of the block above, so nothing answers from here on.
    // Clearing the log leaves only this part's messages to count.
    Logger::clear();
    DesktopNotifier notifier;
    notifier.notify("Nobody", "listens");
    notifier.notify("Nobody", "listens");
    ASSERT_TRUE(pumpUntil([] { return Logger::toString().find("cannot be shown") != std::string::npos; }));
    // Both answers are in before the count.
    pumpUntil([] { return false; }, 300);
    EXPECT_EQ(count(Logger::toString(), "Desktop notifications cannot be shown"), 1);
}

}  // namespace
