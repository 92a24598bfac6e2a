// The agent, run as the real program, on a desktop whose tray is a StatusNotifierWatcher: the
// fixture is a real watcher on the test's private session bus, and the test plays the host. It
// sees the item register, reads its properties and its exported menu, and clicks entries through
// the menu's Event call as a host does when the user picks them.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "ServiceFixture.h"
#include "TestProcesses.h"
#include "TrayFixture.h"
#include "engine/Pelagor.h"
#include "engine/UploadHistory.h"
#include "platform/Autostart.h"
#include "TestPaths.h"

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

// Another program on the session bus: it may call the item with anything, as often as it likes.
class Peer {
public:
    Peer() : m_bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {}
    ~Peer() {
        if (m_bus) g_object_unref(m_bus);
    }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    // The reply as GVariant text, or "error NAME" when the call is refused.
    std::string call(const std::string& dest, const char* path, const char* iface, const char* method, GVariant* args) {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(m_bus, dest.c_str(), path, iface, method, args, nullptr,
                                                      G_DBUS_CALL_FLAGS_NONE, 30000, nullptr, &error);
        if (!reply) {
            gchar* name = g_dbus_error_get_remote_error(error);
            std::string out = std::string("error ") + (name ? name : error->message);
            g_free(name);
            g_error_free(error);
            return out;
        }
        gchar* text = g_variant_print(reply, FALSE);
        std::string out = text;
        g_free(text);
        g_variant_unref(reply);
        return out;
    }
    // Sent without waiting for an answer, as fast as the bus takes it.
    void send(const std::string& dest, const char* path, const char* iface, const char* method, GVariant* args) {
        g_dbus_connection_call(m_bus, dest.c_str(), path, iface, method, args, nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
                               nullptr, nullptr, nullptr);
    }

private:
    GDBusConnection* m_bus;
};

GVariant* idList(const std::vector<gint32>& ids) {
    return g_variant_new_fixed_array(G_VARIANT_TYPE_INT32, ids.data(), ids.size(), sizeof(gint32));
}

GVariant* nameList(size_t count) {
    std::vector<const gchar*> names(count, "label");
    return g_variant_new_strv(names.data(), gssize(count));
}

GVariant* clicks(int id, size_t count) {
    GVariantBuilder events;
    g_variant_builder_init(&events, G_VARIANT_TYPE("a(isvu)"));
    for (size_t i = 0; i < count; ++i)
        g_variant_builder_add(&events, "(isvu)", id, "clicked", g_variant_new_int32(0), 0u);
    return g_variant_new("(@a(isvu))", g_variant_builder_end(&events));
}

long residentKb(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

// The agent's windows on screen whose window type (as the toolkit sets it) ends with `type`.
std::vector<std::string> shownWindows(pid_t pid, const std::string& type) {
    std::vector<std::string> out;
    for (const std::string& window : lines(run("xdotool search --onlyvisible --pid " + std::to_string(pid)))) {
        std::string props = run("xprop -id " + window + " WM_NAME _NET_WM_WINDOW_TYPE");
        if (props.find("_NET_WM_WINDOW_TYPE_" + type + "\n") != std::string::npos) out.push_back(props);
    }
    return out;
}

class StatusNotifierTest : public ServiceTest {
protected:
    void SetUp() override {
        ServiceTest::SetUp();
        if (HasFatalFailure()) return;
        m_home = Pelagor::homeFolder();
        installBrowser(m_home, "#!/bin/sh\necho \"$1\" >> '" + m_home + "opened.txt'\n");
        m_watcher = spawn({"sh", "-c", std::string("exec '") + TestPaths::sniWatcher + "' > '" + m_home + "watcher.out'"});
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
    // Starts the agent and waits until its item is registered; m_item is then its bus name.
    void startAgent() {
        m_agent = spawn({TestPaths::agentBin});
        ASSERT_GT(m_agent, 0);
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
        m_path = registered[2].str();
    }
    bool agentAlive() { return m_agent > 0 && waitpid(m_agent, nullptr, WNOHANG) == 0; }
    // The exported menu's entries, as a host reads them before showing it.
    std::vector<Exported> exported() {
        call("/MenuBar", "com.canonical.dbusmenu.AboutToShow", "0");
        return exportedEntries(call("/MenuBar", "com.canonical.dbusmenu.GetLayout", "0 -1 []"));
    }
    int idOf(const std::vector<Exported>& menu, const std::string& label) {
        for (const Exported& e : menu)
            if (e.label == label) return e.id;
        ADD_FAILURE() << "no entry " << label;
        return 0;
    }

    std::string m_path;

    std::string m_home;
    std::string m_item;
    pid_t m_watcher = -1;
    pid_t m_agent = -1;
};

TEST_F(StatusNotifierTest, ItemRegistersAndItsMenuIsTheTrayMenu) {
    // Two finished uploads, so the menu has a sub-menu to export.
    UploadHistory::recordFinished(base() + "uploads/1/complete?t=one", "2024/05/01 - 10:00");
    UploadHistory::recordFinished(base() + "uploads/2/complete?t=two", "2024/05/02 - 11:30");
    // The item registers with the watcher under its own bus name.
    startAgent();
    ASSERT_FALSE(m_item.empty());
    EXPECT_EQ(m_path, "/StatusNotifierItem");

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
    EXPECT_EQ(labels, (std::vector<std::string>{"Upload Dives", "Last uploads", "2 May 2024 11:30",
                                                "1 May 2024 10:00", "Automatic upload",
                                                "Upload from a computer once to choose it here", "Login",
                                                "Notifications", "Start at login", "About", "Send Log",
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
    call("/MenuBar", "com.canonical.dbusmenu.Event", idOf("1 May 2024 10:00") + " clicked '<int32 0>' 0");
    std::string older = base() + "uploads/1/complete?t=one\n";
    EXPECT_TRUE(waitUntil([&] { return readFile(m_home + "opened.txt") == older; }, 20)) << readFile(m_home + "opened.txt");

    call("/MenuBar", "com.canonical.dbusmenu.Event", idOf("Exit") + " clicked '<int32 0>' 0");
    int status = -1;
    bool ended = waitUntil([&] { return waitpid(m_agent, &status, WNOHANG) == m_agent; }, 20);
    ASSERT_TRUE(ended) << "Exit did not end the agent";
    m_agent = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST_F(StatusNotifierTest, CheckItemsAreExportedAndSwitched) {
    startAgent();
    ASSERT_FALSE(HasFatalFailure());
    // The check state of an entry as the host reads it: -1 when it is no check item.
    auto toggle = [&](const std::string& label) {
        int id = idOf(exported(), label);
        std::string props = call("/MenuBar", "com.canonical.dbusmenu.GetGroupProperties", "[" + std::to_string(id) + "] []");
        std::smatch m;
        if (!std::regex_search(props, m, std::regex("'toggle-type': <'checkmark'>, 'toggle-state': <(\\d)>"))) return -1;
        return std::stoi(m[1].str());
    };
    auto click = [&](const std::string& label) {
        call("/MenuBar", "com.canonical.dbusmenu.Event", std::to_string(idOf(exported(), label)) + " clicked '<int32 0>' 0");
    };
    // The agent's first start added itself; notifications are on by default.
    EXPECT_EQ(toggle("Notifications"), 1);
    EXPECT_EQ(toggle("Start at login"), 1);
    EXPECT_EQ(toggle("About"), -1);
    EXPECT_EQ(access(Autostart::entryPath().c_str(), F_OK), 0);

    click("Start at login");
    EXPECT_TRUE(waitUntil([] { return access(Autostart::entryPath().c_str(), F_OK) != 0; }, 20));
    EXPECT_EQ(toggle("Start at login"), 0);
    click("Notifications");
    EXPECT_TRUE(waitUntil([] { return Pelagor::readProfile("notifications") == "off"; }, 20));
    EXPECT_EQ(toggle("Notifications"), 0);
    EXPECT_EQ(Pelagor::readProfile("startAtLogin"), "no");
}

TEST_F(StatusNotifierTest, ListsLongerThanTheMenuAreRefused) {
    startAgent();
    ASSERT_FALSE(HasFatalFailure());
    std::vector<Exported> menu = exported();
    ASSERT_FALSE(menu.empty());
    const gint32 about = idOf(menu, "About");
    long before = residentKb(m_agent);
    // Far more than any menu has entries. Without a bound each id is answered (a million took
    // gigabytes); this many keeps a lost bound down to megabytes, so the test itself stays harmless.
    const std::vector<gint32> many(100000, about);
    struct Case {
        const char* what;
        const char* method;
        GVariant* args;
    };
    const Case cases[] = {
        {"ids of GetGroupProperties", "GetGroupProperties", g_variant_new("(@ai@as)", idList(many), nameList(0))},
        {"names of GetGroupProperties", "GetGroupProperties", g_variant_new("(@ai@as)", idList({0}), nameList(100000))},
        {"names of GetLayout", "GetLayout", g_variant_new("(ii@as)", 0, -1, nameList(100000))},
        {"events of EventGroup", "EventGroup", clicks(about, 10000)},
        {"ids of AboutToShowGroup", "AboutToShowGroup", g_variant_new("(@ai)", idList(many))},
    };
    Peer peer;
    for (const Case& c : cases)
        // Only the start of a wrong answer: it may be megabytes.
        EXPECT_EQ(peer.call(m_item, "/MenuBar", "com.canonical.dbusmenu", c.method, c.args).substr(0, 100),
                  "error org.freedesktop.DBus.Error.LimitsExceeded")
            << c.what;
    EXPECT_TRUE(agentAlive());
    EXPECT_LT(residentKb(m_agent) - before, 64 * 1024) << "kB before: " << before;

    // As many ids as the menu has entries (and the root) pass; repeated and unknown ones add nothing.
    std::vector<gint32> ids(menu.size() + 1, about);
    ids[0] = 0;
    ids[1] = 99999;
    ids[2] = -1;
    std::string answer = peer.call(m_item, "/MenuBar", "com.canonical.dbusmenu", "GetGroupProperties",
                                   g_variant_new("(@ai@as)", idList(ids), nameList(0)));
    std::vector<int> answered;
    std::regex entry("\\((-?\\d+), \\{");
    for (auto m = std::sregex_iterator(answer.begin(), answer.end(), entry); m != std::sregex_iterator(); ++m)
        answered.push_back(std::stoi((*m)[1].str()));
    EXPECT_EQ(answered, (std::vector<int>{0, about})) << answer;
}

TEST_F(StatusNotifierTest, AnEntryClickedAgainWhileItsWindowIsOpenIsNotStartedAgain) {
    startAgent();
    ASSERT_FALSE(HasFatalFailure());
    std::vector<Exported> menu = exported();
    Peer peer;
    auto clickMany = [&](const std::string& label, int count) {
        GVariant* event = g_variant_ref_sink(
            g_variant_new("(isvu)", idOf(menu, label), "clicked", g_variant_new_int32(0), 0u));
        for (int i = 0; i < count; ++i) peer.send(m_item, "/MenuBar", "com.canonical.dbusmenu", "Event", event);
        g_variant_unref(event);
        // Answered in order: every click has reached the agent once this one is answered.
        peer.call(m_item, "/MenuBar", "com.canonical.dbusmenu", "GetLayout", g_variant_new("(ii@as)", 0, 0, nameList(0)));
    };

    // "Send Log": one dialog, however often it is chosen. It has the main window's title: it is
    // told by being new.
    ASSERT_TRUE(waitUntil([&] { return !shownWindows(m_agent, "DIALOG").empty(); }, 20));
    std::this_thread::sleep_for(std::chrono::seconds(1));
    size_t before = shownWindows(m_agent, "DIALOG").size();
    auto logDialogs = [&] { return long(shownWindows(m_agent, "DIALOG").size()) - long(before); };
    clickMany("Send Log", 200);
    EXPECT_TRUE(waitUntil([&] { return logDialogs() > 0; }, 20));
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_EQ(logDialogs(), 1);

    // "Check for update": one question to the service, one box on screen.
    clickMany("Check for update", 500);
    EXPECT_TRUE(waitUntil([] { return !run("xdotool search --onlyvisible --name '^Update$'").empty(); }, 20));
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_EQ(lines(run("xdotool search --onlyvisible --name '^Update$'")).size(), 1u);
    EXPECT_EQ(recorded("/api/version/agent_linux").size(), 1u);
    EXPECT_TRUE(agentAlive());
}

TEST_F(StatusNotifierTest, ContextMenuNeverOpensAMenuInsideAMenu) {
    startAgent();
    ASSERT_FALSE(HasFatalFailure());
    Peer peer;
    for (int i = 0; i < 200; ++i)
        peer.send(m_item, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "ContextMenu", g_variant_new("(ii)", 10, 10));
    peer.call(m_item, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
              g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Status"));
    EXPECT_TRUE(waitUntil([&] { return !shownWindows(m_agent, "POPUP_MENU").empty(); }, 20));
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_EQ(shownWindows(m_agent, "POPUP_MENU").size(), 1u);
    EXPECT_TRUE(agentAlive());
}

}  // namespace
