/*
 * Drives the main window through dive computer models reached without a serial cable. Each test
 * puts a make and model in the profile, builds the windows and signs in. It then waits on the
 * device search text, presses buttons and checks the caught message boxes, the upload count and
 * what the profile holds. SetUp points the library path at the test library before any window
 * exists; one test points it at a missing file instead. The Bluetooth tests add a fake adapter and
 * computers before choose, so the first search already sees them.
 */
#include <wx/textdlg.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "FakeBluez.h"

#include "UiTest.h"
#include "computers/ComputerFactory.h"
#include "engine/Pelagor.h"
#include "ui/MainFrame.h"
#include "ui/PelagorApp.h"
#include "ui/UploadDivesProgressDialog.h"
#include "TestPaths.h"

namespace {

// Sends the click straight to the button's handlers, as a press would, without the window having
// to be shown or focused; any dialog this opens is caught by the test recorder.
void click(wxButton* button) {
    wxCommandEvent event(wxEVT_BUTTON, button->GetId());
    event.SetEventObject(button);
    button->ProcessWindowEvent(event);
}

}  // namespace

// Models reached over USB rather than a serial cable, through the stand-in library's devices.
class DeviceChoiceTest : public UiTest {
protected:
    void SetUp() override {
        UiTest::SetUp();
        // Set after the base setup so it overrides whatever path that leaves; a test that sets it
        // again before choose is what the windows then see.
        setenv("NERELIO_LIBDC_PATH", TestPaths::standinLibrary, 1);
    }
    // The make and model go into the profile before the windows exist, so the main window selects
    // them at start; the assertion fails if the library offers no such model to select.
    void choose(const std::string& make, const std::string& model) {
        Pelagor::writeProfile("dive_computer_make", make);
        Pelagor::writeProfile("dive_computer_model", model);
        createWindows();
        signInThroughPanel();
        ASSERT_EQ(utf8(mainFrame->selectModelChoice->GetStringSelection()), model);
    }
    // The label under the device list that reports the search; tests poll it by its opening words,
    // since the search answers while events are pumped.
    std::string searchText() { return utf8(mainFrame->deviceSearchText->GetLabel()); }
};

TEST_F(DeviceChoiceTest, WithoutTheLibraryTheModelListSaysWhatMoreItWouldBring) {
    // A path under the home folder where no library exists, so the model list is built without it
    // and the note below it appears.
    setenv("NERELIO_LIBDC_PATH", (Pelagor::homeFolder() + "no-libdivecomputer.so").c_str(), 1);
    choose("Suunto", "Emulator");
    ASSERT_TRUE(mainFrame->libraryNoteText->IsShown());
    // Shown as written, wrapped at its blanks.
    std::string note = utf8(mainFrame->libraryNoteText->GetLabelText());
    // The label is wrapped by turning blanks into line breaks, so turning them back must give the
    // hint word for word; a wrap inside a word would not match.
    std::replace(note.begin(), note.end(), '\n', ' ');
    EXPECT_EQ(note, ComputerFactory::libraryHint);
    // It sits under the model list, within the panel.
    EXPECT_GT(mainFrame->libraryNoteText->GetScreenPosition().y, mainFrame->selectModelChoice->GetScreenPosition().y);
    EXPECT_LE(mainFrame->libraryNoteText->GetSize().x, mainFrame->uploadDivesPanel->GetSize().x);
    screenshot(mainFrame, "main-window-without-library");
}

TEST_F(DeviceChoiceTest, UsbModelListsItsDeviceUploadsFromItAndOffersItFirstNextTime) {
    choose("Atomic Aquatics", "Cobalt");
    // The library is there: no note under the model list.
    EXPECT_FALSE(mainFrame->libraryNoteText->IsShown());
    // No serial ports for a model without a cable: its devices, shown without asking.
    EXPECT_TRUE(mainFrame->portPanel->IsShown());
    EXPECT_EQ(utf8(mainFrame->selectPortLabel->GetLabel()), "Select device:");
    // rfind from position 0 is a starts-with test: it holds only once the text begins with
    // "Found".
    ASSERT_TRUE(pumpUntil([&] { return searchText().rfind("Found", 0) == 0; }, 20000)) << searchText();
    EXPECT_EQ(searchText(), "Found Cobalt (USB 0471:0888).");
    ASSERT_EQ(mainFrame->selectPortChoice->GetCount(), 1u);
    // The entry's id differs from its visible label; the id is the form saved to the profile after
    // the upload below.
    EXPECT_EQ(MainFrame::getItemId(mainFrame->selectPortChoice, mainFrame->selectPortChoice->GetSelection()),
              "usb:0471:0888");
    screenshot(mainFrame, "main-window-usb-device");

    click(mainFrame->uploadDivesButton);
    EXPECT_TRUE(recorder.boxes.empty());
    // The upload runs while events are pumped; the done button appears only when it has ended,
    // waited for up to a minute here.
    ASSERT_TRUE(pumpUntil([&] { return uploadDivesProgressDialog->doneButton->IsShown(); }, 60000));
    EXPECT_EQ(utf8(uploadDivesProgressDialog->statusText->GetLabel()), UploadDivesProgressDialog::successText);
    EXPECT_EQ(count("uploads"), 1);
    EXPECT_EQ(Pelagor::readProfile("dive_computer_device"), "usb:0471:0888");
    EXPECT_EQ(Pelagor::readProfile("dive_computer_device_label"), "Cobalt (USB 0471:0888)");
    click(uploadDivesProgressDialog->doneButton);

    // The next start offers the device used last before any search has answered.
    closeWindows();
    // The new windows read the saved device and its label back, so the choice shows the last
    // device before any new search has answered.
    createWindows();
    ASSERT_TRUE(mainFrame->uploadDivesPanel->IsShown());
    ASSERT_GE(mainFrame->selectPortChoice->GetCount(), 1u);
    EXPECT_EQ(utf8(mainFrame->selectPortChoice->GetStringSelection()), "Cobalt (USB 0471:0888)");
}

TEST_F(DeviceChoiceTest, UsbModelWithNothingPluggedInSaysSoAndReadsNothing) {
    // The library's only USB device is another maker's.
    choose("Uwatec", "Aladin Tec");
    // Nothing of this model is plugged in, so the search ends on a text starting with "No " rather
    // than "Found".
    ASSERT_TRUE(pumpUntil([&] { return searchText().rfind("No ", 0) == 0; }, 20000)) << searchText();
    EXPECT_EQ(searchText(), "No Uwatec Aladin Tec is plugged in. Connect it with its USB cable.");
    click(mainFrame->uploadDivesButton);
    // With no device to read, the button shows exactly one box and starts no upload, as the checks
    // after it confirm.
    ASSERT_EQ(recorder.boxes.size(), 1u);
    // A USB-only model: nothing about Bluetooth.
    EXPECT_EQ(recorder.boxes[0].message,
              "No Uwatec Aladin Tec to read yet. Plug it in with its USB cable, then choose it under \"Select device\".");
    EXPECT_EQ(utf8(mainFrame->instructionsText->GetLabel()).find("Bluetooth"), std::string::npos);
    EXPECT_FALSE(Pelagor::instance()->isUploadDivesRuning());
    EXPECT_EQ(count("uploads"), 0);
}

// Bluetooth LE models through the fake bluetoothd on a private system bus.
TEST_F(DeviceChoiceTest, BluetoothModelIsFoundItsPinAskedOnceAndItsDivesUploaded) {
    const std::string address = "C0:FF:EE:00:00:01";
    FakeBluez fake;
    fake.addAdapter();
    fake.addDiveComputer(address, "FQ123456", R"({"pin": "123456", "chunk": 16})");
    // This device's name matches no model of the chosen one, so the list ends up with a single
    // entry.
    fake.addDiveComputer("3C:22:FB:00:00:01", "Phone of Kim");
    int pinsAsked = 0;
    // Every dialog the code opens passes here; only text entry dialogs are counted as PIN
    // requests, and each is answered with the computer's PIN.
    recorder.onDialog = [&](wxDialog* dialog) {
        if (auto* entry = dynamic_cast<wxTextEntryDialog*>(dialog)) {
            ++pinsAsked;
            entry->SetValue("123456");
        }
    };

    choose("Aqualung", "i330R");
    EXPECT_EQ(searchText(), "Searching for Bluetooth dive computers...");
    EXPECT_EQ(utf8(mainFrame->selectPortLabel->GetLabel()), "Select device:");
    screenshot(mainFrame, "main-window-bluetooth-search");
    ASSERT_TRUE(pumpUntil([&] { return searchText().rfind("Found", 0) == 0; }, 30000)) << searchText();
    EXPECT_EQ(searchText(), "Found FQ123456 (" + address + ").");
    ASSERT_EQ(mainFrame->selectPortChoice->GetCount(), 1u);  // the phone is no i330R

    uploadAndWait();
    EXPECT_EQ(pinsAsked, 1);
    ASSERT_TRUE(uploadDivesProgressDialog->doneButton->IsShown());
    EXPECT_EQ(utf8(uploadDivesProgressDialog->statusText->GetLabel()), UploadDivesProgressDialog::successText);
    EXPECT_EQ(count("uploads"), 1);
    // The access code is kept in the secure profile under a key per address, which is why the
    // second upload asks no PIN.
    EXPECT_FALSE(Pelagor::readSecureProfile("ble_access_code " + address).empty());
    EXPECT_EQ(Pelagor::readProfile("dive_computer_device"), "ble:" + address);
    click(uploadDivesProgressDialog->doneButton);

    // The access code the computer gave is used from now on: no PIN again.
    mainFrame->Show();
    mainFrame->downloadAllCheckBox->SetValue(true);
    uploadAndWait();
    EXPECT_EQ(pinsAsked, 1);
    EXPECT_EQ(count("uploads"), 2);
}

// A family shares its advertised names, and some carry no model: none is hidden, the model's own
// come first, and "Search again" looks once more.
TEST_F(DeviceChoiceTest, BluetoothFamilyIsListedAfterTheModelAndSearchedAgain) {
    const std::string petrel = "D4:CA:6E:00:12:35", perdix2 = "D4:CA:6E:00:12:37";
    FakeBluez fake;
    fake.addAdapter();
    fake.addDiveComputer(petrel, "Petrel");
    choose("Shearwater", "Perdix 2");
    EXPECT_TRUE(mainFrame->searchAgainButton->IsShown());
    ASSERT_TRUE(pumpUntil([&] { return searchText().rfind("No device", 0) == 0; }, 30000)) << searchText();
    EXPECT_EQ(searchText(), "No device says it is a Shearwater Perdix 2; found Petrel (" + petrel +
                                ") - another model of its family.");
    ASSERT_EQ(mainFrame->selectPortChoice->GetCount(), 1u);
    EXPECT_EQ(MainFrame::getItemId(mainFrame->selectPortChoice, mainFrame->selectPortChoice->GetSelection()),
              "ble:" + petrel);
    screenshot(mainFrame, "main-window-bluetooth-family");

    // Added after the first search has ended, so only a new search can find it.
    fake.addDiveComputer(perdix2, "Perdix 2");
    ASSERT_TRUE(mainFrame->searchAgainButton->IsEnabled());
    click(mainFrame->searchAgainButton);
    // Disabled while the search runs, so a second press cannot start another; it is enabled again
    // once the search reports.
    EXPECT_FALSE(mainFrame->searchAgainButton->IsEnabled());
    ASSERT_TRUE(pumpUntil([&] { return searchText().rfind("Found", 0) == 0; }, 30000)) << searchText();
    // The model's own device comes first, then the family member, marked as another model.
    EXPECT_EQ(searchText(), "Found 2 dive computers: choose yours.");
    ASSERT_EQ(mainFrame->selectPortChoice->GetCount(), 2u);
    EXPECT_EQ(utf8(mainFrame->selectPortChoice->GetString(0)), "Perdix 2 (" + perdix2 + ")");
    EXPECT_EQ(utf8(mainFrame->selectPortChoice->GetString(1)), "Petrel (" + petrel + ") - another model of its family");
    EXPECT_TRUE(mainFrame->searchAgainButton->IsEnabled());
}

TEST_F(DeviceChoiceTest, BluetoothOffOrMissingIsExplained) {
    struct Case {
        bool adapter;
        bool powered;
        const char* text;
    } cases[] = {
        {false, false, "No Bluetooth adapter was found. Plug one in or enable the built-in one, then try again."},
        {true, false, "Bluetooth is off. Turn it on in the system settings and try again."},
    };
    // Each case gets its own fake service; the windows are closed at the end of each so the next
    // choose starts a fresh search.
    for (const Case& c : cases) {
        FakeBluez fake;
        if (c.adapter) {
            fake.addAdapter();
            fake.setPowered("hci0", c.powered);
        }
        choose("Shearwater", "Perdix 2");
        EXPECT_TRUE(pumpUntil([&] { return searchText() == c.text; }, 30000)) << searchText();
        // A single entry with an empty id stays in the list, so no device can be picked to read.
        EXPECT_EQ(mainFrame->selectPortChoice->GetCount(), 1u);
        EXPECT_TRUE(MainFrame::getItemId(mainFrame->selectPortChoice, 0).empty());
        // "Upload Dives" says what the search found, and no instruction speaks of a "PC" mode.
        recorder.boxes.clear();
        click(mainFrame->uploadDivesButton);
        ASSERT_EQ(recorder.boxes.size(), 1u);
        // The box repeats the search's own text word for word.
        EXPECT_EQ(recorder.boxes[0].message, c.text);
        EXPECT_EQ(utf8(mainFrame->instructionsText->GetLabel()).find("\"PC\" mode"), std::string::npos);
        EXPECT_FALSE(Pelagor::instance()->isUploadDivesRuning());
        closeWindows();
    }
}
