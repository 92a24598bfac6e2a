#include <unistd.h>

#include <gtest/gtest.h>
#include <wx/menu.h>
#include <wx/timer.h>

#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "FakeBluez.h"
#include "FakeNotifications.h"
#include "UiTest.h"
#include "computers/ComputerFactory.h"
#include "computers/DevicePort.h"
#include "core/Logger.h"
#include "engine/AutoUpload.h"
#include "engine/KnownDives.h"
#include "engine/Pelagor.h"
#include "engine/UploadHistory.h"
#include "native/DeviceMaresEmu.h"
#include "native/SerialSimulator.h"
#include "ui/AutoUploadWatch.h"
#include "ui/MainFrame.h"
#include "ui/PelagorApp.h"
#include "ui/PelagorTaskBarIcon.h"
#include "ui/UploadDivesProgressDialog.h"

namespace {

const char* const kUploadPath = "/api/computerupload.json";
// The name the Mares cable has in the device folder.
const char* const kMaresCable = "tty.SLAB_USBtoUART";
// The emulated Mares M2's serial number and its dives.
const char* const kSerial = "8013";
const size_t kAllDives = 41;
// The test's device watch ticks faster than the agent's (1 s): what happens on a tick is the same.
const int kTickMs = 250;
int ticks(int n) { return n * kTickMs; }

// The agent sitting in the tray, signed in, its device watch ticking, an emulated Mares M2 served on
// a pseudo-terminal that the test plugs in and out of the watched device folder as its cable.
class AutoUploadTest : public UiTest {
protected:
    void SetUp() override {
        UiTest::SetUp();
        setenv("NERELIO_LIBDC_PATH", "/nonexistent/libdivecomputer.so.0", 1);
        // The cable's computer answers without its pace between commands: what is sent and
        // shown is the point here (a read long enough to act meanwhile comes from the line speed).
        setenv("NERELIO_MARES_WRITE_PAUSE_MS", "0", 1);
        notifications.reset(new FakeNotifications());
        watch.Bind(wxEVT_TIMER, [](wxTimerEvent& e) { app()->onTimer(e); });
    }
    void TearDown() override {
        watch.Stop();
        unplug();
        UiTest::TearDown();
        simulator.reset();
        notifications.reset();
        unsetenv("NERELIO_MARES_WRITE_PAUSE_MS");
    }
    void serve(LinePacing pacing = {}) {
        mares = new DeviceMaresEmu();
        simulator.reset(new SerialSimulator(mares, 20, pacing));
        simulator->start();
    }
    void startAgent(bool signIn = true) {
        createWindows();
        if (signIn) signInThroughPanel();
        ASSERT_TRUE(!signIn || !Pelagor::instance()->getLogedUser().empty());
        setCurrentDialog(mainFrame, false);
        pump(100);
        watch.Start(kTickMs);
    }
    void plug() { ASSERT_EQ(symlink(simulator->path().c_str(), (m_dev + "/" + kMaresCable).c_str()), 0); }
    void unplug() { unlink((m_dev + "/" + kMaresCable).c_str()); }
    size_t uploads() { return recorded(kUploadPath).size(); }
    bool windowShown() {
        return (mainFrame && mainFrame->IsShown()) || (uploadDivesProgressDialog && uploadDivesProgressDialog->IsShown());
    }
    // Waits for the n-th notification.
    bool notified(size_t n, int ms = 60000) {
        return pumpUntil([&] { return notifications->shown().size() >= n; }, ms);
    }

    std::unique_ptr<FakeNotifications> notifications;
    DeviceMaresEmu* mares = nullptr;  // owned by the simulator
    std::unique_ptr<SerialSimulator> simulator;
    wxTimer watch;
};

TEST_F(AutoUploadTest, PluggedInChosenComputerIsUploadedOncePerConnectionWithoutAWindow) {
    serve();
    AutoUpload::set("MARES", kSerial, true);
    startAgent();
    plug();
    ASSERT_TRUE(notified(1)) << Logger::toString();
    ASSERT_EQ(uploads(), 1u);
    EXPECT_FALSE(windowShown());
    EXPECT_TRUE(recorder.boxes.empty());
    auto shown = notifications->shown();
    EXPECT_EQ(shown[0].summary, "41 new dives from your Mares M2 were sent to Nerelio");
    EXPECT_EQ(shown[0].body, "Finalize them on Nerelio to add them to your logbook.");
    EXPECT_EQ(shown[0].actions,
              (std::vector<std::string>{"default", "Finalize on Nerelio", "finalize", "Finalize on Nerelio"}));
    EXPECT_EQ(autoUploadWatch().status().compare(0, 19, "Last upload: today "), 0) << autoUploadWatch().status();
    EXPECT_NE(autoUploadWatch().status().find(", 41 dives"), std::string::npos);
    // Listed under "Last uploads" as the diver's own would be.
    const std::vector<UploadHistory::Entry> finished = UploadHistory::finished();
    ASSERT_EQ(finished.size(), 1u);
    EXPECT_EQ(finished[0].dives, int(kAllDives));
    EXPECT_EQ(finished[0].url, completionAddress(1));

    // "Finalize on Nerelio" opens the completion page.
    notifications->click(shown[0].id, "finalize");
    ASSERT_TRUE(pumpUntil([this] { return !opened().empty(); }, 10000));
    EXPECT_EQ(opened(), completionAddress(1) + "\n");

    // Still connected, even with a dive logged meanwhile: not read again.
    simulator->with_emulator_locked([this] { mares->add_dive(); });
    pump(ticks(4));
    EXPECT_EQ(uploads(), 1u);
    EXPECT_EQ(notifications->shown().size(), 1u);

    // Plugged in again: only the new dive goes.
    unplug();
    pump(ticks(2));
    plug();
    ASSERT_TRUE(notified(2));
    EXPECT_EQ(uploads(), 2u);
    EXPECT_EQ(notifications->shown()[1].summary, "1 new dive from your Mares M2 was sent to Nerelio");

    // And once more with nothing new: checked, nothing sent, nothing shown.
    unplug();
    pump(ticks(2));
    plug();
    ASSERT_TRUE(pumpUntil([] { return autoUploadWatch().status().find("no new dives") != std::string::npos; }, 60000));
    EXPECT_EQ(autoUploadWatch().status().find("Checked your Mares M2 today "), 0u) << autoUploadWatch().status();
    EXPECT_TRUE(hasLogLine("Automatic upload: No new dives on your Mares M2 since"));
    pump(500);
    EXPECT_EQ(uploads(), 2u);
    EXPECT_EQ(notifications->shown().size(), 2u);
    EXPECT_FALSE(windowShown());
}

TEST_F(AutoUploadTest, NothingIsSentFromAComputerTheDiverDidNotChoose) {
    struct Case {
        const char* name;
        const char* chosenSerial;  // the Mares with automatic upload on; none: only known
        bool windowComesForward;
    };
    const Case cases[] = {
        // Known from an earlier upload but off: the plug-in only brings the window forward.
        {"off", nullptr, true},
        // Another Mares M2 is on: the cable is read, but the computer on it sends nothing.
        {"another computer", "4242", false},
    };
    serve();
    KnownDives::store("MARES", kSerial, {"\x01", "2010-01-01 10:00"});
    startAgent();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.chosenSerial) AutoUpload::set("MARES", c.chosenSerial, true);
        plug();
        if (c.chosenSerial) {
            ASSERT_TRUE(
                pumpUntil([this] { return hasLogLine("Automatic upload is off for your Mares M2 8013"); }, 60000));
        }
        pump(ticks(4));
        EXPECT_EQ(uploads(), 0u);
        EXPECT_TRUE(notifications->shown().empty());
        EXPECT_EQ(windowShown(), c.windowComesForward);
        unplug();
        setCurrentDialog(mainFrame, false);
        pump(ticks(2));
    }
}

TEST_F(AutoUploadTest, WhatNeedsTheDiverIsANotificationThatOpensTheWindow) {
    struct Case {
        const char* name;
        bool signedIn;
        const char* summary;
        bool loginPanel;
    };
    const Case cases[] = {
        // The cable is there but nothing answers on it: a plain file in the device folder.
        {"unreadable", true, "Your Mares M2 could not be read", false},
        {"signed out", false, "Sign in to upload your dives automatically", true},
    };
    AutoUpload::set("MARES", kSerial, true);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t before = notifications->shown().size();
        startAgent(c.signedIn);
        plugPort(kMaresCable);
        ASSERT_TRUE(notified(before + 1));
        const FakeNotifications::Shown shown = notifications->shown()[before];
        EXPECT_EQ(shown.summary, c.summary);
        EXPECT_FALSE(windowShown()) << "no window pops up by itself";
        EXPECT_TRUE(recorder.boxes.empty());
        ASSERT_GE(shown.actions.size(), 2u);
        EXPECT_EQ(shown.actions[0], "default");
        notifications->click(shown.id, "default");
        ASSERT_TRUE(pumpUntil([] { return mainFrame->IsShown(); }, 10000));
        EXPECT_EQ(mainFrame->loginPanel->IsShown(), c.loginPanel);
        EXPECT_EQ(uploads(), 0u);
        // The watch sees it go before it stops, so the next plug-in is a new connection.
        unplugPort(kMaresCable);
        pump(ticks(2));
        watch.Stop();
        closeWindows();
        if (c.signedIn) Pelagor::instance()->logoff();
    }
}

TEST_F(AutoUploadTest, UploadDivesDuringAnAutomaticUploadFollowsItRatherThanStartingAnother) {
    // At the computer's own line speed the read lasts long enough to press the button meanwhile.
    serve(LinePacing::mares());
    AutoUpload::set("MARES", kSerial, true);
    startAgent();
    plug();
    ASSERT_TRUE(pumpUntil([] { return autoUploadWatch().running(); }, 10000));
    EXPECT_EQ(autoUploadWatch().status(), "Reading your Mares M2...");
    EXPECT_FALSE(windowShown());

    // The diver opens the window from the tray and presses "Upload Dives".
    setCurrentDialog(mainFrame, true);
    pump(500);
    wxCommandEvent click(wxEVT_BUTTON, mainFrame->uploadDivesButton->GetId());
    click.SetEventObject(mainFrame->uploadDivesButton);
    mainFrame->uploadDivesButton->ProcessWindowEvent(click);
    pump(300);
    EXPECT_FALSE(autoUploadWatch().running());
    EXPECT_TRUE(Pelagor::instance()->isUploadDivesRuning()) << "the running read goes on";
    EXPECT_TRUE(uploadDivesProgressDialog->IsShown());
    EXPECT_FALSE(mainFrame->IsShown());
    EXPECT_TRUE(hasLogLine("Upload Dives during an automatic upload: its progress comes forward"));

    ASSERT_TRUE(pumpUntil([] { return !Pelagor::instance()->isUploadDivesRuning(); }, 90000));
    pump(500);
    // The diver's outcome, in the dialog; no notification for it, one upload in all.
    EXPECT_TRUE(uploadDivesProgressDialog->doneButton->IsShown());
    EXPECT_EQ(utf8(uploadDivesProgressDialog->doneButton->GetLabel()), "Finalize on Nerelio");
    EXPECT_EQ(uploads(), 1u);
    pump(ticks(4));
    EXPECT_TRUE(notifications->shown().empty());
    EXPECT_EQ(uploads(), 1u);

    // The outcome offers the choice for this very computer, ticked as it is.
    wxCheckBox* check = uploadDivesProgressDialog->autoUploadCheckBox;
    ASSERT_TRUE(check->IsShown());
    EXPECT_EQ(utf8(check->GetLabel()), AutoUploadWatch::checkLabel);
    EXPECT_TRUE(check->GetValue());
    check->SetValue(false);
    wxCommandEvent untick(wxEVT_CHECKBOX, check->GetId());
    untick.SetEventObject(check);
    untick.SetInt(0);
    check->ProcessWindowEvent(untick);
    EXPECT_FALSE(AutoUpload::isOn("MARES", kSerial));
    screenshot(uploadDivesProgressDialog, "auto-upload-outcome");
}

TEST_F(AutoUploadTest, TrayMenuListsKnownComputersWithTheirCheck) {
    createWindows();
    PelagorTaskBarIcon icon(wxTBI_CUSTOM_STATUSITEM);
    auto entries = [&icon] {
        std::vector<std::string> out;
        std::unique_ptr<wxMenu> menu(icon.CreatePopupMenu());
        wxMenuItem* sub = menu->FindItem(PelagorTaskBarIcon::PU_AUTO_UPLOAD);
        if (!sub || !sub->GetSubMenu()) return out;
        for (wxMenuItem* item : sub->GetSubMenu()->GetMenuItems())
            out.push_back(utf8(item->GetItemLabelText()) + (item->IsCheckable() ? (item->IsChecked() ? " [x]" : " [ ]") : "") +
                          (item->IsEnabled() ? "" : " (greyed)"));
        return out;
    };
    EXPECT_EQ(entries(), (std::vector<std::string>{std::string(PelagorTaskBarIcon::noComputersText) + " (greyed)"}));

    KnownDives::store("MARES", kSerial, {"\x01", "2010-01-01 10:00"});
    KnownDives::store("SUUNTO", "1234405", {"\x02", "2010-01-01 10:00"});
    EXPECT_EQ(entries(), (std::vector<std::string>{"Mares M2, serial 8013 [ ]", "Suunto Vyper, serial 1234405 [ ]"}));

    // Choosing an entry switches that computer alone, and the upload panel's check follows.
    wxCommandEvent choose(wxEVT_MENU, PelagorTaskBarIcon::ID_AUTO_UPLOAD0 + 1);
    icon.ProcessEvent(choose);
    EXPECT_TRUE(AutoUpload::isOn("SUUNTO", "1234405"));
    EXPECT_FALSE(AutoUpload::isOn("MARES", kSerial));
    EXPECT_EQ(entries(), (std::vector<std::string>{"Mares M2, serial 8013 [ ]", "Suunto Vyper, serial 1234405 [x]"}));
    icon.ProcessEvent(choose);
    EXPECT_FALSE(AutoUpload::isOn("SUUNTO", "1234405"));
}

// The device watch ticks every second for weeks: a tick reads the choices again only when the
// settings changed (here or in another program) and the device folder only when something was
// added to or removed from it.
TEST_F(AutoUploadTest, ATickLooksAgainOnlyWhenTheChoicesOrTheDevicesChanged) {
    createWindows();
    ComputerFactory& factory = *mainFrame->getComputerFactory();
    AutoUploadWatch& watcher = autoUploadWatch();
    const std::string settings = Pelagor::profile().path();
    // Another program switches it off: the file is replaced under the agent.
    auto offElsewhere = [&settings] {
        std::stringstream text;
        text << std::ifstream(settings).rdbuf();
        std::string changed = text.str();
        const std::string on = AutoUpload::key("MARES", kSerial) + " = \"on\";";
        const size_t at = changed.find(on);
        ASSERT_NE(at, std::string::npos) << changed;
        changed.replace(at, on.size(), AutoUpload::key("MARES", kSerial) + " = \"off\";");
        std::ofstream(settings + ".new") << changed;
        ASSERT_EQ(rename((settings + ".new").c_str(), settings.c_str()), 0);
    };
    struct Case {
        const char* what;
        std::function<void()> change;
        unsigned long looks;  // choices read plus device looks, over five ticks
        unsigned long scans;  // device folder listings
    };
    const Case cases[] = {
        {"nobody chose it", [] {}, 0, 0},
        {"chosen here", [] { AutoUpload::set("MARES", kSerial, true); }, 2, 1},
        {"chosen, nothing plugged in", [] {}, 0, 0},
        {"its cable plugged in", [this] { plugPort(kMaresCable); }, 1, 1},
        {"still plugged in", [] {}, 0, 0},
        {"another file in the device folder", [this] { plugPort("ttyS9"); }, 1, 1},
        {"unplugged", [this] { unplugPort(kMaresCable); }, 1, 1},
        {"switched off by another program", offElsewhere, 1, 0},
        {"off, its cable plugged in again", [this] { plugPort(kMaresCable); }, 0, 0},
    };
    for (int i = 0; i < 3; ++i) watcher.tick(factory);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const unsigned long looksBefore = watcher.looks(), scansBefore = factory.scans();
        c.change();
        for (int i = 0; i < 5; ++i) watcher.tick(factory);
        EXPECT_EQ(watcher.looks() - looksBefore, c.looks);
        EXPECT_EQ(factory.scans() - scansBefore, c.scans);
    }
    // What the looks found still counts: the cable plugged in was taken as a connection.
    EXPECT_TRUE(hasLogLine("Automatic upload: Mares M2 connected on"));
}

}  // namespace

// A Bluetooth computer has no cable to plug in: the background scan sees it advertising, and that
// starts its automatic upload, once per appearance, with no window.
TEST_F(AutoUploadTest, ABluetoothComputerSeenAdvertisingStartsItsUpload) {
    const std::string address = "C0:FF:EE:00:00:01";
    const std::string device = DevicePort::bluetooth(DevicePort::Kind::Ble, 0xC0FFEE000001ULL).str();
    setenv("NERELIO_BLUETOOTH_SCAN_MS", "300", 1);
    setenv("NERELIO_BLUETOOTH_SCAN_PERIOD_MS", "600", 1);
    FakeBluez bluez;
    bluez.addAdapter();
    bluez.addDiveComputer(address, "FQ123456", R"({"visible": true, "advertising": false})");
    AutoUpload::set("LDC Aqualung i330R", "1234", true);
    AutoUpload::rememberDevice("LDC Aqualung i330R", "1234", device);
    startAgent();
    const std::string started = "Automatic upload: reading your ";
    // Away: a few scan windows pass and nothing is read.
    pump(2500);
    EXPECT_FALSE(hasLogLine(started));

    bluez.advertise(address, true);
    ASSERT_TRUE(pumpUntil([&] { return hasLogLine(started) && hasLogLine(device); }, 30000));
    EXPECT_FALSE(windowShown());
    ASSERT_TRUE(pumpUntil([] { return !autoUploadWatch().running(); }, 60000));
    // Still in range: not read again.
    Logger::clear();
    pump(2500);
    EXPECT_FALSE(hasLogLine(started));
    EXPECT_TRUE(recorder.boxes.empty());
    unsetenv("NERELIO_BLUETOOTH_SCAN_MS");
    unsetenv("NERELIO_BLUETOOTH_SCAN_PERIOD_MS");
}
