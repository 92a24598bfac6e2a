#pragma once
#include <wx/checkbox.h>
#include <wx/timer.h>

#include "ui/UploadDivesProgressDialogBase.h"

class MainFrame;

// Follows the running upload job ten times a second and shows its outcome.
class UploadDivesProgressDialog : public UploadDivesProgressDialogBase {
public:
    UploadDivesProgressDialog();
    ~UploadDivesProgressDialog() override;

    void setMainFrame(MainFrame* frame) { _main_frame = frame; }
    void enableMonitoring();
    void disableMonitoring() { _monitoring = false; }
    void showProgressGauge();
    void hideProgressGauge();

    // Shows the running job's step, its percentage and what it says of the dives.
    void showProgress(const wxString& step, int percent, const wxString& detail);

    void onTimer(wxTimerEvent& event);
    void actionButtonOnButtonClick(wxCommandEvent& event) override;
    void doneButtonOnButtonClick(wxCommandEvent& event) override;
    // The close box and Escape: a running job goes on out of sight; a shown outcome is settled as
    // by its button, without opening the completion page.
    void onClose(wxCloseEvent& event);
    void onCharHook(wxKeyEvent& event);

    // Offered with a successful outcome: upload this computer's new dives whenever it connects.
    wxCheckBox* autoUploadCheckBox = nullptr;

    static const char* const offlineText;
    static const char* const successText;
    static const char* const cancelledText;

private:
    void returnToMainFrame();
    // Files the shown outcome and returns to the main window; openPage opens the completion page.
    void settleOutcome(bool openPage);
    void showOutcome(const char* text, const char* doneLabel);
    // The running job's step, gauge and dive count.
    void showRunning();
    void setStatus(const wxString& text);

    bool _monitoring = false;
    bool _cancelling = false;
    // The shown outcome is a cancel: the done button only closes the dialog.
    bool _cancelled_outcome = false;
    wxTimer* _timer = nullptr;
    MainFrame* _main_frame = nullptr;
};
