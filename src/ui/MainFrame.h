#pragma once
#include <wx/timer.h>

#include <string>
#include <vector>

#include "ui/MainDialogBase.h"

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

    void setProgressDialog(UploadDivesProgressDialog* dialog) { _progress_dialog = dialog; }
    ComputerFactory* getComputerFactory() { return _computer_factory; }

    void loginButtonOnButtonClick(wxCommandEvent& event) override;
    void FBconnectButtonOnButtonClick(wxCommandEvent& event) override;
    void selectMakeChoiceOnChoice(wxCommandEvent& event) override;
    void uploadDivesButtonOnButtonClick(wxCommandEvent& event) override;
    void onTimer(wxTimerEvent& event);

    static std::string getItemId(wxChoice* choice, int index);
    static void setSelectionFromProfile(wxChoice* choice, const std::string& key);

protected:
    // The Facebook access token the user granted; empty when none.
    virtual std::string askFacebookToken();
    void fillPortChoice();
    // Fits the window to the visible panel and keeps it on the screen.
    void fitWindow();
    // A modal box on this window with one OK button.
    void message(const std::string& text, const std::string& caption = "Pelagor");

    ComputerFactory* _computer_factory = nullptr;
    wxTimer* _timer = nullptr;
    unsigned _timer_ticks = 0;
    bool _port_prompted = false;
    UploadDivesProgressDialog* _progress_dialog = nullptr;
};
