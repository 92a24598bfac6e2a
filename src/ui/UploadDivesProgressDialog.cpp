#include "ui/UploadDivesProgressDialog.h"

#include <wx/msgdlg.h>

#include <string>

#include "core/Logger.h"
#include "engine/AutoUpload.h"
#include "engine/Pelagor.h"
#include "engine/UploadHistory.h"
#include "ui/AutoUploadWatch.h"
#include "ui/MainFrame.h"
#include "ui/PelagorApp.h"

namespace {
const int kProgressTimerId = 100;
}

const char* const UploadDivesProgressDialog::offlineText =
    "You are currently offline.\nDownloaded profile data will be stored in the 'Pending upload' menu. \n"
    "Connect to the internet and click on pending menu item to upload it.\n";
const char* const UploadDivesProgressDialog::cancelledText = "Download cancelled";
const char* const UploadDivesProgressDialog::successText =
    "Your dive computer data have been successfully sent to Nerelio.\n"
    "To complete the process you must now click on the button below.\n";

UploadDivesProgressDialog::UploadDivesProgressDialog()
    : UploadDivesProgressDialogBase(nullptr, wxID_ANY, "Upload Dives", wxDefaultPosition, wxDefaultSize,
                                    wxDEFAULT_DIALOG_STYLE) {
    _monitoring = false;
    _timer = new wxTimer(this, kProgressTimerId);
    Bind(wxEVT_TIMER, &UploadDivesProgressDialog::onTimer, this, kProgressTimerId);
    Bind(wxEVT_CLOSE_WINDOW, &UploadDivesProgressDialog::onClose, this);
    Bind(wxEVT_CHAR_HOOK, &UploadDivesProgressDialog::onCharHook, this);
    progressGauge->SetRange(100);
    autoUploadCheckBox = new wxCheckBox(progressPanel, wxID_ANY, AutoUploadWatch::checkLabel);
    // Where Cancel is while the job runs: an outcome has no Cancel, so the dialog does not grow.
    if (wxSizer* block = actionButton->GetContainingSizer()) block->Add(autoUploadCheckBox, 0, wxALL, 5);
    autoUploadCheckBox->Hide();
    autoUploadCheckBox->Bind(wxEVT_CHECKBOX, [this](wxCommandEvent&) {
        const Pelagor::JobComputer computer = Pelagor::instance()->uploadComputer();
        try {
            AutoUpload::set(computer.type, computer.serial, autoUploadCheckBox->GetValue());
        } catch (const std::exception& e) {
            autoUploadCheckBox->SetValue(!autoUploadCheckBox->GetValue());
            reportError(std::string("Automatic upload could not be switched: ") + e.what());
        }
    });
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
    // Ticks only while a job is followed: a tray agent that waits wakes nobody ten times a second.
    _timer->Start(100, wxTIMER_CONTINUOUS);
    _cancelling = false;
    _cancelled_outcome = false;
    progressGauge->SetValue(0);
    percentText->SetLabel("0 %");
    statusText->SetLabel("Status: Reading the dive computer");
    doneButton->Hide();
    autoUploadCheckBox->Hide();
    actionButton->Enable();
    actionButton->Show();
    actionButton->SetDefault();
    showProgressGauge();
    progressPanel->Layout();
    Fit();
    actionButton->SetFocus();
}

void UploadDivesProgressDialog::setStatus(const wxString& text) {
    if (statusText->GetLabel() == text) return;
    statusText->SetLabel(text);
    progressPanel->Layout();
    Fit();
}

void UploadDivesProgressDialog::showOutcome(const char* text, const char* doneLabel) {
    statusText->SetLabel(text);
    autoUploadCheckBox->Hide();
    doneButton->SetLabel(doneLabel);
    doneButton->Show();
    actionButton->Hide();
    hideProgressGauge();
    progressPanel->Layout();
    Fit();
    // Return and Escape reach the dialog only through a focused control: the hidden Cancel button
    // held the focus, so the outcome goes to the done button.
    doneButton->SetDefault();
    doneButton->SetFocus();
}

void UploadDivesProgressDialog::returnToMainFrame() {
    if (_main_frame) _main_frame->refreshAutoUploadCheck();
    if (_main_frame) _main_frame->Show();
    setCurrentDialog(_main_frame, true);
}

namespace {
wxString divesText(int dives) { return wxString::Format(dives == 1 ? "%d dive" : "%d dives", dives); }
}  // namespace

void UploadDivesProgressDialog::showRunning() {
    Pelagor* engine = Pelagor::instance();
    if (_cancelling) {
        setStatus("Status: Cancelling...");
        return;
    }
    ComputerStatus read = engine->uploadDivesStatus();
    if (engine->uploadDivesStep() == Pelagor::UploadStep::Sending) {
        showProgress("Status: Sending the dives to Nerelio", engine->uploadSendProgress(),
                     read.dives_read > 0 ? "sending " + divesText(read.dives_read) : wxString());
        return;
    }
    wxString detail;
    const std::string dives = Pelagor::divesProgressText(read);
    if (!dives.empty())
        detail = wxString::FromUTF8(dives.data(), dives.size());
    else if (read.dives_read > 0)
        detail = divesText(read.dives_read) + " read";
    showProgress("Status: Reading the dive computer", read.percent, detail);
}

void UploadDivesProgressDialog::showProgress(const wxString& step, int percent, const wxString& detail) {
    setStatus(step);
    progressGauge->SetValue(percent < 0 ? 0 : (percent > 100 ? 100 : percent));
    wxString label = wxString::Format("%d %%", progressGauge->GetValue());
    if (!detail.empty()) label += " - " + detail;
    if (percentText->GetLabel() == label) return;
    percentText->SetLabel(label);
    progressPanel->Layout();
    // A longer count than the dialog was fitted for makes it grow; it never shrinks under the text.
    if (percentText->GetSize().x < percentText->GetBestSize().x) Fit();
}

void UploadDivesProgressDialog::onTimer(wxTimerEvent&) {
    if (!_monitoring) {
        _timer->Stop();
        return;
    }
    Pelagor* engine = Pelagor::instance();
    if (engine->isUploadDivesRuning()) {
        showRunning();
        return;
    }

    std::string errors = engine->getErrors();
    _monitoring = false;
    _cancelling = false;
    if (engine->wasUploadCancelled()) {
        _cancelled_outcome = true;
        showOutcome(cancelledText, "Close");
    } else if (engine->wasSessionRefused()) {
        // The session is gone: back to the login panel, where the diver signs in and presses
        // Upload again to send the same dives.
        std::string text = errors.substr(errors.empty() ? 0 : 1) + "\nSign in again, then press \"Upload Dives\".";
        Logger::append(text);
        setIsLoginEnable(true);
        if (_main_frame) _main_frame->InitLoginPanel();
        returnToMainFrame();
        Hide();
        wxMessageBox(wxString::FromUTF8(text.data(), text.size()), wxString::FromUTF8(Pelagor::AppName()), wxOK | wxCENTRE,
                     boxParent());
    } else if (!errors.empty()) {
        std::string text = "There was errors while uploading dives: " + errors;
        Logger::append(text);
        wxMessageBox(wxString::FromUTF8(text.data(), text.size()), wxMessageBoxCaptionStr, wxOK | wxCENTRE, this);
        setIsLoginEnable(true);
        returnToMainFrame();
        Hide();
    } else if (!engine->noNewDives().empty()) {
        // Nothing was sent: Close only returns to the main window, as after a cancel.
        _cancelled_outcome = true;
        showOutcome(engine->noNewDives().c_str(), "Close");
    } else if (engine->ischeckDisconnect()) {
        showOutcome(offlineText, "Finalize on Pending uploads");
    } else {
        showOutcome(successText, "Finalize on Nerelio");
        // Which computer and how many dives went, on the line the progress was shown on.
        const std::string sent = UploadHistory::describe(engine->uploadContent());
        if (!sent.empty()) {
            Logger::append("Sent to Nerelio: " + sent);
            const std::string read = engine->modelReadText();
            percentText->SetLabel(wxString::FromUTF8(((read.empty() ? "" : read + " ") + "Sent: " + sent).c_str()));
            percentText->Show();
            progressPanel->Layout();
            Fit();
        }
        // Which computer it was is known once it was read.
        const Pelagor::JobComputer computer = engine->uploadComputer();
        if (!computer.serial.empty()) {
            autoUploadCheckBox->SetValue(AutoUpload::isOn(computer.type, computer.serial));
            autoUploadCheckBox->Show();
            progressPanel->Layout();
            Fit();
        }
    }
}

void UploadDivesProgressDialog::actionButtonOnButtonClick(wxCommandEvent&) {
    Pelagor* engine = Pelagor::instance();
    if (_monitoring && engine->isUploadDivesRuning()) {
        // Never wait for the worker here: the window would freeze until the line times out.
        engine->cancelUploadDives();
        _cancelling = true;
        actionButton->Disable();
        setStatus("Status: Cancelling...");
        return;
    }
    Hide();
    returnToMainFrame();
    setIsLoginEnable(true);
    disableMonitoring();
}

void UploadDivesProgressDialog::doneButtonOnButtonClick(wxCommandEvent&) { settleOutcome(true); }

void UploadDivesProgressDialog::onClose(wxCloseEvent&) {
    if (_monitoring) {
        // Out of sight only: "Upload Dives" brings the running job's progress back.
        Hide();
        return;
    }
    if (doneButton->IsShown()) {
        settleOutcome(false);
        return;
    }
    Hide();
    returnToMainFrame();
    setIsLoginEnable(true);
}

void UploadDivesProgressDialog::onCharHook(wxKeyEvent& event) {
    if (event.GetKeyCode() != WXK_ESCAPE) {
        event.Skip();
        return;
    }
    Close();
}

void UploadDivesProgressDialog::settleOutcome(bool openPage) {
    Pelagor* engine = Pelagor::instance();
    if (_cancelled_outcome) {
        _cancelled_outcome = false;
        setIsLoginEnable(true);
        returnToMainFrame();
        Hide();
        return;
    }
    std::string url = engine->completionURL();
    bool offline = engine->ischeckDisconnect();
    try {
        if (!url.empty() && !offline) {
            // The address comes from the service's reply: only a web address is handed to the browser.
            if (openPage && !openWebAddress(url))
                Logger::append(std::string("Refused to open a completion address that is not a web address"));
            UploadHistory::recordFinished(url, UploadHistory::now(), engine->uploadContent());
        } else if (!offline) {
            // It reached the service without a completion address: no record to send again.
            UploadHistory::recordPendingFor(url, UploadHistory::now(), -1, engine->uploadContent());
        }
        // An offline upload was listed under "Pending uploads" as it was kept.
    } catch (const std::exception& e) {
        // The upload itself is done or kept; only its line in the tray menu is missing.
        reportError(std::string("The upload could not be listed in the tray menu: ") + e.what());
    }
    doneButton->Hide();
    setIsLoginEnable(true);
    returnToMainFrame();
    Hide();
}
