/*
 * Drives the upload of dives from the main window through the progress dialog against the service,
 * using emulated computers and plain files in the device folder as ports. UploadTest writes the
 * chosen make and model to the profile, creates the windows and signs in, so the upload panel is
 * built from those choices. Most tests then press "Upload Dives" with a synthesized event and wait
 * on the engine or on the dialog's Done button. The checks read the dialog's labels, the recorded
 * boxes, profile keys, UploadHistory, the requests the service recorded and what the fake browser
 * opened. UploadInputTest adds openbox, real clicks and real keys.
 */
#include "UiTest.h"
#include "core/Logger.h"
#include "engine/Pelagor.h"
#include "engine/UploadHistory.h"
#include "computers/ComputerFactory.h"
#include "ui/MainFrame.h"
#include "ui/PelagorApp.h"
#include "ui/PelagorTaskBarIcon.h"
#include "ui/UploadDivesProgressDialog.h"

#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <utility>

namespace {

// Log text written when the port could not be detected; tests look for it with hasLogLine.
const char* const kPromptText = "Unable to detect port autmaticaly.\nPlease, select it manualy and try again.";
const char* const kSuuntoPort = "tty.usbserial-PtTFP8W4";
// Box texts for a real model with no cable: with nothing to choose, with another port present, and
// with the machine's own serial port present.
const char* const kNoCableText =
    "No cable for your Suunto Vyper was found. Plug its cable into this computer, wait a few seconds, then press "
    "\"Upload Dives\" again.";
const char* const kOtherPortText =
    "No cable for your Suunto Vyper was found. Serial port present: tty.other. If your cable is one of them, choose "
    "it under \"Select port\" and press \"Upload Dives\" again; otherwise plug the cable in and try again.";
const char* const kMachinePortText =
    "No cable for your Suunto Vyper was found. Serial port present: ttyS0. If your cable is one of them, choose "
    "it under \"Select port\" and press \"Upload Dives\" again; otherwise plug the cable in and try again.";

void click(wxButton* button) {
    wxCommandEvent event(wxEVT_BUTTON, button->GetId());
    event.SetEventObject(button);
    button->ProcessWindowEvent(event);
}

// Reads every entry of the port choice as UTF-8, in list order, so a whole list can be compared at
// once. An empty port list still shows as one blank entry.
std::vector<std::string> portLabels() {
    std::vector<std::string> labels;
    for (unsigned i = 0; i < mainFrame->selectPortChoice->GetCount(); ++i)
        labels.push_back(utf8(mainFrame->selectPortChoice->GetString(i)));
    return labels;
}

}  // namespace

class UploadTest : public UiTest {
protected:
    // Signs in and picks a model; the upload panel is then built from the remembered choices.
    void chooseAndSignIn(const std::string& make, const std::string& model) {
        // Make and model go to the profile before createWindows, because the upload panel takes
        // its choices from there once sign-in shows it.
        Pelagor::writeProfile("dive_computer_make", make);
        Pelagor::writeProfile("dive_computer_model", model);
        createWindows();
        signInThroughPanel();
        ASSERT_TRUE(mainFrame->uploadDivesPanel->IsShown());
        ASSERT_EQ(utf8(mainFrame->selectModelChoice->GetStringSelection()), model);
    }
    UploadDivesProgressDialog* dialog() { return uploadDivesProgressDialog; }
};

TEST_F(UploadTest, EmulatedSuuntoReachesTheServiceAndTheBrowser) {
    chooseAndSignIn("Suunto", "Emulator");
    screenshot(mainFrame, "main-window-upload-panel");

    // The emulator needs no port: the first press starts the job.
    bool sawUploadingStatus = false;
    click(mainFrame->uploadDivesButton);
    // While the job runs, login is disabled, the progress dialog is the current window and the
    // main window is hidden.
    EXPECT_FALSE(isLoginEnable);
    EXPECT_EQ(currentDialog, dialog());
    EXPECT_TRUE(dialog()->IsShown());
    EXPECT_FALSE(mainFrame->IsShown());
    // Polls the status at each check. A fast job can pass the sending stage between two checks,
    // which is why the status alone is not required below.
    pumpUntil([&] {
        if (utf8(dialog()->statusText->GetLabel()) == "Status: Sending the dives to Nerelio") sawUploadingStatus = true;
        return dialog()->doneButton->IsShown();
    }, 60000);
    // Either the sending status was seen, or the engine reports its dives XML ready.
    EXPECT_TRUE(sawUploadingStatus || Pelagor::instance()->isDivesXmlReady());
    EXPECT_TRUE(recorder.boxes.empty());
    EXPECT_EQ(utf8(dialog()->statusText->GetLabel()), UploadDivesProgressDialog::successText);
    EXPECT_EQ(utf8(dialog()->doneButton->GetLabel()), "Finalize on Nerelio");
    EXPECT_FALSE(dialog()->actionButton->IsShown());
    EXPECT_FALSE(dialog()->progressGauge->IsShown());
    // The outcome names the computer and the dives that went.
    EXPECT_TRUE(dialog()->percentText->IsShown());
    // The emulated Suunto holds 5 dives, and the first upload sends them all.
    EXPECT_EQ(utf8(dialog()->percentText->GetLabel()), "Sent: Suunto Emulator, 5 dives");
    EXPECT_EQ(count("uploads"), 1);
    EXPECT_EQ(Pelagor::readProfile("dive_computer_make"), "Suunto");
    EXPECT_EQ(Pelagor::readProfile("dive_computer_model"), "Emulator");
    EXPECT_EQ(Pelagor::readProfile("select_port_manual"), "0");
    screenshot(dialog(), "progress-success");

    // Read before Done is pressed, to compare it with what the browser is given and what the
    // profile keeps.
    std::string url = Pelagor::instance()->completionURL();
    ASSERT_FALSE(url.empty());
    click(dialog()->doneButton);
    EXPECT_FALSE(dialog()->IsShown());
    EXPECT_TRUE(mainFrame->IsShown());
    EXPECT_EQ(currentDialog, mainFrame);
    EXPECT_TRUE(isLoginEnable);
    // The browser script runs in the background, so its file is polled. It must hold exactly the
    // URL on one line.
    EXPECT_TRUE(pumpUntil([&] { return opened() == url + "\n"; }, 5000)) << opened();
    // The finished upload is stored under index 0: its URL, not pending, and an UploadHistory
    // entry with the computer's name and 5 dives.
    EXPECT_EQ(Pelagor::readProfile("maximumNumber"), "0");
    EXPECT_EQ(Pelagor::readProfile("completionURL0"), url);
    EXPECT_EQ(Pelagor::readProfile("isPending0"), "false");
    EXPECT_EQ(UploadHistory::entry(0).computer, "Suunto Emulator");
    EXPECT_EQ(UploadHistory::entry(0).dives, 5);
}

// The agent trims its heap at rest; memory the job's worker took from a heap of its own would
// stay resident for good, a little more after each upload.
TEST_F(UploadTest, TheJobsWorkerAllocatesFromTheHeapTrimmedAtRest) {
    createWindows();
    ASSERT_TRUE(Pelagor::instance()->login_email(kDemoEmail, kDemoPassword));
    for (int i = 0; i < 2; ++i) {
        // Runs the job twice straight through the engine, without the progress dialog, waiting for
        // each to end before checking that it produced a completion URL.
        Pelagor::instance()->startUploadDives("SUUNTO EMU", "NO PORT NEEDED", true);
        Pelagor::instance()->waitUploadDives();
        ASSERT_FALSE(Pelagor::instance()->completionURL().empty()) << Pelagor::instance()->getErrors();
    }
    // One malloc heap after two jobs means the worker's allocations came from the main heap.
    EXPECT_EQ(mallocHeaps(), 1);
}

TEST_F(UploadTest, CompletionAddressThatIsNotAWebAddressIsNotOpened) {
    chooseAndSignIn("Suunto", "Emulator");
    // The service answers with a completion address in the file scheme. The agent must show a box
    // saying it is no web address, open nothing and store no URL.
    replyWith("/api/computerupload.json", 200,
              R"({"success":true,"message":"ok","completion_form_url":"file:///etc/passwd"})");
    mainFrame->selectPortManualCheckBox->SetValue(true);
    click(mainFrame->uploadDivesButton);
    // Waits for the worker to end, then gives the box up to 5 more seconds to appear.
    ASSERT_TRUE(pumpUntil([] { return !Pelagor::instance()->isUploadDivesRuning(); }, 60000));
    ASSERT_TRUE(pumpUntil([this] { return !recorder.boxes.empty(); }, 5000));
    EXPECT_NE(recorder.boxes.back().message.find("is not a web address"), std::string::npos) << recorder.boxes.back().message;
    pump(300);
    EXPECT_EQ(opened(), "");
    EXPECT_EQ(Pelagor::readProfile("completionURL0"), "");
    EXPECT_TRUE(mainFrame->IsShown());
}

TEST_F(UploadTest, ServiceDownKeepsTheUploadAsPending) {
    chooseAndSignIn("Suunto", "Emulator");
    // With the client pointed at a closed port, the job ends offline: no box, the offline status,
    // and Done reading "Finalize on Pending uploads".
    pointAtClosedPort();
    mainFrame->selectPortManualCheckBox->SetValue(true);
    uploadAndWait();
    EXPECT_TRUE(recorder.boxes.empty());
    EXPECT_EQ(utf8(dialog()->statusText->GetLabel()), UploadDivesProgressDialog::offlineText);
    EXPECT_EQ(utf8(dialog()->doneButton->GetLabel()), "Finalize on Pending uploads");
    EXPECT_TRUE(dialog()->doneButton->IsShown());
    EXPECT_FALSE(dialog()->progressGauge->IsShown());
    EXPECT_FALSE(dialog()->percentText->IsShown());
    // Record 0 is kept offline as soon as the outcome shows, before Done is pressed.
    EXPECT_EQ(Pelagor::readProfile("maximumNumberOffline"), "0");
    screenshot(dialog(), "progress-offline");

    // Done on the offline outcome opens no page. It marks upload 0 pending and sets
    // checkPendingUpload to "yes".
    click(dialog()->doneButton);
    pump(300);
    EXPECT_EQ(opened(), "");
    EXPECT_EQ(Pelagor::readProfile("isPending0"), "true");
    EXPECT_EQ(Pelagor::readProfile("checkPendingUpload"), "yes");
    EXPECT_TRUE(mainFrame->IsShown());
    EXPECT_TRUE(isLoginEnable);
    // Linked to the offline record the job kept.
    EXPECT_EQ(UploadHistory::offlineRecordOf(0), 0);
}

TEST_F(UploadTest, FailingDriverShowsTheErrorsAndReturnsToTheMainWindow) {
    // A plain file where the cable should be: detection finds it, the serial set-up fails.
    plugPort(kSuuntoPort);
    chooseAndSignIn("Suunto", "Vyper (Nerelio internal driver)");
    // The screenshot is taken when the error box is recorded, before the dialog is gone.
    recorder.onShow = [this](const ShownBox&) { screenshot(dialog(), "progress-error"); };
    uploadAndWait();
    ASSERT_EQ(recorder.boxes.size(), 1u);
    // rfind at position 0 tests that the message starts with this prefix.
    EXPECT_EQ(recorder.boxes[0].message.rfind("There was errors while uploading dives:  ", 0), 0u)
        << recorder.boxes[0].message;
    EXPECT_TRUE(hasLogLine("There was errors while uploading dives: "));
    EXPECT_FALSE(dialog()->IsShown());
    EXPECT_TRUE(mainFrame->IsShown());
    EXPECT_EQ(currentDialog, mainFrame);
    EXPECT_TRUE(isLoginEnable);
    // The known cable is marked in the list; the profile keeps its device name.
    EXPECT_EQ(utf8(mainFrame->selectPortChoice->GetStringSelection()), std::string(kSuuntoPort) + " (recognised)");
    EXPECT_EQ(Pelagor::readProfile("dive_computer_port"), kSuuntoPort);
    EXPECT_EQ(count("uploads"), 0);
}

TEST_F(UploadTest, FailedDetectionGivesOneManualAttempt) {
    plugPort("tty.other");
    chooseAndSignIn("Suunto", "Vyper (Nerelio internal driver)");
    EXPECT_FALSE(mainFrame->portPanel->IsShown());

    // The first press detects, finds only tty.other, shows the box and the port panel, and starts
    // no job.
    click(mainFrame->uploadDivesButton);
    ASSERT_EQ(recorder.boxes.size(), 1u);
    EXPECT_EQ(recorder.boxes[0].message, kOtherPortText);
    EXPECT_TRUE(hasLogLine(kPromptText));
    EXPECT_TRUE(mainFrame->portPanel->IsShown());
    EXPECT_FALSE(Pelagor::instance()->isUploadDivesRuning());

    // The next press uses the port shown, without detecting.
    recorder.boxes.clear();
    // The second press tries tty.other as shown. It is a plain file, so the driver fails, the port
    // is remembered and the panel hides again.
    uploadAndWait();
    ASSERT_EQ(recorder.boxes.size(), 1u);
    EXPECT_NE(recorder.boxes[0].message.find("There was errors while uploading dives"), std::string::npos);
    EXPECT_EQ(Pelagor::readProfile("dive_computer_port"), "tty.other");
    EXPECT_FALSE(mainFrame->portPanel->IsShown());

    // And the one after detects again.
    recorder.boxes.clear();
    // The third press detects once more and gives the same box.
    click(mainFrame->uploadDivesButton);
    ASSERT_EQ(recorder.boxes.size(), 1u);
    EXPECT_EQ(recorder.boxes[0].message, kOtherPortText);
}

TEST_F(UploadTest, NobodySignedInIsRefused) {
    Pelagor::writeProfile("dive_computer_make", "Suunto");
    createWindows();
    // Loads the upload panel without signing in, only to reach its button. The press is refused
    // with a box and no job.
    mainFrame->loadUploadDivesPanel();
    click(mainFrame->uploadDivesButton);
    ASSERT_EQ(recorder.boxes.size(), 1u);
    EXPECT_EQ(recorder.boxes[0].caption, "NerelioAgent");
    EXPECT_EQ(recorder.boxes[0].message, "User is not logged in or login is expired.\nPlease, try to login.");
    EXPECT_FALSE(Pelagor::instance()->isUploadDivesRuning());
    EXPECT_TRUE(mainFrame->IsShown());
}

TEST_F(UploadTest, PortListIsRebuiltEveryTenthTickKeepingTheChoice) {
    plugPort("tty.b");
    Pelagor::writeProfile("dive_computer_port", "TTY.B");  // the remembered port matches in any case
    chooseAndSignIn("Mares", "M2 Emulator");
    EXPECT_EQ(portLabels(), (std::vector<std::string>{"tty.b"}));
    EXPECT_EQ(utf8(mainFrame->selectPortChoice->GetStringSelection()), "tty.b");

    plugPort("tty.a");
    wxTimer ticker;
    wxTimerEvent tick(ticker);
    // Nine ticks leave the list as it was even though tty.a is now in the folder. The tenth
    // rebuilds it, sorted, and tty.b stays chosen.
    for (int i = 0; i < 9; ++i) mainFrame->onTimer(tick);
    EXPECT_EQ(portLabels(), (std::vector<std::string>{"tty.b"}));
    mainFrame->onTimer(tick);
    EXPECT_EQ(portLabels(), (std::vector<std::string>{"tty.a", "tty.b"}));
    EXPECT_EQ(utf8(mainFrame->selectPortChoice->GetStringSelection()), "tty.b");
    // Nothing came or went: the next rebuild's tick reads no folder.
    const unsigned long scans = mainFrame->getComputerFactory()->scans();
    for (int i = 0; i < 10; ++i) mainFrame->onTimer(tick);
    EXPECT_EQ(mainFrame->getComputerFactory()->scans(), scans);

    // The chosen port goes away: the first entry is chosen; no port at all leaves one empty entry.
    unplugPort("tty.b");
    for (int i = 0; i < 10; ++i) mainFrame->onTimer(tick);
    EXPECT_EQ(portLabels(), (std::vector<std::string>{"tty.a"}));
    // With tty.b gone, the first entry, index 0, is chosen.
    EXPECT_EQ(mainFrame->selectPortChoice->GetSelection(), 0);
    unplugPort("tty.a");
    for (int i = 0; i < 10; ++i) mainFrame->onTimer(tick);
    EXPECT_EQ(portLabels(), (std::vector<std::string>{""}));
    // The single blank entry carries an empty item id.
    EXPECT_EQ(MainFrame::getItemId(mainFrame->selectPortChoice, 0), "");

    // Signing in again replaces the timer rather than adding one: ten real seconds, one rebuild.
    plugPort("tty.c");
    // tty.c is present when the panel loads and tty.d is plugged after. 10.5 seconds of real
    // pumping must then show both, sorted.
    mainFrame->loadUploadDivesPanel();
    plugPort("tty.d");
    pump(10500);
    EXPECT_EQ(portLabels(), (std::vector<std::string>{"tty.c", "tty.d"}));
}

TEST_F(UploadTest, CancelReturnsAtOnceAndTheJobSendsNothing) {
    chooseAndSignIn("Suunto", "Emulator");
    mainFrame->selectPortManualCheckBox->SetValue(true);
    click(mainFrame->uploadDivesButton);
    ASSERT_TRUE(dialog()->IsShown());
    // Right after the press, the dialog shows 0 % and the reading status.
    EXPECT_EQ(utf8(dialog()->percentText->GetLabel()), "0 %");
    EXPECT_EQ(utf8(dialog()->statusText->GetLabel()), "Status: Reading the dive computer");
    pump(300);
    screenshot(dialog(), "progress-running");
    ASSERT_TRUE(Pelagor::instance()->isUploadDivesRuning());
    // The action button asks the job to cancel. The status changes at once and the button is
    // disabled, but the outcome waits for the worker to end.
    click(dialog()->actionButton);
    // The handler only asked: the dialog says so until the worker has ended.
    EXPECT_EQ(utf8(dialog()->statusText->GetLabel()), "Status: Cancelling...");
    EXPECT_FALSE(dialog()->actionButton->IsEnabled());
    ASSERT_TRUE(pumpUntil([this] { return dialog()->doneButton->IsShown(); }, 30000));
    EXPECT_EQ(utf8(dialog()->statusText->GetLabel()), UploadDivesProgressDialog::cancelledText);
    EXPECT_EQ(utf8(dialog()->doneButton->GetLabel()), "Close");
    click(dialog()->doneButton);
    pump(300);
    EXPECT_FALSE(dialog()->IsShown());
    EXPECT_TRUE(mainFrame->IsShown());
    EXPECT_EQ(currentDialog, mainFrame);
    EXPECT_TRUE(isLoginEnable);
    EXPECT_TRUE(recorder.boxes.empty());
    // Nothing reached the upload endpoint, and neither an offline record nor its date was stored.
    EXPECT_TRUE(recorded("/api/computerupload.json").empty());
    EXPECT_EQ(Pelagor::readProfile("maximumNumberOffline"), "");
    EXPECT_EQ(Pelagor::readProfile("currentDateTime0"), "");
}

TEST_F(UploadTest, RefusedSessionReturnsToTheLoginPanelAndTheNextUploadSendsTheSameDives) {
    chooseAndSignIn("Suunto", "Emulator");
    mainFrame->selectPortManualCheckBox->SetValue(true);
    // The 401 reply with its expired-session message is given once. The later upload gets the
    // service's normal answer, as its success shows.
    replyWith("/api/computerupload.json", 401,
              R"({"success":false,"message":"Your session has expired, please sign in again"})", 1);
    uploadAndWait();
    ASSERT_TRUE(pumpUntil([this] { return !recorder.boxes.empty(); }, 5000));
    EXPECT_EQ(recorder.boxes[0].message,
              "Your session has expired, please sign in again\nSign in again, then press \"Upload Dives\".");
    EXPECT_TRUE(mainFrame->IsShown());
    EXPECT_TRUE(mainFrame->loginPanel->IsShown());
    EXPECT_FALSE(mainFrame->uploadDivesPanel->IsShown());
    EXPECT_FALSE(dialog()->IsShown());
    // The refused session signs the user out: no user name, and the login panel shown.
    EXPECT_EQ(Pelagor::instance()->getLogedUser(), "");
    EXPECT_TRUE(isLoginEnable);

    recorder.boxes.clear();
    signInThroughPanel();
    ASSERT_TRUE(mainFrame->uploadDivesPanel->IsShown());
    uploadAndWait();
    ASSERT_TRUE(pumpUntil([this] { return dialog()->doneButton->IsShown(); }, 10000));
    EXPECT_EQ(utf8(dialog()->statusText->GetLabel()), UploadDivesProgressDialog::successText);
    auto sent = recorded("/api/computerupload.json");
    ASSERT_EQ(sent.size(), 2u);
    // Both requests carry the same xmlFormSend field, so the second upload sends the dives kept
    // from the first download instead of reading the computer again.
    EXPECT_EQ(sent[1].values["xmlFormSend"], sent[0].values["xmlFormSend"]);
    EXPECT_TRUE(hasLogLine("Sending the dives kept from the last download of SUUNTO EMU"));
}

TEST_F(UploadTest, RealModelWithoutAPortAsksForOneAndReadsNothing) {
    chooseAndSignIn("Suunto", "Vyper (Nerelio internal driver)");
    // Manual selection is on and the device folder is empty. The press gives the no-cable box,
    // shows the port panel and sends nothing.
    mainFrame->selectPortManualCheckBox->SetValue(true);
    click(mainFrame->uploadDivesButton);
    ASSERT_EQ(recorder.boxes.size(), 1u);
    EXPECT_EQ(recorder.boxes[0].message, kNoCableText);
    EXPECT_TRUE(hasLogLine("Choose the port of your dive computer's cable"));
    EXPECT_TRUE(mainFrame->portPanel->IsShown());
    EXPECT_FALSE(Pelagor::instance()->isUploadDivesRuning());
    EXPECT_FALSE(dialog()->IsShown());
    EXPECT_TRUE(recorded("/api/computerupload.json").empty());
}

// The diver's own way through the windows: pointer and keys under a window manager.
class UploadInputTest : public UploadTest {
protected:
    void SetUp() override {
        UploadTest::SetUp();
        // openbox starts after the base set-up, and TearDown stops it with the rest.
        startWindowManager();
    }
    void waitForOutcome() {
        // The outcome counts only once the dialog is shown with its Done button.
        ASSERT_TRUE(pumpUntil([this] { return dialog()->IsShown() && dialog()->doneButton->IsShown(); }, 60000));
        pump(300);
    }
};

TEST_F(UploadInputTest, OfflineOutcomeStaysPendingHoweverItIsClosed) {
    struct Way {
        const char* name;
        // Each way closes the offline outcome with real input: a click on its button, Escape, or
        // alt+F4 through the window manager.
        std::function<void()> close;
    } ways[] = {
        {"its button", [this] { clickOn(dialog()->doneButton); }},
        {"Escape", [this] { pressKeys(dialog(), "Escape"); }},
        {"the close box", [this] { pressKeys(dialog(), "alt+F4"); }},
    };
    chooseAndSignIn("Suunto", "Emulator");
    pointAtClosedPort();
    for (const Way& way : ways) {
        SCOPED_TRACE(way.name);
        // Each pass must add exactly one pending upload, whichever way the outcome was closed.
        const size_t before = UploadHistory::pending().size();
        click(mainFrame->uploadDivesButton);
        waitForOutcome();
        ASSERT_EQ(utf8(dialog()->statusText->GetLabel()), UploadDivesProgressDialog::offlineText);
        way.close();
        EXPECT_TRUE(pumpUntil([this] { return !dialog()->IsShown(); }, 5000));
        EXPECT_EQ(UploadHistory::pending().size(), before + 1);
        EXPECT_TRUE(mainFrame->IsShown());
        EXPECT_EQ(currentDialog, mainFrame);
        EXPECT_TRUE(isLoginEnable);
        EXPECT_EQ(opened(), "");
        EXPECT_TRUE(recorder.boxes.empty());
        // Every upload is read whole: each is kept as its own pending upload.
        mainFrame->downloadAllCheckBox->SetValue(true);
    }
}

TEST_F(UploadInputTest, SuccessClosedWithTheCloseBoxIsListedWithoutOpeningThePage) {
    chooseAndSignIn("Suunto", "Emulator");
    click(mainFrame->uploadDivesButton);
    waitForOutcome();
    const std::string url = Pelagor::instance()->completionURL();
    ASSERT_FALSE(url.empty());
    // alt+F4 closes the success outcome without its button. No page is opened, yet the upload is
    // listed as finished with its URL.
    pressKeys(dialog(), "alt+F4");
    EXPECT_TRUE(pumpUntil([this] { return !dialog()->IsShown(); }, 5000));
    pump(500);
    EXPECT_EQ(opened(), "");
    ASSERT_EQ(UploadHistory::finished().size(), 1u);
    EXPECT_EQ(UploadHistory::finished()[0].url, url);
    EXPECT_TRUE(mainFrame->IsShown());
    EXPECT_TRUE(isLoginEnable);
}

TEST_F(UploadInputTest, UploadDivesDuringAJobBringsItsProgressForward) {
    chooseAndSignIn("Suunto", "Emulator");
    // The dives are read, then their sending hangs: the job runs on.
    setenv("NERELIO_HTTP_STALL_TIMEOUT", "600", 1);
    // One stalled answer of 20 seconds keeps the job in its sending step for the checks below.
    fault("/api/computerupload.json", "stall", {{"seconds", "20"}, {"count", "1"}});
    click(mainFrame->uploadDivesButton);
    ASSERT_TRUE(pumpUntil([] { return Pelagor::instance()->uploadDivesStep() == Pelagor::UploadStep::Sending; }, 30000));
    ASSERT_FALSE(mainFrame->IsShown());

    // A cable plugged in now does not bring the main window over the running job.
    plugPort(kSuuntoPort);
    wxTimer ticker;
    wxTimerEvent tick(ticker);
    // An app timer tick with a new cable in the folder. The main window must stay hidden, and the
    // new-device message must not be logged.
    app()->onTimer(tick);
    EXPECT_FALSE(mainFrame->IsShown());
    EXPECT_FALSE(hasLogLine("Connected device timer find a new device"));

    // However the main window came up, its "Upload Dives" neither cancels nor restarts the job.
    dialog()->Hide();
    mainFrame->Show();
    pump(500);
    click(mainFrame->uploadDivesButton);
    EXPECT_TRUE(dialog()->IsShown());
    EXPECT_EQ(currentDialog, dialog());
    EXPECT_FALSE(mainFrame->IsShown());
    EXPECT_TRUE(Pelagor::instance()->isUploadDivesRuning());
    // The press brings the dialog forward. The job still runs, and no cancel was asked.
    EXPECT_FALSE(Pelagor::instance()->uploadCancelRequested());

    // Nor does the tray's "Upload Dives" (the same handler serves both kinds of tray).
    setCurrentDialog(mainFrame, true);
    dialog()->Hide();
    {
        // A tray icon of the custom kind, alive only for this block, sends the tray's "Upload
        // Dives" menu event.
        PelagorTaskBarIcon icon(wxTBI_CUSTOM_STATUSITEM);
        wxCommandEvent chosen(wxEVT_MENU, PelagorTaskBarIcon::PU_UPLOAD_DIVES);
        icon.ProcessEvent(chosen);
    }
    pump(300);
    EXPECT_TRUE(dialog()->IsShown());
    EXPECT_EQ(currentDialog, dialog());
    EXPECT_FALSE(mainFrame->IsShown());
    EXPECT_FALSE(Pelagor::instance()->uploadCancelRequested());

    // The one job ends as it would have: the computer was read once.
    waitForOutcome();
    const std::string log = Logger::toString();
    const std::string reading = "Reading from Suunto";
    ASSERT_NE(log.find(reading), std::string::npos);
    // A second "Reading from Suunto" after the first would mean the computer was read again.
    EXPECT_EQ(log.find(reading, log.find(reading) + 1), std::string::npos) << log;
    EXPECT_TRUE(hasLogLine("An upload is under way: its progress comes forward"));
}

TEST_F(UploadInputTest, EmulatorsUploadOnTheFirstPressEveryTime) {
    // Four whole uploads: the emulated Suunto answers without its pace between commands.
    setenv("NERELIO_SUUNTO_COMMAND_PAUSE_MS", "0", 1);
    for (const auto& model : std::vector<std::pair<std::string, std::string>>{{"Suunto", "Emulator"},
                                                                                {"Mares", "M2 Emulator"}}) {
        SCOPED_TRACE(model.second);
        chooseAndSignIn(model.first, model.second);
        for (int upload = 0; upload < 2; ++upload) {
            // Download all is set before each upload, so every upload reads dives and none ends
            // with nothing new.
            mainFrame->downloadAllCheckBox->SetValue(true);
            click(mainFrame->uploadDivesButton);
            // No box and no port panel: the emulator starts on the first press.
            EXPECT_TRUE(recorder.boxes.empty()) << recorder.boxes[0].message;
            EXPECT_FALSE(mainFrame->portPanel->IsShown());
            waitForOutcome();
            EXPECT_EQ(utf8(dialog()->statusText->GetLabel()), UploadDivesProgressDialog::successText);
            clickOn(dialog()->doneButton);
            ASSERT_TRUE(pumpUntil([] { return mainFrame->IsShownOnScreen(); }, 5000));
            pump(300);
        }
        // Closes the windows so that the next model's chooseAndSignIn creates them afresh.
        closeWindows();
    }
    // The detection prompt never appeared in any of the four uploads.
    EXPECT_FALSE(hasLogLine(kPromptText));
    unsetenv("NERELIO_SUUNTO_COMMAND_PAUSE_MS");
}

TEST_F(UploadInputTest, RealModelWithoutItsCableIsToldWhatToDo) {
    struct Case {
        const char* what;
        std::vector<std::string> ports;
        // ttyS ports with the UART type sysfs gives them (0: no hardware behind the node).
        std::vector<std::pair<std::string, std::string>> machinePorts;
        std::string text;
        std::vector<std::string> listed;  // a blank entry when there is nothing to choose
        // The next press: the same advice while nothing is present, else the port shown is tried.
        bool pressAgainAdvises;
    } cases[] = {
        {"no port at all", {}, {}, kNoCableText, {""}, true},
        {"another port", {"tty.other"}, {}, kOtherPortText, {"tty.other"}, false},
        {"nodes of serial ports the machine lacks", {}, {{"ttyS0", "0"}, {"ttyS1", "0"}}, kNoCableText, {""}, true},
        {"the machine's own serial port", {}, {{"ttyS0", "4"}, {"ttyS1", "0"}}, kMachinePortText, {"ttyS0"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const std::string& port : c.ports) plugPort(port);
        for (const auto& port : c.machinePorts) {
            // The sysfs entries go under the test's own sys folder, which SetUp hands to the agent
            // in NERELIO_SYS_DIR. The same name is also plugged as a port in the device folder.
            const std::string sys = m_home + "sys/class/tty/" + port.first;
            std::filesystem::create_directories(sys);
            std::ofstream(sys + "/type") << port.second << "\n";
            plugPort(port.first);
        }
        chooseAndSignIn("Suunto", "Vyper (Nerelio internal driver)");
        click(mainFrame->uploadDivesButton);
        ASSERT_EQ(recorder.boxes.size(), 1u);
        EXPECT_EQ(recorder.boxes[0].caption, "NerelioAgent");
        EXPECT_EQ(recorder.boxes[0].message, c.text);
        EXPECT_TRUE(hasLogLine(kPromptText));
        EXPECT_TRUE(mainFrame->portPanel->IsShown());
        // In the last case, ttyS0 with type 4 is offered and ttyS1 with type 0 is left out, so the
        // list and the box name ttyS0 only.
        EXPECT_EQ(portLabels(), c.listed);
        EXPECT_FALSE(Pelagor::instance()->isUploadDivesRuning());

        recorder.boxes.clear();
        // The second press repeats the advice when nothing was listed. Otherwise the listed port
        // is tried, and the driver reports errors.
        click(mainFrame->uploadDivesButton);
        ASSERT_TRUE(pumpUntil([this] { return !recorder.boxes.empty(); }, 30000));
        if (c.pressAgainAdvises) EXPECT_EQ(recorder.boxes[0].message, c.text);
        else EXPECT_EQ(recorder.boxes[0].message.rfind("There was errors while uploading dives", 0), 0u);
        recorder.boxes.clear();
        // Each case closes its windows and removes the ports it plugged, so the next case starts
        // with an empty device folder and fresh windows.
        closeWindows();
        for (const std::string& port : c.ports) unplugPort(port);
        for (const auto& port : c.machinePorts) unplugPort(port.first);
    }
}

TEST_F(UploadTest, PortListMarksTheModelsCableAndRemembersItsName) {
    plugPort("tty.other");
    plugPort(kSuuntoPort);
    Pelagor::writeProfile("dive_computer_port", kSuuntoPort);
    chooseAndSignIn("Suunto", "Vyper (Nerelio internal driver)");
    // The model's own cable is listed with "(recognised)" and chosen from the profile. After the
    // upload, the profile still keeps the bare device name.
    EXPECT_EQ(portLabels(), (std::vector<std::string>{"tty.other", std::string(kSuuntoPort) + " (recognised)"}));
    EXPECT_EQ(utf8(mainFrame->selectPortChoice->GetStringSelection()), std::string(kSuuntoPort) + " (recognised)");
    uploadAndWait();
    EXPECT_EQ(Pelagor::readProfile("dive_computer_port"), kSuuntoPort);

    // Another model does not know the cable: no mark.
    mainFrame->Show();
    ASSERT_TRUE(mainFrame->selectModelChoice->SetStringSelection("Emulator"));
    wxCommandEvent chosen(wxEVT_CHOICE, mainFrame->selectModelChoice->GetId());
    // onModelChoice is called directly with the choice event. With Emulator chosen, the list is
    // rebuilt without the mark.
    mainFrame->onModelChoice(chosen);
    EXPECT_EQ(portLabels(), (std::vector<std::string>{"tty.other", kSuuntoPort}));
}

TEST_F(UploadInputTest, DownloadAllDivesAppliesToOneUpload) {
    chooseAndSignIn("Suunto", "Emulator");
    click(mainFrame->uploadDivesButton);  // the first upload reads every dive anyway
    waitForOutcome();
    clickOn(dialog()->doneButton);
    ASSERT_TRUE(pumpUntil([] { return mainFrame->IsShownOnScreen(); }, 5000));
    pump(300);

    // A real click ticks the box, and the next press clears it at once, so it applies to that
    // upload only.
    clickOn(mainFrame->downloadAllCheckBox);
    ASSERT_TRUE(mainFrame->downloadAllCheckBox->GetValue());
    click(mainFrame->uploadDivesButton);
    EXPECT_FALSE(mainFrame->downloadAllCheckBox->GetValue());
    waitForOutcome();
    EXPECT_EQ(utf8(dialog()->statusText->GetLabel()), UploadDivesProgressDialog::successText);
    clickOn(dialog()->doneButton);
    ASSERT_TRUE(pumpUntil([] { return mainFrame->IsShownOnScreen(); }, 5000));
    pump(300);

    // Without it again, only new dives: there are none.
    EXPECT_FALSE(mainFrame->downloadAllCheckBox->GetValue());
    click(mainFrame->uploadDivesButton);
    waitForOutcome();
    // The third upload, without the box, finds no new dives, and only the two earlier uploads
    // reached the service.
    EXPECT_EQ(utf8(dialog()->statusText->GetLabel()).rfind("No new dives on your Suunto", 0), 0u)
        << utf8(dialog()->statusText->GetLabel());
    EXPECT_EQ(recorded("/api/computerupload.json").size(), 2u);
}
