/*
 * Drives the main window after its layout is built. The login panel shows until a sign-in by
 * e-mail, Facebook or a restored session succeeds; the upload panel then shows, where make, model
 * and port are chosen and an upload is started through the engine singleton. Choosing a make fills
 * the models, and choosing a model refills the port list. For models reached through devices
 * rather than a serial cable, it also starts a search on a worker thread, whose result returns on
 * the UI thread through CallAfter, tagged with a generation number so that stale results are
 * dropped. A one-second timer lists the ports again after device changes and retries searches, and
 * every layout change goes through fitWindow.
 */
#include "ui/MainFrame.h"

#include <wx/display.h>
#include <wx/file.h>
#include <wx/filename.h>
#include <wx/image.h>
#include <wx/log.h>
#include <wx/msgdlg.h>
#include <wx/textdlg.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <future>
#include <map>

#include "api/ServiceRefusal.h"
#include "computers/ComputerFactory.h"
#include "computers/DevicePort.h"
#include "computers/PortAdvice.h"
#include "core/Logger.h"
#include "engine/Pelagor.h"
#include "engine/AutoUpload.h"
#include "ui/AgentLook.h"
#include "ui/AutoUploadWatch.h"
#include "ui/PelagorApp.h"
#include "ui/UploadDivesProgressDialog.h"

namespace {

// This id ties the timer created in InitUploadDivesPanel to the onTimer binding in the
// constructor.
const int kPortTimerId = 200;

wxString fromUtf8(const std::string& text) { return wxString::FromUTF8(text.data(), text.size()); }
std::string toUtf8(const wxString& text) {
    wxScopedCharBuffer buffer = text.utf8_str();
    return std::string(buffer.data(), buffer.length());
}
void log(const std::string& line) { Logger::append(line); }

// Bits of the transport mask the factory reports for a model. kSerial marks a serial cable; either
// of the other two switches the search message to the Bluetooth wording.
constexpr unsigned int kSerial = 1, kBluetooth = 16, kBle = 32;
// Marks a present port known as the chosen model's cable.
const char* const kRecognised = " (recognised)";
// Logged when no port is found for the model, before the diver is told what to do.
const char* const kPromptText = "Unable to detect port autmaticaly.\nPlease, select it manualy and try again.";
// The longest a device search may run, in milliseconds, passed to findDevices.
constexpr int kScanMs = 5000;

// Reached only by a device of its own (USB, IrDA, Bluetooth), never a serial cable.
bool needsDevice(unsigned int transports) { return transports != 0 && !(transports & kSerial); }
// Any bit besides kSerial means devices can be searched for. A mask of 17 (serial and Bluetooth)
// gives hasDevices true but needsDevice false; a mask of 32 makes both true.
bool hasDevices(unsigned int transports) { return (transports & ~kSerial) != 0; }

// True only for a non-empty port that parses to a kind other than Serial; a port that fails to
// parse counts as no device.
bool isDevicePort(const std::string& port) {
    try {
        return !port.empty() && DevicePort::parse(port).kind() != DevicePort::Kind::Serial;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

MainFrame::MainFrame()
    : MainDialogBase(nullptr, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize,
                     wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER | wxMINIMIZE_BOX) {
    Bind(wxEVT_TIMER, &MainFrame::onTimer, this, kPortTimerId);
    selectModelChoice->Bind(wxEVT_CHOICE, &MainFrame::onModelChoice, this);
    searchAgainButton->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { startDeviceSearch(); });
    // The engine calls askPin when a device asks for a PIN. askPin is static, so it reaches the UI
    // through the application rather than through this window.
    Pelagor::instance()->setPinPrompt(&MainFrame::askPin);
    // Under "Download all dives", in the same column.
    autoUploadCheckBox = new wxCheckBox(uploadDivesPanel, wxID_ANY, AutoUploadWatch::checkLabel);
    // The automatic-upload box goes just after "Download all dives" in that box's sizer; without a
    // containing sizer it is created but never placed.
    if (wxSizer* column = downloadAllCheckBox->GetContainingSizer()) {
        size_t at = 0;
        while (at < column->GetItemCount() && column->GetItem(at)->GetWindow() != downloadAllCheckBox) ++at;
        column->Insert(at + 1, autoUploadCheckBox, 0, wxALL, 5);
    }
    autoUploadCheckBox->Hide();
    // A switch stores the setting for the selected model. refreshAutoUploadCheck then shows what
    // is actually stored, so a failed switch puts the box back as it was.
    autoUploadCheckBox->Bind(wxEVT_CHECKBOX, [this](wxCommandEvent&) {
        const std::string type = currentType();
        try {
            AutoUpload::setType(type, autoUploadCheckBox->GetValue());
        } catch (const std::exception& e) {
            reportError(std::string("Automatic upload could not be switched: ") + e.what());
        }
        refreshAutoUploadCheck();
    });
    // _computer_factory stays null when this throws, and every later use of it checks for that.
    try {
        _computer_factory = new ComputerFactory();
    } catch (const std::exception& e) {
        // Without a catalogue the user can still sign in; the upload panel then offers no models.
        log(std::string("Unable to load the dive computer catalogue: ") + e.what());
    }
    // Runs last, after the factory exists, because a restored login goes straight to the upload
    // panel, which reads the catalogue.
    InitLoginPanel();
}

MainFrame::~MainFrame() {
    // Cancels and joins every search thread before the factory those threads use is deleted.
    stopDeviceSearches();
    if (_timer) _timer->Stop();
    delete _timer;
    delete _computer_factory;
}

void MainFrame::message(const std::string& text, const std::string& caption) {
    wxMessageDialog box(this, fromUtf8(text), fromUtf8(caption), wxOK | wxCENTRE);
    box.ShowModal();
}

void MainFrame::fitPanels(int width) {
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
    // As wide as the wider panel, and never narrower than it was: signing in or a new message
    // never widens the window, which a compositor that places a window once (Wayland) would push
    // past the screen's right edge. Only its height follows what the panel shows.
    const int panelMargins = 2 * 20;
    // For example, with best widths of 400 for the login panel and 520 for the upload panel and a
    // current width of 500, panels = max(440, 560, 500) = 560, so the client area widens to 560.
    const int panels = std::max({loginPanel->GetBestSize().x + panelMargins,
                                 uploadDivesPanel->GetBestSize().x + panelMargins, width});
    if (GetClientSize().x < panels) SetClientSize(panels, GetClientSize().y);
    // The size just reached becomes the floor, so the user can only enlarge the window.
    SetMinSize(GetSize());
}

void MainFrame::fitWindow() {
    // Passed to fitPanels, so the window never becomes narrower than it is now.
    const int width = GetClientSize().x;
    int display = wxDisplay::GetFromWindow(this);
    // A window that lies on no display is measured against the first display.
    wxRect screen = wxDisplay(display == wxNOT_FOUND ? 0u : static_cast<unsigned>(display)).GetClientArea();
    // The search's message gets the room it needs, or on a screen too short for it what is left
    // (at least two lines), and scrolls.
    messageArea->GetSizer()->Layout();
    const wxSize message = messageArea->GetSizer()->GetMinSize();
    messageArea->SetMinSize(message);
    fitPanels(width);
    const int excess = GetSize().y - screen.height;
    if (excess > 0 && portPanel->IsShown()) {
        const int lines = 2 * deviceSearchText->GetCharHeight();
        // For example, if the message needs 300 pixels and the window is 100 taller than the
        // screen, the area gets max(min(two lines, 300), 200) = 200. If the window is 400 too
        // tall, the area gets the two-line floor.
        messageArea->SetMinSize(wxSize(message.x, std::max(std::min(lines, message.y), message.y - excess)));
        fitPanels(width);
    }
    // FitInside sets the scrollable extent to the new text, and Scroll(0, 0) shows the text from
    // its start.
    messageArea->FitInside();
    messageArea->Scroll(0, 0);
    // A panel wider than the last one must not push the window off the screen.
    wxSize fits = GetSize();
    // DecTo clips each side to the screen's work area. The minimum size is lowered first, because
    // SetSize cannot go below it.
    fits.DecTo(screen.GetSize());
    if (fits != GetSize()) {
        SetMinSize(fits);
        SetSize(fits);
    }
    // Recentred only when some part of the window falls outside the work area.
    if (!screen.Contains(GetScreenRect())) Centre(wxBOTH);
}

// Shows the login panel first, so a restore that fails or finds no session leaves the user on it
// with the remembered e-mail filled in.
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
        // Stored only after a successful login, so a mistyped address never replaces the
        // remembered one.
        Pelagor::writeProfile("login_email", toUtf8(emailTextCtrl->GetValue()));
    } catch (const ServiceRefusal& e) {
        // The service's own answer ("Invalid email or password"), not an unexpected error.
        message(e.what(), Pelagor::AppName());
    } catch (const std::exception& e) {
        // A non-empty user name means the login itself succeeded, so the user goes on to the
        // upload panel after seeing the message.
        if (!Pelagor::instance()->getLogedUser().empty()) {
            // Signed in for this run, but the session could not be kept.
            message(e.what(), Pelagor::AppName());
            loadUploadDivesPanel();
            return;
        }
        reportError(e.what());
    }
}

void MainFrame::FBconnectButtonOnButtonClick(wxCommandEvent&) {
    log("Click on facebook login button");
    // A second press while the sign-in window is open is only logged, so only one flow runs at a
    // time.
    if (_web_sign_in.running()) return log("The Facebook sign-in window is already open");
    _web_sign_in.start([this](const WebSignIn::Outcome& outcome) { facebookSignInEnded(outcome); });
}

// Called when the sign-in flow ends. A non-empty failure ends it at once. Otherwise both the token
// and the id the engine derives from it must be non-empty before login_fb is tried.
void MainFrame::facebookSignInEnded(const WebSignIn::Outcome& outcome) {
    if (!outcome.failure.empty()) {
        log(outcome.failure);
        log("Login have not been completed");
        message(outcome.failure + "\nSign in with your e-mail address and password instead.", Pelagor::AppName());
        return;
    }
    const std::string& token = outcome.token;
    try {
        // An empty token skips the lookup, so get_id_from_token is never called with nothing to
        // resolve.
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
    // An empty picture means the account has none and is not reported; only a picture that cannot
    // be shown is reported.
    if (!picture.empty() && !showUserPicture(picture)) {
        log("Unable to display user picture");
        reportError("unable to display user picture");
    }
    fitWindow();
}

// Writes the bytes to a temporary file, loads the image from there and removes the file, then
// scales the image to fit the bitmap box with its proportions kept. Every failure returns false,
// and the caller reports it.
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
    // The smaller ratio wins: a 400 by 200 image in a 100 by 100 box gives s = min(0.25, 0.5) =
    // 0.25, so the image becomes 100 by 50.
    double s = std::min(static_cast<double>(box.GetWidth()) / image.GetWidth(),
                        static_cast<double>(box.GetHeight()) / image.GetHeight());
    int width = static_cast<int>(image.GetWidth() * s);
    int height = static_cast<int>(image.GetHeight() * s);
    // A very thin image can scale to zero pixels on one side, and such an image is refused.
    if (width < 1 || height < 1) return false;
    image.Rescale(width, height, wxIMAGE_QUALITY_NORMAL);
    userPictureBitmap->SetBitmap(wxBitmap(image, wxBITMAP_SCREEN_DEPTH, 1.0));
    return true;
}

// Returns an empty id for an index out of range, such as wxNOT_FOUND (-1), or for an item without
// string client data.
std::string MainFrame::getItemId(wxChoice* choice, int index) {
    if (index < 0 || static_cast<unsigned>(index) >= choice->GetCount()) return std::string();
    auto* data = dynamic_cast<wxStringClientData*>(choice->GetClientObject(index));
    return data ? toUtf8(data->GetData()) : std::string();
}

// Selects the item whose text matches the stored value, ignoring case. When no value is stored or
// no item matches, the first item is selected.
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

// Rebuilds the port list for the selected model. Serial ports come first, listed only for models a
// serial cable can reach. Devices from the latest search for this model follow, with the device
// used last put in front.
void MainFrame::fillPortChoice() {
    selectPortChoice->Clear();
    const std::string type = currentType();
    const unsigned int transports = currentTransports();
    selectPortLabel->SetLabel(needsDevice(transports) ? "Select device:" : "Select port:");
    std::map<std::string, std::string> ports;
    // What the list shows from here on; the timer lists again only after a change.
    if (_computer_factory) _ports_seen = _computer_factory->deviceChanges();
    if (_computer_factory && !needsDevice(transports)) {
        try {
            // Keyed by port id, so the entries come out sorted by id and a port reported twice
            // appears once.
            for (const auto& port : _computer_factory->allPorts()) ports[port.first] = port.second;
        } catch (const std::exception& e) {
            log(std::string("Unable to list the ports: ") + e.what());
        }
    }
    for (const auto& port : ports) {
        std::string label = port.second;
        // _computer_factory cannot be null here, because ports stays empty without it.
        if (!type.empty() && _computer_factory->isKnownPortOf(type, port.second)) label += kRecognised;
        selectPortChoice->Append(fromUtf8(label), new wxStringClientData(fromUtf8(port.first)));
    }
    if (hasDevices(transports)) {
        std::vector<FoundDevice> devices;
        // Results found for another model are not offered.
        if (_found_type == type) devices = _found;
        // The device used last stays offered while a search runs or misses it.
        const std::string last = Pelagor::readProfile("dive_computer_device");
        if (!last.empty() && Pelagor::readProfile("dive_computer_device_type") == type &&
            std::none_of(devices.begin(), devices.end(), [&](const FoundDevice& d) { return d.port == last; }))
            devices.insert(devices.begin(), {last, Pelagor::readProfile("dive_computer_device_label")});
        for (const FoundDevice& device : devices)
            selectPortChoice->Append(fromUtf8(device.label.empty() ? device.port : device.label),
                                     new wxStringClientData(fromUtf8(device.port)));
    }
    // A placeholder with an empty id keeps the list from being empty; resolvePort reads that empty
    // id as no device chosen.
    if (selectPortChoice->GetCount() == 0) selectPortChoice->Append(wxString(), new wxStringClientData(wxString()));
}

// Selects the first entry whose id equals id, and reports whether one was found; an empty id never
// matches.
bool MainFrame::selectPortById(const std::string& id) {
    if (id.empty()) return false;
    for (unsigned i = 0; i < selectPortChoice->GetCount(); ++i) {
        if (getItemId(selectPortChoice, static_cast<int>(i)) == id) {
            selectPortChoice->SetSelection(static_cast<int>(i));
            return true;
        }
    }
    return false;
}

// The label without the recognised mark, as stored in the profile: "COM3 (recognised)" gives
// "COM3". A label that is only the mark is returned unchanged.
std::string MainFrame::portName(int index) {
    if (index < 0 || static_cast<unsigned>(index) >= selectPortChoice->GetCount()) return std::string();
    std::string label = toUtf8(selectPortChoice->GetString(static_cast<unsigned>(index)));
    const std::string mark = kRecognised;
    if (label.size() > mark.size() && label.compare(label.size() - mark.size(), mark.size(), mark) == 0)
        label.resize(label.size() - mark.size());
    return label;
}

// Matches the stored port against labels rather than ids, ignoring case, and falls back to the
// first entry.
void MainFrame::selectPortFromProfile() {
    if (selectPortChoice->GetCount() == 0) return;
    const wxString value = fromUtf8(Pelagor::readProfile("dive_computer_port"));
    int selected = 0;
    for (unsigned i = 0; !value.empty() && i < selectPortChoice->GetCount(); ++i) {
        if (fromUtf8(portName(static_cast<int>(i))).IsSameAs(value, false)) {
            selected = static_cast<int>(i);
            break;
        }
    }
    selectPortChoice->SetSelection(selected);
}

std::string MainFrame::currentType() { return getItemId(selectModelChoice, selectModelChoice->GetSelection()); }

unsigned int MainFrame::currentTransports() {
    const std::string type = currentType();
    // Zero when there is no catalogue or no model, which makes needsDevice and hasDevices both
    // false.
    return _computer_factory && !type.empty() ? _computer_factory->transportsOf(type) : 0;
}

void MainFrame::onModelChoice(wxCommandEvent&) {
    const std::string type = currentType();
    const unsigned int transports = currentTransports();
    // Results found for another model are dropped, so that model's devices are never offered for
    // this one.
    if (_found_type != type) {
        _found.clear();
        _found_type = type;
    }
    const std::string remembered = getItemId(selectPortChoice, selectPortChoice->GetSelection());
    fillPortChoice();
    // Keeps the port the user had chosen; failing that, the device used last; failing that, the
    // port named in the profile.
    if (!selectPortById(remembered) && !selectPortById(Pelagor::readProfile("dive_computer_device")))
        selectPortFromProfile();
    instructionsText->SetLabel(fromUtf8(PortAdvice::instructions(transports)));
    _search_error.clear();
    if (hasDevices(transports)) {
        // The diver picks among the devices found: show them.
        if (needsDevice(transports)) portPanel->Show();
        searchAgainButton->Show();
        startDeviceSearch();
    } else {
        // The model has no devices, so any running search is cancelled; the port panel shows only
        // in manual mode or after a prompt from detectCable.
        if (_search_cancel) *_search_cancel = true;
        _searching = false;
        deviceSearchText->SetLabel(wxEmptyString);
        searchAgainButton->Hide();
        portPanel->Show(selectPortManualCheckBox->GetValue() || _port_prompted);
    }
    refreshAutoUploadCheck();
    fitWindow();
}

// Shows the box only for a model with automatic-upload entries, and ticks it when any of those
// entries is on. The window is refitted only when the visibility changes.
void MainFrame::refreshAutoUploadCheck() {
    if (!autoUploadCheckBox) return;
    const std::string type = currentType();
    bool known = false, on = false;
    for (const AutoUpload::Computer& c : AutoUpload::known())
        if (!type.empty() && c.type == type) {
            known = true;
            on = on || c.on;
        }
    autoUploadCheckBox->SetValue(on);
    if (autoUploadCheckBox->IsShown() != known) {
        autoUploadCheckBox->Show(known);
        fitWindow();
    }
}

void MainFrame::startDeviceSearch() {
    const std::string type = currentType();
    const unsigned int transports = currentTransports();
    if (!_computer_factory || !hasDevices(transports)) return;
    // A search already running for this model is left alone, so "Search again" then does nothing.
    if (_searching && _found_type == type) return;
    if (_search_cancel) *_search_cancel = true;  // a search for another model is stale
    _found_type = type;
    _searching = true;
    searchAgainButton->Disable();
    // Each search gets a new generation number and a cancel flag of its own. The worker holds
    // copies of both, so a later search can replace the members without affecting it.
    const unsigned int generation = ++_search_generation;
    _search_cancel = std::make_shared<std::atomic<bool>>(false);
    deviceSearchText->SetLabel(transports & (kBluetooth | kBle) ? "Searching for Bluetooth dive computers..."
                                                 : "Searching for the dive computer...");
    fitWindow();
    ComputerFactory* factory = _computer_factory;
    std::shared_ptr<std::atomic<bool>> cancel = _search_cancel;
    // Stored under its generation, so that onDevicesFound or stopDeviceSearches can join the
    // thread.
    _searches[generation] = std::thread([this, factory, cancel, generation, type] {
        std::vector<FoundDevice> found;
        std::string error;
        try {
            found = factory->findDevices(type, kScanMs, [cancel] { return cancel->load(); });
        } catch (const std::exception& e) {
            error = e.what();
        }
        // The results are copied into the posted call, so the UI is touched only on the UI thread.
        CallAfter([this, generation, type, found, error] { onDevicesFound(generation, type, found, error); });
    });
}

void MainFrame::onDevicesFound(unsigned int generation, const std::string& type,
                               const std::vector<FoundDevice>& found, const std::string& error) {
    auto finished = _searches.find(generation);
    if (finished != _searches.end()) {
        if (finished->second.joinable()) finished->second.join();  // it has posted: it is ending
        _searches.erase(finished);
    }
    // Only the newest search for the model still selected updates the list; an older one is joined
    // and its results are ignored.
    if (generation != _search_generation || type != currentType()) return;
    _searching = false;
    searchAgainButton->Enable();
    _found = found;
    _found_type = type;
    const std::string remembered = getItemId(selectPortChoice, selectPortChoice->GetSelection());
    fillPortChoice();
    // The user's selection wins, then the device used last, then the first device found.
    if (!selectPortById(remembered) && !selectPortById(Pelagor::readProfile("dive_computer_device")) &&
        !found.empty())
        selectPortById(found.front().port);
    const std::string model = Pelagor::modelName(type);
    _search_error = error;
    std::string text;
    // For example, three devices found with otherModel set on the first give "No device says it is
    // a <model>; found 3 of its family: choose yours."
    if (!error.empty()) text = error;
    else if (found.empty()) text = PortAdvice::noDeviceFound(model, currentTransports());
    else if (found.front().otherModel)
        // The model's own come first: none of them, only others of its family.
        text = "No device says it is a " + model + "; found " +
               (found.size() == 1 ? found.front().label + "."
                                  : std::to_string(found.size()) + " of its family: choose yours.");
    else if (found.size() == 1) text = "Found " + found.front().label + ".";
    else text = "Found " + std::to_string(found.size()) + " dive computers: choose yours.";
    log("Device search for " + type + ": " + text);
    deviceSearchText->SetLabel(fromUtf8(text));
    fitWindow();
}

void MainFrame::stopDeviceSearches() {
    if (_search_cancel) *_search_cancel = true;
    for (auto& search : _searches)
        if (search.second.joinable()) search.second.join();
    _searches.clear();
    _searching = false;
}

// Must run off the UI thread: the dialog is posted to the application's event loop, which this
// wait would otherwise block. The answer comes back through a shared promise.
std::string MainFrame::askPin(const std::string& device) {
    auto answer = std::make_shared<std::promise<std::string>>();
    std::future<std::string> pin = answer->get_future();
    wxTheApp->CallAfter([answer, device] {
        wxTextEntryDialog dialog(boxParent(), fromUtf8("Enter the PIN shown on " + device + ":"), "Bluetooth PIN");
        AgentLook::dress(&dialog);
        answer->set_value(dialog.ShowModal() == wxID_OK ? toUtf8(dialog.GetValue().Trim().Trim(false)) : std::string());
    });
    // Polls every 200 ms, so a cancelled upload returns an empty PIN instead of waiting for a
    // dialog nobody will answer.
    while (pin.wait_for(std::chrono::milliseconds(200)) != std::future_status::ready) {
        // Nobody may be left to answer: the upload was cancelled or the agent is closing.
        if (Pelagor::instance()->uploadCancelRequested()) return std::string();
    }
    return pin.get();
}

// Called each time the upload panel appears. It clears any pending port prompt, shows the account,
// replaces the timer so only one runs, fills the makes, and restores make, model and port from the
// profile.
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
    const bool libraryMissing = _computer_factory && !_computer_factory->library_problem.empty();
    // The hint is set only while the label is empty, so a second visit does not set and wrap it
    // again.
    if (libraryMissing && libraryNoteText->GetLabel().empty()) {
        // As written: its "&&" are no mnemonics.
        libraryNoteText->SetLabelText(ComputerFactory::libraryHint);
        libraryNoteText->Wrap(FromDIP(420));
    }
    if (libraryNoteText->IsShown() != libraryMissing) {
        libraryNoteText->Show(libraryMissing);
        fitWindow();
    }
    selectPortFromProfile();
    setSelectionFromProfile(selectMakeChoice, "dive_computer_make");
    // Called directly, so the models, ports and device search follow the restored make just as a
    // user's choice would.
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
    wxCommandEvent none;
    onModelChoice(none);
}

void MainFrame::onTimer(wxTimerEvent&) {
    // The timer fires every second, so the checks below run on every tenth tick.
    if (++_timer_ticks < 10) return;
    _timer_ticks = 0;
    // The ports are listed again only when a device came or went.
    const unsigned long changes = _computer_factory ? _computer_factory->deviceChanges() : 0;
    if (changes != _ports_seen) {
        std::string remembered = getItemId(selectPortChoice, selectPortChoice->GetSelection());
        fillPortChoice();
        // The first entry is selected first, so the list keeps a selection when the remembered
        // port has gone.
        selectPortChoice->SetSelection(0);
        selectPortById(remembered);
    }
    // Look again for a device that was not found, while the diver can see the answer; a model
    // with a cable is searched once, when chosen.
    if (needsDevice(currentTransports()) && !_searching && _found.empty() && IsShown() &&
        uploadDivesPanel->IsShown() && !Pelagor::instance()->isUploadDivesRuning())
        startDeviceSearch();
}

// Returns true when an upload already under way was brought forward instead of starting a new one.
bool MainFrame::bringRunningUploadForward() {
    // An automatic upload is not cancelled for the diver's: it becomes theirs, progress and all.
    if (autoUploadWatch().handOver()) return true;
    if (!_progress_dialog || !PelagorApp::uploadUnderWay()) return false;
    // A second start would cancel the running job, or drop an outcome the diver has not seen.
    log("An upload is under way: its progress comes forward");
    Hide();
    setCurrentDialog(_progress_dialog, true);
    return true;
}

// Decides whether the upload may go ahead with the selected port. A device model with no device
// chosen shows the port panel, searches and explains; the listed cases skip detection; any other
// case goes to detectCable.
bool MainFrame::resolvePort(const std::string& type, unsigned int transports, bool portless) {
    const std::string chosen = getItemId(selectPortChoice, selectPortChoice->GetSelection());
    if (needsDevice(transports) && chosen.empty()) {
        portPanel->Show();
        fitWindow();
        if (!_searching) startDeviceSearch();
        const std::string text = PortAdvice::noDeviceChosen(Pelagor::modelName(type), transports, _search_error);
        log(text);
        message(text, Pelagor::AppName());
        return false;
    }
    if (portless || needsDevice(transports) || selectPortManualCheckBox->GetValue() || _port_prompted ||
        isDevicePort(chosen))
        return true;
    return detectCable(type);
}

// Asks the factory which port the model's cable is on and selects it. If no listed port matches,
// it shows the port panel and explains what to do.
bool MainFrame::detectCable(const std::string& type) {
    std::string detected;
    try {
        if (_computer_factory) detected = _computer_factory->detectConnectedDevice(type);
    } catch (const std::exception&) {
        detected.clear();
    }
    if (selectPortById(detected)) {
        portPanel->Hide();
        fitWindow();
        return true;
    }
    log(kPromptText);
    const std::vector<PortAdvice::Port> present = PortAdvice::presentPorts();
    // The next press takes the port the diver chose; with none present, it looks again.
    _port_prompted = !present.empty();
    portPanel->Show();
    fitWindow();
    const std::string text = PortAdvice::noCable(Pelagor::modelName(type), present);
    log(text);
    message(text, Pelagor::AppName());
    return false;
}

void MainFrame::rememberChoice() {
    // Stored as the plain label, so the recognised mark never reaches the profile.
    Pelagor::writeProfile("dive_computer_port", portName(selectPortChoice->GetSelection()));
    Pelagor::writeProfile("dive_computer_make", toUtf8(selectMakeChoice->GetStringSelection()));
    Pelagor::writeProfile("dive_computer_model", toUtf8(selectModelChoice->GetStringSelection()));
    Pelagor::writeProfile("select_port_manual", selectPortManualCheckBox->GetValue() ? "1" : "0");
}

// Lets the factory check the model against the port; a refusal shows the port panel and tells the
// user why, and returns false.
bool MainFrame::portAccepted(const std::string& type, const std::string& port, unsigned int transports) {
    try {
        ComputerFactory::checkComputer(type, port);
        return true;
    } catch (const std::exception& e) {
        // A real model never falls back to emulated dives: the diver picks the port.
        portPanel->Show();
        fitWindow();
        log(e.what());
        const std::vector<PortAdvice::Port> present = PortAdvice::presentPorts();
        // No port to choose from: say what to do rather than ask for one.
        const std::string text = port.empty() && !needsDevice(transports)
                                     ? PortAdvice::noCable(Pelagor::modelName(type), present)
                                     : std::string(e.what()) + ".";
        message(text, Pelagor::AppName());
        return false;
    }
}

// Saved only for device ports; a failure to save is logged and does not stop the upload.
void MainFrame::rememberDevice(const std::string& type, const std::string& port) {
    // Offered first next time, before any search has found it again.
    try {
        Pelagor::storeProfile({{"dive_computer_device", port},
                               {"dive_computer_device_label", toUtf8(selectPortChoice->GetStringSelection())},
                               {"dive_computer_device_type", type}});
    } catch (const std::exception& e) {
        log(std::string("Cannot remember the dive computer used: ") + e.what());
    }
}

// Steps run in this order: bring forward a running upload, check the login, resolve the port
// unless kept dives exist, remember the choices, check the port, start, then hand over to the
// progress dialog and hide this window.
void MainFrame::uploadDivesButtonOnButtonClick(wxCommandEvent&) {
    log("Start uploading dives");
    try {
        if (bringRunningUploadForward()) return;
        Pelagor* engine = Pelagor::instance();
        if (engine->getLogedUser().empty() || engine->isLoginExpired()) {
            log("User is not logged in or login is expired");
            message("User is not logged in or login is expired.\nPlease, try to login.", Pelagor::AppName());
            return;
        }
        std::string type = getItemId(selectModelChoice, selectModelChoice->GetSelection());
        // Dives kept from a job whose session was refused go out without reading the computer.
        const bool kept = engine->hasKeptDives(type);
        const unsigned int transports = currentTransports();
        // The emulators read no port: nothing to detect or ask.
        const bool portless = _computer_factory && _computer_factory->needsNoPort(type);
        // Kept dives need no computer, so port resolution and the port check are both skipped for
        // them.
        if (!kept && !resolvePort(type, transports, portless)) return;

        // The prompt is used up: the next press detects the cable again unless manual mode is on.
        _port_prompted = false;
        if (!selectPortManualCheckBox->GetValue() && !needsDevice(transports)) {
            portPanel->Hide();
            fitWindow();
        }
        rememberChoice();

        // Models that need no port start with an empty one.
        std::string port = portless ? std::string() : getItemId(selectPortChoice, selectPortChoice->GetSelection());
        if (!kept && !portAccepted(type, port, transports)) return;
        engine->startUploadDives(type, port, downloadAllCheckBox->GetValue());
        // "Download all dives" is for this upload; the next one reads only new dives again.
        downloadAllCheckBox->SetValue(false);
        // Only device ports are remembered; serial ports are already kept through rememberChoice.
        if (isDevicePort(port)) rememberDevice(type, port);
        // A scan of our own would compete with the download's connection.
        if (_search_cancel) *_search_cancel = true;
        _searching = false;

        setCurrentDialog(_progress_dialog, true);
        if (_progress_dialog) _progress_dialog->enableMonitoring();
        Hide();
        setIsLoginEnable(false);
    } catch (const std::exception& e) {
        reportError(e.what());
    }
}
