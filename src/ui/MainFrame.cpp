#include "ui/MainFrame.h"

#include <wx/display.h>
#include <wx/file.h>
#include <wx/filename.h>
#include <wx/image.h>
#include <wx/log.h>
#include <wx/msgdlg.h>

#include <algorithm>
#include <exception>
#include <map>

#include "api/ServiceRefusal.h"
#include "computers/ComputerFactory.h"
#include "core/Logger.h"
#include "engine/Pelagor.h"
#include "ui/FacbookAuthDialog.h"
#include "ui/PelagorApp.h"
#include "ui/UploadDivesProgressDialog.h"

namespace {

const int kPortTimerId = 200;

wxString fromUtf8(const std::string& text) { return wxString::FromUTF8(text.data(), text.size()); }
std::string toUtf8(const wxString& text) {
    wxScopedCharBuffer buffer = text.utf8_str();
    return std::string(buffer.data(), buffer.length());
}
void log(const std::string& line) { Logger::append(line); }

}  // namespace

MainFrame::MainFrame()
    : MainDialogBase(nullptr, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize,
                     wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER | wxMINIMIZE_BOX) {
    Bind(wxEVT_TIMER, &MainFrame::onTimer, this, kPortTimerId);
    try {
        _computer_factory = new ComputerFactory();
    } catch (const std::exception& e) {
        // Without a catalogue the user can still sign in; the upload panel then offers no models.
        log(std::string("Unable to load the dive computer catalogue: ") + e.what());
    }
    InitLoginPanel();
}

MainFrame::~MainFrame() {
    if (_timer) _timer->Stop();
    delete _timer;
    delete _computer_factory;
}

void MainFrame::message(const std::string& text, const std::string& caption) {
    wxMessageDialog box(this, fromUtf8(text), fromUtf8(caption), wxOK | wxCENTRE);
    box.ShowModal();
}

void MainFrame::fitWindow() {
    // Hidden and shown children change the panels' sizes: measure again before fitting.
    for (wxWindow* panel : {static_cast<wxWindow*>(portPanel), static_cast<wxWindow*>(loginPanel),
                            static_cast<wxWindow*>(uploadDivesPanel)}) {
        panel->InvalidateBestSize();
        panel->Layout();
    }
    // The layout's floor, then the panel's own size: the user may make the window larger, never
    // smaller than what it shows (the sizers keep the panel centred).
    SetMinSize(wxSize(500, 450));
    Layout();
    Fit();
    SetMinSize(GetSize());
    // A panel wider than the last one must not push the window off the screen.
    int display = wxDisplay::GetFromWindow(this);
    wxRect screen = wxDisplay(display == wxNOT_FOUND ? 0u : static_cast<unsigned>(display)).GetClientArea();
    if (!screen.Contains(GetScreenRect())) Centre(wxBOTH);
}

void MainFrame::InitLoginPanel() {
    log("Init Login panel");
    loginPanel->Show();
    uploadDivesPanel->Hide();
    fitWindow();
    std::string email = Pelagor::readProfile("login_email");
    if (!email.empty()) emailTextCtrl->ChangeValue(fromUtf8(email));
    try {
        if (Pelagor::instance()->restore_login()) {
            log("User already logged in");
            loadUploadDivesPanel();
        }
    } catch (const std::exception& e) {
        message(std::string("Unexpected error:\n") + e.what());
    }
}

void MainFrame::loadUploadDivesPanel() {
    uploadDivesPanel->Show();
    loginPanel->Hide();
    fitWindow();
    InitUploadDivesPanel();
}

void MainFrame::loginButtonOnButtonClick(wxCommandEvent&) {
    log("Click on login button");
    try {
        std::string email = toUtf8(emailTextCtrl->GetValue());
        std::string password = toUtf8(passwordTextCtrl->GetValue());
        if (!Pelagor::instance()->login_email(email, password)) {
            std::string text = "Login errors: " + Pelagor::instance()->getErrors();
            log(text);
            message(text);
            return;
        }
        log("Success login");
        loadUploadDivesPanel();
        Pelagor::writeProfile("login_email", toUtf8(emailTextCtrl->GetValue()));
    } catch (const ServiceRefusal& e) {
        // The service's own answer ("Invalid email or password"), not an unexpected error.
        message(e.what(), Pelagor::AppName());
    } catch (const std::exception& e) {
        if (!Pelagor::instance()->getLogedUser().empty()) {
            // Signed in for this run, but the session could not be kept.
            message(e.what(), Pelagor::AppName());
            loadUploadDivesPanel();
            return;
        }
        reportError(e.what());
    }
}

std::string MainFrame::askFacebookToken() {
    FacbookAuthDialog dialog(nullptr, wxID_ANY, "Facebook Authorization", wxDefaultPosition, wxDefaultSize,
                             wxDEFAULT_DIALOG_STYLE);
    dialog.ShowModal();
    return dialog.Token();
}

void MainFrame::FBconnectButtonOnButtonClick(wxCommandEvent&) {
    log("Click on facebook login button");
    std::string token = askFacebookToken();
    try {
        std::string id = token.empty() ? std::string() : Pelagor::instance()->get_id_from_token(token);
        if (token.empty() || id.empty()) {
            log("Login have not been completed");
            message("Login have not been completed.");
            return;
        }
        if (Pelagor::instance()->login_fb(id, token)) {
            log("Success facebook login");
            loadUploadDivesPanel();
        } else {
            std::string text = "Login errors: " + Pelagor::instance()->getErrors();
            log(text);
            message(text, Pelagor::AppName());
        }
    } catch (const ServiceRefusal& e) {
        message(e.what(), Pelagor::AppName());
    } catch (const std::exception& e) {
        reportError(e.what());
    }
}

void MainFrame::showAccountInfo() {
    log("Load user info");
    userNameText->SetLabel(fromUtf8("Logged in as: " + Pelagor::instance()->getLogedUser()));
    const std::vector<unsigned char> picture = Pelagor::instance()->getLogedUserPicture();
    if (!picture.empty() && !showUserPicture(picture)) {
        log("Unable to display user picture");
        reportError("unable to display user picture");
    }
    fitWindow();
}

bool MainFrame::showUserPicture(const std::vector<unsigned char>& picture) {
    wxString path = wxFileName::CreateTempFileName(wxFileName::GetTempDir() + "/NerelioAgent");
    if (path.empty()) return false;
    {
        wxFile file(path, wxFile::write);
        if (!file.IsOpened() || !file.Write(picture.data(), picture.size())) {
            file.Close();
            wxRemoveFile(path);
            return false;
        }
    }
    wxImage image;
    {
        wxLogNull quiet;  // a picture that does not decode is reported by the caller
        image.LoadFile(path, wxBITMAP_TYPE_ANY);
    }
    // The picture was only needed to decode it; the service's copy is the one that matters.
    wxRemoveFile(path);
    if (!image.IsOk() || image.GetWidth() <= 0 || image.GetHeight() <= 0) return false;

    wxSize box = userPictureBitmap->GetSize();
    double s = std::min(static_cast<double>(box.GetWidth()) / image.GetWidth(),
                        static_cast<double>(box.GetHeight()) / image.GetHeight());
    int width = static_cast<int>(image.GetWidth() * s);
    int height = static_cast<int>(image.GetHeight() * s);
    if (width < 1 || height < 1) return false;
    image.Rescale(width, height, wxIMAGE_QUALITY_NORMAL);
    userPictureBitmap->SetBitmap(wxBitmap(image, wxBITMAP_SCREEN_DEPTH, 1.0));
    return true;
}

std::string MainFrame::getItemId(wxChoice* choice, int index) {
    if (index < 0 || static_cast<unsigned>(index) >= choice->GetCount()) return std::string();
    auto* data = dynamic_cast<wxStringClientData*>(choice->GetClientObject(index));
    return data ? toUtf8(data->GetData()) : std::string();
}

void MainFrame::setSelectionFromProfile(wxChoice* choice, const std::string& key) {
    if (choice->GetCount() == 0) return;
    wxString value = fromUtf8(Pelagor::readProfile(key));
    int selected = 0;
    if (!value.empty()) {
        for (unsigned i = 0; i < choice->GetCount(); ++i) {
            if (choice->GetString(i).IsSameAs(value, false)) {
                selected = static_cast<int>(i);
                break;
            }
        }
    }
    choice->SetSelection(selected);
}

void MainFrame::fillPortChoice() {
    selectPortChoice->Clear();
    std::map<std::string, std::string> ports;
    if (_computer_factory) {
        try {
            for (const auto& port : _computer_factory->allPorts()) ports[port.first] = port.second;
        } catch (const std::exception& e) {
            log(std::string("Unable to list the ports: ") + e.what());
        }
    }
    for (const auto& port : ports)
        selectPortChoice->Append(fromUtf8(port.second), new wxStringClientData(fromUtf8(port.first)));
    if (ports.empty()) selectPortChoice->Append(wxString(), new wxStringClientData(wxString()));
}

void MainFrame::InitUploadDivesPanel() {
    _port_prompted = false;
    showAccountInfo();
    if (_timer) {
        _timer->Stop();
        delete _timer;
    }
    _timer = new wxTimer(this, kPortTimerId);
    _timer->Start(1000, wxTIMER_CONTINUOUS);

    selectPortManualCheckBox->SetValue(Pelagor::readProfile("select_port_manual") == "1");
    portPanel->Show(selectPortManualCheckBox->GetValue());
    fitWindow();

    fillPortChoice();
    selectMakeChoice->Clear();
    if (_computer_factory)
        for (const auto& make : _computer_factory->computers) selectMakeChoice->Append(fromUtf8(make.first));
    setSelectionFromProfile(selectPortChoice, "dive_computer_port");
    setSelectionFromProfile(selectMakeChoice, "dive_computer_make");
    wxCommandEvent none;
    selectMakeChoiceOnChoice(none);
}

void MainFrame::selectMakeChoiceOnChoice(wxCommandEvent&) {
    selectModelChoice->Clear();
    std::string make = toUtf8(selectMakeChoice->GetStringSelection());
    std::map<std::string, std::string> models;
    if (_computer_factory) {
        auto found = _computer_factory->computers.find(make);
        if (found != _computer_factory->computers.end())
            for (const auto& record : found->second) models[record.model] = record.type;
    }
    for (const auto& model : models)
        selectModelChoice->Append(fromUtf8(model.first), new wxStringClientData(fromUtf8(model.second)));
    setSelectionFromProfile(selectModelChoice, "dive_computer_model");
}

void MainFrame::onTimer(wxTimerEvent&) {
    std::string remembered = getItemId(selectPortChoice, selectPortChoice->GetSelection());
    if (++_timer_ticks < 10) return;
    _timer_ticks = 0;
    fillPortChoice();
    selectPortChoice->SetSelection(0);
    for (unsigned i = 0; i < selectPortChoice->GetCount(); ++i) {
        if (getItemId(selectPortChoice, static_cast<int>(i)) == remembered) {
            selectPortChoice->SetSelection(static_cast<int>(i));
            break;
        }
    }
}

void MainFrame::uploadDivesButtonOnButtonClick(wxCommandEvent&) {
    log("Start uploading dives");
    try {
        Pelagor* engine = Pelagor::instance();
        if (engine->getLogedUser().empty() || engine->isLoginExpired()) {
            log("User is not logged in or login is expired");
            message("User is not logged in or login is expired.\nPlease, try to login.", Pelagor::AppName());
            return;
        }
        std::string type = getItemId(selectModelChoice, selectModelChoice->GetSelection());
        // Dives kept from a job whose session was refused go out without reading the computer.
        const bool kept = engine->hasKeptDives(type);

        if (!kept && !selectPortManualCheckBox->GetValue() && !_port_prompted) {
            std::string detected;
            try {
                if (_computer_factory) detected = _computer_factory->detectConnectedDevice(type);
            } catch (const std::exception&) {
                detected.clear();
            }
            bool selected = false;
            if (!detected.empty()) {
                for (unsigned i = 0; i < selectPortChoice->GetCount(); ++i) {
                    if (getItemId(selectPortChoice, static_cast<int>(i)) == detected) {
                        selectPortChoice->SetSelection(static_cast<int>(i));
                        selected = true;
                    }
                }
            }
            if (selected) {
                portPanel->Hide();
                fitWindow();
            } else {
                portPanel->Show();
                fitWindow();
                _port_prompted = true;
                const std::string text = "Unable to detect port autmaticaly.\nPlease, select it manualy and try again.";
                log(text);
                message(text);
                return;
            }
        }

        _port_prompted = false;
        if (!selectPortManualCheckBox->GetValue()) {
            portPanel->Hide();
            fitWindow();
        }
        Pelagor::writeProfile("dive_computer_port", toUtf8(selectPortChoice->GetStringSelection()));
        Pelagor::writeProfile("dive_computer_make", toUtf8(selectMakeChoice->GetStringSelection()));
        Pelagor::writeProfile("dive_computer_model", toUtf8(selectModelChoice->GetStringSelection()));
        Pelagor::writeProfile("select_port_manual", selectPortManualCheckBox->GetValue() ? "1" : "0");

        std::string port = getItemId(selectPortChoice, selectPortChoice->GetSelection());
        if (!kept) {
            try {
                ComputerFactory::checkComputer(type, port);
            } catch (const std::exception& e) {
                // A real model never falls back to emulated dives: the diver picks the port.
                portPanel->Show();
                fitWindow();
                log(e.what());
                message(std::string(e.what()) + ".", Pelagor::AppName());
                return;
            }
        }
        engine->startUploadDives(type, port, downloadAllCheckBox->GetValue());

        setCurrentDialog(_progress_dialog, true);
        if (_progress_dialog) _progress_dialog->enableMonitoring();
        Hide();
        setIsLoginEnable(false);
    } catch (const std::exception& e) {
        reportError(e.what());
    }
}
