// The agent, run as the real program, on a desktop whose tray is a StatusNotifierWatcher: the
// fixture is a real watcher on the test's private session bus, and the test plays the host. It
// sees the item register, reads its properties and its exported menu, and clicks entries through
// the menu's Event call as a host does when the user picks them.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "ServiceFixture.h"
#include "TestProcesses.h"
#include "TrayFixture.h"
#include "engine/Pelagor.h"
#include "engine/UploadHistory.h"

namespace {

bool waitUntil(const std::function<bool()>& condition, int seconds) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return true;
}

// An entry of the exported menu: its dbusmenu id and label, in layout order (sub-menus inline).
struct Exported {
    int id;
    std::string label;
};

std::vector<Exported> exportedEntries(const std::string& layout) {
    std::vector<Exported> out;
    std::regex entry("\\((\\d+), \\{'label': <'([^']*)'>");
    for (auto m = std::sregex_iterator(layout.begin(), layout.end(), entry); m != std::sregex_iterator(); ++m)
        out.push_back({std::stoi((*m)[1].str()), (*m)[2].str()});
    return out;
}

void flatten(const std::vector<MenuEntry>& menu, std::vector<std::string>& labels) {
    for (const MenuEntry& e : menu) {
        labels.push_back(e.label);
        flatten(e.sub, labels);
    }
}

class StatusNotifierTest : public ServiceTest {
protected:
    void SetUp() override {
        ServiceTest::SetUp();
        if (HasFatalFailure()) return;
        m_home = Pelagor::homeFolder();
        installBrowser(m_home, "#!/bin/sh\necho \"$1\" >> '" + m_home + "opened.txt'\n");
        m_watcher = spawn({"sh", "-c", std::string("exec '") + NERELIO_SNI_WATCHER + "' > '" + m_home + "watcher.out'"});
        ASSERT_GT(m_watcher, 0);
        ASSERT_TRUE(waitUntil([&] { return readFile(m_home + "watcher.out").find("ready\n") != std::string::npos; }, 20));
    }
    void TearDown() override {
        stop(m_agent);
        stop(m_watcher);
        ServiceTest::TearDown();
    }
    std::string call(const std::string& path, const std::string& method, const std::string& arguments = "") {
        return run("gdbus call --session --dest " + m_item + " --object-path " + path + " --method " + method + " -- " +
                   arguments);
    }

    std::string m_home;
    std::string m_item;
    pid_t m_watcher = -1;
    pid_t m_agent = -1;
};

TEST_F(StatusNotifierTest, ItemRegistersAndItsMenuIsTheTrayMenu) {
    // Two finished uploads, so the menu has a sub-menu to export.
    UploadHistory::recordFinished(base() + "uploads/1/complete?t=one", "2024/05/01 - 10:00");
    UploadHistory::recordFinished(base() + "uploads/2/complete?t=two", "2024/05/02 - 11:30");
    m_agent = spawn({NERELIO_AGENT_BIN});
    ASSERT_GT(m_agent, 0);

    // The item registers with the watcher under its own bus name.
    std::smatch registered;
    std::string said;
    ASSERT_TRUE(waitUntil(
        [&] {
            said = readFile(m_home + "watcher.out");
            return std::regex_search(said, registered, std::regex("item (\\S+) (\\S+)\n"));
        },
        30))
        << said;
    m_item = registered[1].str();
    EXPECT_EQ(registered[2].str(), "/StatusNotifierItem");

    std::string props = call("/StatusNotifierItem", "org.freedesktop.DBus.Properties.GetAll", "org.kde.StatusNotifierItem");
    for (const char* expected : {"'Title': <'NerelioAgent'>", "'Id': <'NerelioAgent'>", "'Status': <'Active'>",
                                 "'Menu': <objectpath '/MenuBar'>", "'ItemIsMenu': <false>", "'Pelagor', ''",
                                 "(16, 16, [", "(22, 22, [", "(32, 32, [", "(48, 48, ["})
        EXPECT_NE(props.find(expected), std::string::npos) << expected << "\n" << props.substr(0, 600);
    // The freedesktop tray counts as a tray: no warning.
    EXPECT_EQ(run("xdotool search --onlyvisible --name '^Warning$'"), "");

    // The host asks before showing; the layout then holds the tray menu's entries, sub-menus inline.
    EXPECT_EQ(call("/MenuBar", "com.canonical.dbusmenu.AboutToShow", "0"), "(true,)\n");
    std::string layout = call("/MenuBar", "com.canonical.dbusmenu.GetLayout", "0 -1 []");
    std::vector<Exported> exported = exportedEntries(layout);
    TrayIcon local;
    std::vector<std::string> expected;
    flatten(local.open(), expected);
    std::vector<std::string> labels;
    for (const Exported& e : exported) labels.push_back(e.label);
    EXPECT_EQ(labels, expected) << layout;
    EXPECT_EQ(labels, (std::vector<std::string>{"Upload Dives", "Last uploads", "2024/05/02 - 11:30",
                                                "2024/05/01 - 10:00", "Login", "About", "Send Log",
                                                "Check for update", "Exit"}));
    EXPECT_NE(layout.find("'children-display': <'submenu'>}, [<("), std::string::npos) << layout;
    auto idOf = [&](const std::string& label) {
        for (const Exported& e : exported)
            if (e.label == label) return std::to_string(e.id);
        ADD_FAILURE() << "no entry " << label;
        return std::string("0");
    };

    // Clicks reach the agent's own handlers.
    call("/MenuBar", "com.canonical.dbusmenu.Event", idOf("About") + " clicked '<int32 0>' 0");
    EXPECT_TRUE(waitUntil([] { return !run("xdotool search --onlyvisible --name '^About NerelioAgent$'").empty(); }, 20));
    call("/MenuBar", "com.canonical.dbusmenu.Event", idOf("2024/05/01 - 10:00") + " clicked '<int32 0>' 0");
    std::string older = base() + "uploads/1/complete?t=one\n";
    EXPECT_TRUE(waitUntil([&] { return readFile(m_home + "opened.txt") == older; }, 20)) << readFile(m_home + "opened.txt");

    call("/MenuBar", "com.canonical.dbusmenu.Event", idOf("Exit") + " clicked '<int32 0>' 0");
    int status = -1;
    bool ended = waitUntil([&] { return waitpid(m_agent, &status, WNOHANG) == m_agent; }, 20);
    ASSERT_TRUE(ended) << "Exit did not end the agent";
    m_agent = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
