#include "ui/UploadDivesProgressDialog.h"

#include <wx/msgdlg.h>

#include <string>

#include "core/Logger.h"
#include "engine/Pelagor.h"
#include "engine/UploadHistory.h"
#include "ui/MainFrame.h"
#include "ui/PelagorApp.h"

namespace {
const int kProgressTimerId = 100;
}

const char* const UploadDivesProgressDialog::offlineText =
    "You are currently offline.\nDownloaded profile data will be stored in the 'Pending upload' menu. \n"
    "Connect to the internet and click on pending menu item to upload it.\n";
const char* const UploadDivesProgressDialog::successText =
    "Your dive computer data have been successfully sent to Nerelio.\n"
    "To complete the process you must now click on the button below.\n";

UploadDivesProgressDialog::UploadDivesProgressDialog()
    : UploadDivesProgressDialogBase(nullptr, wxID_ANY, "Upload Dives", wxDefaultPosition, wxDefaultSize,
                                    wxDEFAULT_DIALOG_STYLE) {
    _monitoring = false;
    _timer = new wxTimer(this, kProgressTimerId);
    Bind(wxEVT_TIMER, &UploadDivesProgressDialog::onTimer, this, kProgressTimerId);
    _timer->Start(100, wxTIMER_CONTINUOUS);
    progressGauge->SetRange(100);
}

UploadDivesProgressDialog::~UploadDivesProgressDialog() {
    _timer->Stop();
    delete _timer;
}

void UploadDivesProgressDialog::showProgressGauge() {
    progressGauge->Show();
    percentText->Show();
}

void UploadDivesProgressDialog::hideProgressGauge() {
    progressGauge->Hide();
    percentText->Hide();
}

void UploadDivesProgressDialog::enableMonitoring() {
    _monitoring = true;
    _download_phase = true;
    progressGauge->SetValue(0);
    percentText->SetLabel("0 %");
    statusText->SetLabel("Status: uploading dives ...");
    doneButton->Hide();
    actionButton->Show();
    showProgressGauge();
    progressPanel->Layout();
    Fit();
}

void UploadDivesProgressDialog::showOutcome(const char* text, const char* doneLabel) {
    statusText->SetLabel(text);
    doneButton->SetLabel(doneLabel);
    doneButton->Show();
    actionButton->Hide();
    hideProgressGauge();
    progressPanel->Layout();
    Fit();
}

void UploadDivesProgressDialog::returnToMainFrame() {
    if (_main_frame) _main_frame->Show();
    setCurrentDialog(_main_frame, true);
}

void UploadDivesProgressDialog::onTimer(wxTimerEvent&) {
    if (!_monitoring) return;
    Pelagor* engine = Pelagor::instance();
    int percent = engine->uploadDivesProgress();
    progressGauge->SetValue(percent < 0 ? 0 : (percent > 100 ? 100 : percent));
    percentText->SetLabel(wxString::Format("%d %%", progressGauge->GetValue()));
    if (engine->isDivesXmlReady() && _download_phase) {
        _download_phase = false;
        statusText->SetLabel("Status: uploading dives to Nerelio ...");
        progressPanel->Layout();
        Fit();
    }
    if (engine->isUploadDivesRuning()) return;

    std::string errors = engine->getErrors();
    _monitoring = false;
    if (!errors.empty()) {
        std::string text = "There was errors while uploading dives: " + errors;
        Logger::append(text);
        wxMessageBox(wxString::FromUTF8(text.data(), text.size()));
        setIsLoginEnable(true);
        returnToMainFrame();
        Hide();
    } else if (engine->ischeckDisconnect()) {
        showOutcome(offlineText, "Finalize on Pending uploads");
    } else {
        showOutcome(successText, "Finalize on Nerelio");
    }
}

void UploadDivesProgressDialog::actionButtonOnButtonClick(wxCommandEvent&) {
    Pelagor::instance()->cancelUploadDives();
    Hide();
    returnToMainFrame();
    setIsLoginEnable(true);
    disableMonitoring();
}

void UploadDivesProgressDialog::doneButtonOnButtonClick(wxCommandEvent&) {
    Pelagor* engine = Pelagor::instance();
    std::string url = engine->completionURL();
    bool offline = engine->ischeckDisconnect();
    if (!url.empty() && !offline) {
        // The address comes from the service's reply: only a web address is handed to the browser.
        if (!openWebAddress(url))
            Logger::append(std::string("Refused to open a completion address that is not a web address"));
        UploadHistory::recordFinished(url, UploadHistory::now());
    } else {
        UploadHistory::recordPending(url, UploadHistory::now(), offline);
    }
    setIsLoginEnable(true);
    returnToMainFrame();
    Hide();
}
