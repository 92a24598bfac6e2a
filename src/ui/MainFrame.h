#pragma once
#include <wx/timer.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "computers/FoundDevice.h"

#include "ui/MainDialogBase.h"
#include "ui/WebSignIn.h"

class ComputerFactory;
class UploadDivesProgressDialog;

// The main window: signs the user in and starts uploads.
class MainFrame : public MainDialogBase {
public:
    MainFrame();
    ~MainFrame() override;

    void InitLoginPanel();
    void loadUploadDivesPanel();
    void InitUploadDivesPanel();
    void showAccountInfo();
    // Scales the picture into userPictureBitmap's current size, keeping its aspect; false when the
    // bytes are not an image.
    bool showUserPicture(const std::vector<unsigned char>& picture);

    // Fits the window to the visible panel and keeps it on the screen; called after any change of
    // what the panel shows.
    void fitWindow();

    void setProgressDialog(UploadDivesProgressDialog* dialog) { _progress_dialog = dialog; }
    ComputerFactory* getComputerFactory() { return _computer_factory; }

    void loginButtonOnButtonClick(wxCommandEvent& event) override;
    void FBconnectButtonOnButtonClick(wxCommandEvent& event) override;
    void selectMakeChoiceOnChoice(wxCommandEvent& event) override;
    void uploadDivesButtonOnButtonClick(wxCommandEvent& event) override;
    void onTimer(wxTimerEvent& event);
    void onModelChoice(wxCommandEvent& event);

    // The PIN the Bluetooth computer shows, asked in a dialog on the window thread; called on the
    // download's thread, which waits for the answer ("" when the diver declines or cancels).
    static std::string askPin(const std::string& device);

    // The automatic-upload check of the upload panel: shown once dives were sent from a computer
    // of the chosen model, ticked while one of them has it on.
    void refreshAutoUploadCheck();
    wxCheckBox* autoUploadCheckBox = nullptr;

    static std::string getItemId(wxChoice* choice, int index);
    static void setSelectionFromProfile(wxChoice* choice, const std::string& key);

protected:
    // Lays the panels out and fits the window to them, at least `width` wide.
    void fitPanels(int width);
    // Signs in with the token the Facebook sign-in window handed back.
    void facebookSignInEnded(const WebSignIn::Outcome& outcome);
    WebSignIn _web_sign_in;
    void fillPortChoice();
    // The chosen model's type key and its transports (library bits; 0 unknown).
    std::string currentType();
    unsigned int currentTransports();
    // Looks for the model's USB and Bluetooth devices on a thread of its own; the result comes
    // back to the window thread through onDevicesFound.
    void startDeviceSearch();
    void onDevicesFound(unsigned int generation, const std::string& type,
                        const std::vector<FoundDevice>& found, const std::string& error);
    void stopDeviceSearches();
    bool selectPortById(const std::string& id);
    // Selects the port the profile names (its device name, matched in any letter case).
    void selectPortFromProfile();
    // A port entry's device name, without the mark of a recognised cable.
    std::string portName(int index);
    // While a job runs or its outcome waits for the diver: its progress dialog comes forward.
    bool bringRunningUploadForward();
    // The steps of an upload press. resolvePort finds the port or device to read, asking the
    // diver when none is chosen or detected; it and portAccepted are false when the diver has
    // something to do first.
    bool resolvePort(const std::string& type, unsigned int transports, bool portless);
    bool detectCable(const std::string& type);
    bool portAccepted(const std::string& type, const std::string& port, unsigned int transports);
    // Remembers the make, model and port chosen, and a device read, for the next start.
    void rememberChoice();
    void rememberDevice(const std::string& type, const std::string& port);
    // A modal box on this window with one OK button.
    void message(const std::string& text, const std::string& caption = "Pelagor");

    ComputerFactory* _computer_factory = nullptr;
    wxTimer* _timer = nullptr;
    unsigned _timer_ticks = 0;
    // The factory's device changes when the port list was last filled.
    unsigned long _ports_seen = 0;
    bool _port_prompted = false;
    UploadDivesProgressDialog* _progress_dialog = nullptr;

    std::vector<FoundDevice> _found;  // the last search's devices, for _found_type
    std::string _found_type;
    unsigned int _search_generation = 0;
    bool _searching = false;
    std::string _search_error;  // why the last search found nothing it could look at
    std::shared_ptr<std::atomic<bool>> _search_cancel;
    std::map<unsigned int, std::thread> _searches;
};
