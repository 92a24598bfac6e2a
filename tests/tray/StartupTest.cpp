// The agent's own start, run as the real program on the test's display: the warning without a tray
// host, and the login item. The start with a tray host and its menu is WholePathTest's.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "ServiceFixture.h"
#include "TestProcesses.h"
#include "engine/Pelagor.h"
#include "platform/Autostart.h"
#include "TestPaths.h"

namespace {

std::string shot(const std::string& name) { return std::string(TestPaths::screenshots) + "/" + name + ".png"; }

class StartupTest : public ServiceTest {
protected:
    void TearDown() override {
        stop(m_agent);
        ServiceTest::TearDown();
    }
    void startAgent() {
        m_agent = spawn({TestPaths::agentBin});
        ASSERT_GT(m_agent, 0);
    }
    std::string autostartEntry() { return readFile(Pelagor::homeFolder() + ".config/autostart/NerelioAgent.desktop"); }
    // The visible windows of the agent whose size is at most the given one.
    std::vector<std::string> agentWindows(int maxSide) { return visibleWindows("--classname NerelioAgent", maxSide); }

    bool waitForWindows(int maxSide) {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < end) {
            if (!agentWindows(maxSide).empty()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        return false;
    }

    pid_t m_agent = -1;
};

TEST_F(StartupTest, WithoutTrayHostWarnsAndKeepsTheMainWindow) {
    startAgent();
    std::string warning = waitFor("xdotool search --onlyvisible --name '^Warning$'", 30);
    ASSERT_FALSE(warning.empty()) << "no warning box";
    run("import -window root '" + shot("no-tray-warning") + "'");
    run("xdotool windowfocus --sync " + lines(warning)[0] + " key Return");
    // Once the warning is answered, the start goes on to the main window.
    EXPECT_FALSE(waitFor("xdotool search --onlyvisible --name '^Warning$' >/dev/null || echo gone", 20).empty());
    ASSERT_TRUE(waitForWindows(4000));
    // Task bars match the window to the installed desktop entry by its class.
    std::smatch wmClass;
    std::string entry = readFile(TestPaths::desktopEntry);
    ASSERT_TRUE(std::regex_search(entry, wmClass, std::regex("\nStartupWMClass=([^\n]+)\n"))) << entry;
    std::string props = run("xprop -id " + agentWindows(4000)[0] + " WM_CLASS");
    EXPECT_NE(props.find(", \"" + wmClass[1].str() + "\"\n"), std::string::npos) << props;
    EXPECT_NE(autostartEntry().find("Exec=" + Autostart::execValue(TestPaths::agentBin)), std::string::npos)
        << autostartEntry();
}

TEST_F(StartupTest, LoginItemIsNeverDuplicatedNorReenabled) {
    // The user disabled the entry in place; a start leaves it exactly so.
    std::string folder = Pelagor::homeFolder() + ".config/autostart";
    run("mkdir -p '" + folder + "'");
    const std::string disabled = std::string("[Desktop Entry]\nType=Application\nName=NerelioAgent\nExec=") +
                                 Autostart::execValue(TestPaths::agentBin) + "\nHidden=true\n";
    std::ofstream(folder + "/NerelioAgent.desktop") << disabled;
    startAgent();
    // The login item is seen to before the main window shows.
    ASSERT_FALSE(waitFor("xdotool search --onlyvisible --classname NerelioAgent", 30).empty());
    EXPECT_EQ(autostartEntry(), disabled);
    EXPECT_EQ(lines(run("ls '" + folder + "'")), std::vector<std::string>{"NerelioAgent.desktop"});
}

}  // namespace
