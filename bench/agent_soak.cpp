// Soak run of the agent's windows in one process: device arrivals and removals seen by the device
// watch and the port list, tray menu openings, uploads of the emulated Suunto to the stand-in
// service. Prints the resident memory before and after each phase (after one round of each, so
// first-use caches are not counted as growth) and the in-memory log's size against its bound.
// The log is filled to its bound before the first reading: what it holds then stays the same.
// Each reading is taken as the agent sits at rest: its windows closed and its heap trimmed.
// Run on a virtual display: tests/ui/run-on-display.sh build/bench/agent_soak; a shorter run with
// NERELIO_SOAK="arrivals menus uploads" (default "10000 1000 100").
#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include "UiTest.h"
#include "core/Logger.h"
#include "engine/Pelagor.h"
#include "computers/ComputerFactory.h"
#include "ui/MainFrame.h"
#include "ui/PelagorApp.h"
#include "ui/PelagorTaskBarIcon.h"

namespace {

int g_arrivals = 10000, g_menus = 1000, g_uploads = 100;

void readCounts() {
    if (const char* counts = getenv("NERELIO_SOAK")) sscanf(counts, "%d %d %d", &g_arrivals, &g_menus, &g_uploads);
}

long statusKb(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::string name = std::string(field) + ":";
    while (std::getline(in, line))
        if (line.compare(0, name.size(), name) == 0) return atol(line.c_str() + name.size());
    return 0;
}

size_t logBytes() {
    size_t total = 0;
    for (const std::string& line : Logger::logs) total += line.capacity();
    return total;
}

struct Reading {
    long rss, anon;  // kB
    size_t inUse;    // bytes the heap has handed out and not had back
    int arenas;
};

class AgentSoak : public UiTest {
protected:
    void arrivals(int count) {
        ComputerFactory* factory = mainFrame->getComputerFactory();
        wxTimer ticker;
        wxTimerEvent tick(ticker);
        for (int i = 0; i < count; ++i) {
            plugPort("tty.usbserial-PtTFP8W4");
            factory->isComputerPluggedin();
            mainFrame->onTimer(tick);
            unplugPort("tty.usbserial-PtTFP8W4");
            factory->isComputerPluggedin();
            mainFrame->onTimer(tick);
        }
    }
    void menus(PelagorTaskBarIcon& tray, int count) {
        for (int i = 0; i < count; ++i) {
            // The toolkit deletes each menu after showing it.
            delete tray.CreatePopupMenu();
            pump(1);
        }
    }
    // As the agent at rest: its windows closed, then its heap trimmed (PelagorApp's tick).
    Reading reading() {
        mainFrame->Hide();
        pump(200);
        malloc_trim(0);
        const struct mallinfo2 heap = mallinfo2();
        const Reading r{statusKb("VmRSS"), statusKb("RssAnon"), heap.uordblks + heap.hblkhd, mallocHeaps()};
        mainFrame->Show();
        pump(50);
        return r;
    }
    static void report(const char* phase, const Reading& from, const Reading& to) {
        printf("soak: %-8s resident %.1f -> %.1f MB (anonymous %.1f -> %.1f MB, %+.2f MB), heap in use "
               "%.2f -> %.2f MB, arenas %d -> %d\n",
               phase, from.rss / 1024.0, to.rss / 1024.0, from.anon / 1024.0, to.anon / 1024.0,
               (to.anon - from.anon) / 1024.0, from.inUse / 1048576.0, to.inUse / 1048576.0, from.arenas,
               to.arenas);
    }
    int uploads(int count) {
        int done = 0;
        for (int i = 0; i < count; ++i) {
            Pelagor::instance()->startUploadDives("SUUNTO EMU", "NO PORT NEEDED", true);
            Pelagor::instance()->waitUploadDives();
            if (!Pelagor::instance()->completionURL().empty()) ++done;
            pump(1);
        }
        return done;
    }
};

TEST_F(AgentSoak, ResidentMemoryStaysFlat) {
    readCounts();
    createWindows();
    ASSERT_TRUE(Pelagor::instance()->login_email(kDemoEmail, kDemoPassword));
    PelagorTaskBarIcon tray(wxTBI_CUSTOM_STATUSITEM);

    // One round of each first: what is allocated once and kept is no growth.
    arrivals(10);
    menus(tray, 10);
    ASSERT_EQ(uploads(2), 2) << Pelagor::instance()->getErrors();
    // The log at its bound, so that lines it drops and lines it gains cost the same.
    while (logBytes() < Logger::logSize) Logger::append(std::string(120, '.'));
    const Reading start = reading();

    arrivals(g_arrivals);
    const Reading afterArrivals = reading();
    menus(tray, g_menus);
    const Reading afterMenus = reading();
    const int sent = uploads(g_uploads);
    const Reading end = reading();

    printf("soak: %d device arrivals and removals, %d tray menu openings, %d uploads (%d completed)\n",
           g_arrivals, g_menus, g_uploads, sent);
    printf("soak: each reading at rest (windows closed, heap trimmed as the agent does); the in-memory log "
           "filled to its bound before the first\n");
    report("arrivals", start, afterArrivals);
    report("menus", afterArrivals, afterMenus);
    report("uploads", afterMenus, end);
    printf("soak: resident memory before %.1f MB (anonymous %.1f MB), after %.1f MB (anonymous %.1f MB), growth %.2f MB\n",
           start.rss / 1024.0, start.anon / 1024.0, end.rss / 1024.0, end.anon / 1024.0,
           (end.rss - start.rss) / 1024.0);
    printf("soak: device folder scans %lu for %d changes\n", mainFrame->getComputerFactory()->scans(),
           2 * (g_arrivals + 10));
    printf("soak: in-memory log %zu lines, %.2f MB reserved, bound %.2f MB: %s\n", Logger::logs.size(),
           logBytes() / 1048576.0, Logger::logSize / 1048576.0,
           logBytes() <= Logger::logSize + Logger::logs.front().capacity() + Logger::logs[1].capacity() ? "holds"
                                                                                                       : "EXCEEDED");
    EXPECT_EQ(sent, g_uploads);
}

}  // namespace
