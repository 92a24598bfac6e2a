// The agent's own start, run as the real program on the test's display: the tray icon and its menu
// through a real tray host, the warning without one, and the login item.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ServiceFixture.h"
#include "engine/Pelagor.h"
#include "platform/Autostart.h"

extern char** environ;

namespace {

std::string run(const std::string& command) {
    std::string out;
    if (FILE* p = popen((command + " 2>/dev/null").c_str(), "r")) {
        char buf[256];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        pclose(p);
    }
    return out;
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        if (!l.empty()) out.push_back(l);
    return out;
}

// Polls until the command prints something; returns its output, or empty on timeout.
std::string waitFor(const std::string& command, int seconds) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    do {
        std::string out = run(command);
        if (!out.empty()) return out;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    } while (std::chrono::steady_clock::now() < end);
    return "";
}

pid_t spawn(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    return pid;
}

void stop(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    for (int i = 0; i < 50; ++i) {
        if (waitpid(pid, nullptr, WNOHANG) == pid) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

std::string shot(const std::string& name) { return std::string(NERELIO_SCREENSHOTS) + "/" + name + ".png"; }

class StartupTest : public ServiceTest {
protected:
    void TearDown() override {
        stop(m_agent);
        stop(m_trayer);
        ServiceTest::TearDown();
    }
    void startAgent() {
        m_agent = spawn({NERELIO_AGENT_BIN});
        ASSERT_GT(m_agent, 0);
    }
    std::string autostartEntry() {
        std::ifstream in(Pelagor::homeFolder() + ".config/autostart/NerelioAgent.desktop");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // The visible windows of the agent whose size is at most the given one.
    std::vector<std::string> agentWindows(int maxSide) {
        std::vector<std::string> out;
        for (const auto& w : lines(run("xdotool search --onlyvisible --classname NerelioAgent"))) {
            std::string geometry = run("xdotool getwindowgeometry --shell " + w);
            int width = 0, height = 0;
            for (const auto& l : lines(geometry)) {
                if (l.rfind("WIDTH=", 0) == 0) width = std::stoi(l.substr(6));
                if (l.rfind("HEIGHT=", 0) == 0) height = std::stoi(l.substr(7));
            }
            if (width > 1 && height > 1 && width <= maxSide && height <= maxSide) out.push_back(w);
        }
        return out;
    }

    bool waitForWindows(int maxSide) {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < end) {
            if (!agentWindows(maxSide).empty()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        return false;
    }

    pid_t m_agent = -1;
    pid_t m_trayer = -1;
};

TEST_F(StartupTest, WithoutTrayHostWarnsAndKeepsTheMainWindow) {
    startAgent();
    std::string warning = waitFor("xdotool search --onlyvisible --name '^Warning$'", 30);
    ASSERT_FALSE(warning.empty()) << "no warning box";
    run("import -window root '" + shot("no-tray-warning") + "'");
    run("xdotool windowfocus --sync " + lines(warning)[0] + " key Return");
    // Once the warning is answered, the start goes on to the main window.
    EXPECT_FALSE(waitFor("xdotool search --onlyvisible --name '^Warning$' >/dev/null || echo gone", 20).empty());
    EXPECT_TRUE(waitForWindows(4000));
    EXPECT_NE(autostartEntry().find("Exec=" + Autostart::execValue(NERELIO_AGENT_BIN)), std::string::npos)
        << autostartEntry();
}

TEST_F(StartupTest, TrayMenuThroughRealTrayHost) {
    m_trayer = spawn({"trayer", "--edge", "top", "--align", "right", "--widthtype", "request", "--height", "32",
                      "--SetDockType", "true"});
    ASSERT_GT(m_trayer, 0);
    ASSERT_FALSE(waitFor("xdotool search --classname trayer", 10).empty());
    startAgent();

    // The icon: the agent's small window embedded in the tray.
    std::vector<std::string> icons;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (icons.empty() && std::chrono::steady_clock::now() < end) {
        icons = agentWindows(64);
        if (icons.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    ASSERT_FALSE(icons.empty()) << "no tray icon";
    EXPECT_TRUE(waitFor("xdotool search --onlyvisible --name '^Warning$'", 1).empty());
    std::this_thread::sleep_for(std::chrono::seconds(1));

    // Right-click opens the menu; the fourth entry of a fresh profile is "About".
    run("xdotool mousemove --window " + icons[0] + " 11 15 click 3");
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    run("import -window root -crop 640x400+640+0 +repage '" + shot("tray-menu") + "'");
    run("xdotool key Down Down Down Down Return");
    EXPECT_FALSE(waitFor("xdotool search --onlyvisible --name '^About NerelioAgent$'", 20).empty());

    std::string entry = autostartEntry();
    EXPECT_NE(entry.find("Exec=" + Autostart::execValue(NERELIO_AGENT_BIN)), std::string::npos) << entry;
}

TEST_F(StartupTest, LoginItemIsNeverDuplicatedNorReenabled) {
    // The user disabled the entry in place; a start leaves it exactly so.
    std::string folder = Pelagor::homeFolder() + ".config/autostart";
    run("mkdir -p '" + folder + "'");
    const std::string disabled = std::string("[Desktop Entry]\nType=Application\nName=NerelioAgent\nExec=") +
                                 Autostart::execValue(NERELIO_AGENT_BIN) + "\nHidden=true\n";
    std::ofstream(folder + "/NerelioAgent.desktop") << disabled;
    startAgent();
    ASSERT_FALSE(waitFor("xdotool search --onlyvisible --classname NerelioAgent", 30).empty());
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_EQ(autostartEntry(), disabled);
    EXPECT_EQ(lines(run("ls '" + folder + "'")), std::vector<std::string>{"NerelioAgent.desktop"});
}

}  // namespace
