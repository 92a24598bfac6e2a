// SIGTERM, SIGINT and SIGHUP end the agent within a few seconds whatever its window thread is in:
// the program itself, idle, at its start-up warning box, with the tray menu open in a real tray
// host; and, in a death test's child, while a resend waits on a silent service.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <wx/utils.h>

#include <chrono>
#include <string>
#include <thread>

#include "TestProcesses.h"
#include "TrayFixture.h"
#include "engine/Pelagor.h"
#include "engine/ResendJob.h"
#include "engine/UploadHistory.h"
#include "TestPaths.h"

namespace {

enum class State { Idle, WarningBox, TrayMenu };

class AgentSignalTest : public ServiceTest {
protected:
    void TearDown() override {
        stop(m_agent);
        stop(m_trayer);
        ServiceTest::TearDown();
    }

    void startTrayHost() {
        m_trayer = spawn({"trayer", "--edge", "top", "--align", "right", "--widthtype", "request", "--height", "32",
                          "--SetDockType", "true"});
        ASSERT_GT(m_trayer, 0);
        ASSERT_FALSE(waitFor("xdotool search --classname trayer", 10).empty());
    }

    std::string iconWindow() {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < end) {
            std::vector<std::string> icons = visibleWindows("--classname NerelioAgent", 64);
            if (!icons.empty()) return icons[0];
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        return "";
    }

    // The agent's wait status once it has ended, or -1 when it still runs after `seconds`.
    int endsWithin(int seconds) {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        int status = 0;
        do {
            if (waitpid(m_agent, &status, WNOHANG) == m_agent) {
                m_agent = -1;
                return status;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        } while (std::chrono::steady_clock::now() < end);
        return -1;
    }

    std::string lockFile() { return Pelagor::homeFolder() + "NerelioAgent-" + std::string(wxGetUserId().utf8_str()); }

    pid_t m_agent = -1;
    pid_t m_trayer = -1;
};

TEST_F(AgentSignalTest, EndsInEveryStateOfItsWindowThread) {
    struct Case {
        const char* name;
        int signal;
        State state;
    };
    const Case cases[] = {
        {"idle, SIGTERM", SIGTERM, State::Idle},
        {"idle, SIGINT", SIGINT, State::Idle},
        {"idle, SIGHUP", SIGHUP, State::Idle},
        {"start-up warning box open", SIGTERM, State::WarningBox},
        {"tray menu open", SIGTERM, State::TrayMenu},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.state != State::WarningBox && m_trayer <= 0) startTrayHost();
        if (c.state == State::WarningBox) {
            stop(m_trayer);
            m_trayer = -1;
        }
        m_agent = spawn({TestPaths::agentBin});
        ASSERT_GT(m_agent, 0);
        if (c.state == State::WarningBox) {
            // The modal warning of a desktop without a tray, shown before the main loop runs.
            ASSERT_FALSE(waitFor("xdotool search --onlyvisible --name '^Warning$'", 30).empty());
        } else {
            std::string icon = iconWindow();
            ASSERT_FALSE(icon.empty()) << "no tray icon";
            std::this_thread::sleep_for(std::chrono::seconds(1));
            if (c.state == State::TrayMenu) {
                std::string before = run("xdotool search --onlyvisible --pid " + std::to_string(m_agent));
                run("xdotool mousemove --window " + icon + " 11 15 click 3");
                // The menu is one more window of the agent's.
                auto opened = [&] {
                    return lines(run("xdotool search --onlyvisible --pid " + std::to_string(m_agent))).size() >
                           lines(before).size();
                };
                for (int i = 0; i < 50 && !opened(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
                ASSERT_TRUE(opened()) << "the tray menu did not open";
            }
        }
        ASSERT_EQ(access(lockFile().c_str(), F_OK), 0) << "the agent holds no lock " << lockFile();
        kill(m_agent, c.signal);
        int status = endsWithin(5);
        ASSERT_NE(status, -1) << "the agent still runs";
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        // It went the orderly way: the instance lock is given back.
        EXPECT_NE(access(lockFile().c_str(), F_OK), 0);
    }
}

// A resend whose service keeps silent runs on its worker; SIGTERM ends the agent all the same and
// the entry stays pending.
TEST_F(TrayTest, SignalWhileAResendWaitsOnASilentService) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    shareServiceWithDeathTestChild();
    EXPECT_EXIT(
        {
            offlineUpload("<waiting/>");
            setenv("NERELIO_HTTP_STALL_TIMEOUT", "600", 1);
            fault("/api/computerupload.json", "stall", {{"seconds", "600"}});
            tray->open();
            tray->choose(10);
            if (!pumpUntil([this] { return uploadedDocuments().size() == 1; }, 30000)) _exit(96);
            if (!PelagorTaskBarIcon::resendJob().running()) _exit(95);
            runMainLoopUntilSignalled([] { kill(getpid(), SIGTERM); });
        },
        ::testing::ExitedWithCode(0), "left the main loop");
    ASSERT_EQ(UploadHistory::pending().size(), 1u);
    EXPECT_EQ(UploadHistory::pending()[0].date, "date of <waiting/>");
}

}  // namespace
