/*
 * Runs dive uploads on its own when a computer the diver chose for automatic upload appears on a
 * cable, over USB or over Bluetooth. tick is polled with the factory. It reads the choices and the
 * plugged devices again only when their change counters move, starts at most one job, and calls
 * finish once the engine stops. Bluetooth reports arrive through bluetoothSeen and wait in
 * m_bluetoothWaiting while another job runs. start puts in a PIN prompt that only records the
 * request; finish restores the usual prompt and turns the engine's outcome into a tray status and
 * a notification. handOver gives a running job to the progress dialog.
 */
#include "ui/AutoUploadWatch.h"

#include <wx/app.h>
#include <wx/datetime.h>

#include <exception>
#include <vector>

#include "computers/ComputerFactory.h"
#include "computers/DevicePort.h"
#include "computers/UsbDiveComputers.h"
#include "core/Logger.h"
#include "engine/AutoUpload.h"
#include "engine/Pelagor.h"
#include "engine/UploadHistory.h"
#include "platform/DesktopNotifier.h"
#include "ui/MainFrame.h"
#include "ui/PelagorApp.h"
#include "ui/UploadDivesProgressDialog.h"

const char* const AutoUploadWatch::checkLabel = "Upload new dives automatically when this computer connects";
const char* const AutoUploadWatch::idleStatus = "Pelagor";

namespace {

// Local hours and minutes, for the tray status lines.
std::string timeOfDay() { return std::string(wxDateTime::Now().Format("%H:%M").utf8_str()); }

// The main window comes forward; on its login panel when the session is gone.
void showMainWindow(bool signIn) {
    if (!mainFrame) return;
    if (signIn) mainFrame->InitLoginPanel();
    // During an upload the window of that job comes forward. The main window becomes the current
    // dialog only when it is the one shown.
    wxDialog* window = PelagorApp::uploadUnderWay() ? PelagorApp::windowToBringForward() : mainFrame;
    if (window == mainFrame) setCurrentDialog(mainFrame, false);
    showFromTray(window);
    if (auto* app = dynamic_cast<PelagorApp*>(wxTheApp)) app->SureProcessToForeground();
}

void notifyOpening(const std::string& summary, const std::string& body, const std::string& label, bool signIn) {
    Logger::append("Notification: " + summary + " - " + body);
    // The notification's default action carries the label, and activating it brings the main
    // window forward, on the login panel when signIn is set.
    desktopNotifier().notify(summary, body, {{"default", label}},
                             [signIn](const std::string&) { showMainWindow(signIn); });
}

}  // namespace

// The plugged-in devices of the computers with automatic upload on: a cable known for the model
// (which computer is on it shows only once it is read), or the very USB computer.
std::vector<AutoUploadWatch::Trigger> AutoUploadWatch::presentTriggers(ComputerFactory& factory,
                                                                       const std::vector<AutoUpload::Computer>& chosen) {
    std::vector<Trigger> found;
    for (const auto& port : factory.knownPorts()) {
        // A port with an empty second part matches no model's list.
        if (port.second.empty()) continue;
        for (const AutoUpload::Computer& c : chosen) {
            bool known = false;
            // A port counts when its name is among the model's port names. The first chosen
            // computer that matches claims it, so one port gives at most one trigger.
            for (const std::string& name : factory.ports_by_type[c.type]) known = known || name == port.second;
            if (known) {
                found.push_back({port.first, c.type});
                break;
            }
        }
    }
    std::vector<std::string> usb;
    for (const AutoUpload::Computer& c : chosen)
        if (!c.device.empty() && c.device.compare(0, 3, "usb") == 0) {
            // The USB list is read only when a chosen device starts with "usb". An empty result is
            // read again for the next such computer.
            if (usb.empty()) usb = UsbDiveComputers::plugged();
            for (const std::string& plugged : usb)
                if (plugged == c.device) found.push_back({plugged, c.type});
        }
    return found;
}

AutoUploadWatch::AutoUploadWatch() : m_status(idleStatus), m_pinAsked(std::make_shared<std::atomic<bool>>(false)) {}

AutoUploadWatch::~AutoUploadWatch() = default;

void AutoUploadWatch::setStatus(const std::string& text) {
    m_status = text;
    if (auto* app = dynamic_cast<PelagorApp*>(wxTheApp)) app->showTrayStatus(text);
}

bool AutoUploadWatch::deviceSeen(const std::string& type, const std::string& device) {
    // A job the engine has already ended is finished first, so a device seen right afterwards can
    // still start one.
    if (m_running && !Pelagor::instance()->isUploadDivesRuning()) finish();
    // A seen device is ignored until deviceGone clears it. Seeing it while a job runs returns
    // false without recording it.
    if (m_running || m_seenElsewhere.count(device)) return false;
    // It is recorded even when the diver's own job covers it, so it starts nothing later while it
    // stays connected.
    m_seenElsewhere.insert(device);
    // The diver's own job covers it.
    if (PelagorApp::uploadUnderWay()) return false;
    start(type, device);
    // start may decline (no valid session, or the engine would not start), and then false tells
    // the caller that no job began.
    return m_running;
}

void AutoUploadWatch::deviceGone(const std::string& device) { m_seenElsewhere.erase(device); }

void AutoUploadWatch::bluetoothSeen(const std::string& address) {
    const auto found = m_bluetooth.find(address);
    if (found == m_bluetooth.end()) return;
    // The report is kept rather than dropped, and the set holds each address only once.
    if (m_running || PelagorApp::uploadUnderWay()) {
        m_bluetoothWaiting.insert(address);
        return;
    }
    // Each report is a new appearance: the scan does not report a device that stayed.
    deviceGone(found->second.second);
    // A report that starts no job goes back to the waiting set and is tried again from tick.
    if (!deviceSeen(found->second.first, found->second.second)) m_bluetoothWaiting.insert(address);
}

void AutoUploadWatch::followBluetooth(const std::vector<AutoUpload::Computer>& chosen) {
    // Each Bluetooth or BLE address maps to the computer's type and device string.
    std::map<std::string, std::pair<std::string, std::string>> wanted;
    for (const AutoUpload::Computer& c : chosen) {
        try {
            const DevicePort port = DevicePort::parse(c.device);
            if (port.kind() == DevicePort::Kind::Bluetooth || port.kind() == DevicePort::Kind::Ble)
                wanted[port.addressText()] = {c.type, c.device};
        } catch (const std::exception&) {
            // A cable's computer: the device watch finds it.
        }
    }
    // With the same addresses the app's watch stays as it is. Otherwise the waiting set is cut to
    // the addresses still followed, and the watch is replaced.
    if (wanted == m_bluetooth) return;
    m_bluetooth.swap(wanted);
    std::vector<std::string> addresses;
    for (const auto& entry : m_bluetooth) addresses.push_back(entry.first);
    for (auto it = m_bluetoothWaiting.begin(); it != m_bluetoothWaiting.end();)
        it = m_bluetooth.count(*it) ? std::next(it) : m_bluetoothWaiting.erase(it);
    if (auto* app = dynamic_cast<PelagorApp*>(wxTheApp))
        app->watchBluetoothComputers(addresses, [this](const std::string& address) { bluetoothSeen(address); });
}

void AutoUploadWatch::startWaitingBluetooth() {
    // One waiting address is tried per call, and only when no job runs. The set's order makes it
    // the smallest address.
    if (m_bluetoothWaiting.empty() || m_running || PelagorApp::uploadUnderWay()) return;
    const std::string next = *m_bluetoothWaiting.begin();
    m_bluetoothWaiting.erase(m_bluetoothWaiting.begin());
    bluetoothSeen(next);
}

bool AutoUploadWatch::tick(ComputerFactory& factory) {
    if (m_running && !Pelagor::instance()->isUploadDivesRuning()) finish();

    const unsigned long choices = AutoUpload::changes();
    // The choices are read until they have been read once, and afterwards whenever the change
    // counter differs from the one last seen.
    if (!m_chosenRead || choices != m_choiceChanges) {
        ++m_looks;
        std::vector<AutoUpload::Computer> chosen;
        for (const AutoUpload::Computer& c : AutoUpload::known())
            if (c.on) chosen.push_back(c);
        m_chosen.swap(chosen);
        m_chosenRead = true;
        m_choiceChanges = choices;
        // New choices make the cached present devices stale, so the scan below runs again.
        m_presentRead = false;
        followBluetooth(m_chosen);
    }
    startWaitingBluetooth();
    if (m_chosen.empty()) {
        // With nothing chosen, the handled marks are cleared, so every device counts as new once a
        // computer is chosen again.
        m_handled.clear();
        return false;
    }
    // Read before the scan: a change during it shows at the next tick.
    const unsigned long devices = factory.deviceChanges();
    // A different factory also forces a scan, since the cached triggers came from the old one.
    if (!m_presentRead || m_presentFactory != &factory || devices != m_deviceChanges) {
        ++m_looks;
        try {
            m_present = presentTriggers(factory, m_chosen);
        } catch (const std::exception&) {
            // Nothing can be said about the devices this tick; the next one looks again.
            m_presentRead = false;
            return false;
        }
        m_presentRead = true;
        m_presentFactory = &factory;
        m_deviceChanges = devices;
        // A device unplugged is read again when it comes back.
        std::set<std::string> still;
        // Only devices still present keep their mark. For example, handled {A, B} with only A
        // present leaves {A}, and B starts a job when it returns.
        for (const Trigger& t : m_present)
            if (m_handled.count(t.device)) still.insert(t.device);
        m_handled.swap(still);
    }
    // The result tells whether a chosen computer is present, even when nothing starts.
    if (m_present.empty() || m_running) return !m_present.empty();

    if (PelagorApp::uploadUnderWay()) {
        // The diver's own job (or its outcome) covers what is plugged in now.
        for (const Trigger& t : m_present) m_handled.insert(t.device);
        return true;
    }
    // At most one job starts per tick, for the first present device not yet handled. It stays
    // marked even if start declines, so it is not tried again until it is unplugged.
    for (const Trigger& t : m_present) {
        if (m_handled.count(t.device)) continue;
        m_handled.insert(t.device);
        start(t.type, t.device);
        break;
    }
    return true;
}

void AutoUploadWatch::start(const std::string& type, const std::string& port) {
    Pelagor* engine = Pelagor::instance();
    const std::string name = Pelagor::modelName(type);
    // Without a valid session nothing is read; the notification offers to sign in, and m_running
    // stays false.
    if (engine->getLogedUser().empty() || engine->isLoginExpired()) {
        Logger::append("Automatic upload: " + name + " connected on " + port + ", but nobody is signed in");
        notifyOpening("Sign in to upload your dives automatically",
                      "Your " + name + " is connected, but nobody is signed in to Nerelio.", "Sign in", true);
        return;
    }
    Logger::append("Automatic upload: reading your " + name + " on " + port);
    // No window pops up by itself: a PIN is asked for through a notification once the job ends.
    m_pinAsked->store(false);
    // The prompt holds its own reference to the flag, so the flag stays valid however long the
    // engine keeps the prompt.
    std::shared_ptr<std::atomic<bool>> asked = m_pinAsked;
    engine->setPinPrompt([asked](const std::string&) {
        asked->store(true);
        // An empty PIN is answered. finish sees the flag and asks the diver through a
        // notification.
        return std::string();
    });
    try {
        // Only a computer the diver chose sends its dives: the cable may hold another one.
        engine->startUploadDives(type, port, false,
                                 [type](const std::string& serial) { return AutoUpload::isOn(type, serial); });
    } catch (const std::exception& e) {
        // No job will reach finish, so the usual prompt goes back at once.
        restorePinPrompt();
        Logger::append("Automatic upload could not start: " + std::string(e.what()));
        notifyOpening("Your " + name + " could not be read", e.what(), "Open", false);
        return;
    }
    // finish uses the type to name the model in its messages.
    m_running = true;
    m_type = type;
    m_port = port;
    setStatus("Reading your " + name + "...");
}

void AutoUploadWatch::restorePinPrompt() { Pelagor::instance()->setPinPrompt(&MainFrame::askPin); }

bool AutoUploadWatch::handOver() {
    // Only a job still running in the engine can be handed over. Afterwards m_running is false, so
    // tick never calls finish for it.
    if (!m_running || !Pelagor::instance()->isUploadDivesRuning()) return false;
    m_running = false;
    restorePinPrompt();
    Logger::append(std::string("Upload Dives during an automatic upload: its progress comes forward"));
    setStatus(idleStatus);
    if (uploadDivesProgressDialog) {
        setCurrentDialog(uploadDivesProgressDialog, true);
        uploadDivesProgressDialog->enableMonitoring();
        if (mainFrame) mainFrame->Hide();
        setIsLoginEnable(false);
    }
    return true;
}

void AutoUploadWatch::finish() {
    m_running = false;
    restorePinPrompt();
    Pelagor* engine = Pelagor::instance();
    const std::string name = Pelagor::modelName(m_type);
    std::string errors = engine->getErrors();
    // The engine's error text may begin with a space, which is removed before it is shown.
    if (!errors.empty() && errors[0] == ' ') errors.erase(0, 1);

    // Outcomes are checked in a fixed order and only the first applies: cancelled, session
    // refused, PIN asked, errors, not chosen, no new dives, kept as pending, else sent.
    if (engine->wasUploadCancelled()) {
        Logger::append("Automatic upload of your " + name + " cancelled");
        setStatus(idleStatus);
    } else if (engine->wasSessionRefused()) {
        Logger::append(errors);
        // The tray menu offers "Login" now; the window waits for the diver's click.
        if (mainFrame) mainFrame->InitLoginPanel();
        setStatus("Sign in to Nerelio again");
        notifyOpening("Sign in to Nerelio again",
                      "Nerelio refused your session while the dives from your " + name +
                          " were sent. They are kept: sign in, then press \"Upload Dives\".",
                      "Sign in", true);
    } else if (m_pinAsked->load()) {
        Logger::append("Automatic upload: your " + name + " asks for its PIN");
        setStatus(idleStatus);
        notifyOpening("Your " + name + " asks for its PIN",
                      "Press \"Upload Dives\" and enter the PIN your computer shows.", "Upload Dives", false);
    } else if (!errors.empty()) {
        Logger::append("There was errors while uploading dives: " + engine->getErrors());
        // Whether the dives were read chooses between a sending failure and a reading failure in
        // the title.
        const bool read = engine->isDivesXmlReady();
        setStatus(idleStatus);
        notifyOpening(read ? "The dives from your " + name + " could not be sent"
                           : "Your " + name + " could not be read",
                      errors, "Open", false);
    } else if (!engine->notChosen().empty()) {
        // A computer that was not chosen ends silently, with only the idle status.
        setStatus(idleStatus);
    } else if (!engine->noNewDives().empty()) {
        // Nothing to send and nothing to say: the log and the tooltip show it was looked at.
        Logger::append("Automatic upload: " + engine->noNewDives());
        setStatus("Checked your " + name + " today " + timeOfDay() + ": no new dives");
    } else if (engine->ischeckDisconnect()) {
        // Listed under "Pending uploads" as it was kept.
        setStatus("Dives kept as a pending upload today " + timeOfDay());
        const std::string what = UploadHistory::describe(engine->uploadContent());
        Logger::append("Automatic upload kept as a pending upload: " + what);
        notifyOpening("Dives from your " + name + " kept as a pending upload",
                      "Nerelio could not be reached. They are listed under \"Pending uploads\" in the tray menu.",
                      "Open", false);
    } else {
        finishSent(name);

    }
}

void AutoUploadWatch::finishSent(const std::string& name) {
    Pelagor* engine = Pelagor::instance();
    const std::string url = engine->completionURL();
    const UploadHistory::Content content = engine->uploadContent();
    // A failure to list the upload is logged and does not stop the notification.
    try {
        // Without a completion address the upload is listed as pending instead of finished.
        if (!url.empty())
            UploadHistory::recordFinished(url, UploadHistory::now(), content);
        else
            UploadHistory::recordPendingFor(url, UploadHistory::now(), -1, content);
    } catch (const std::exception& e) {
        Logger::append(std::string("The automatic upload could not be listed in the tray menu: ") + e.what());
    }
    const int dives = content.dives;
    // A negative count means the number is unknown. For example, -1 gives "New dives", 1 gives "1
    // new dive" and 3 gives "3 new dives"; the verb in the summary follows the same count.
    const std::string count =
        dives < 0 ? "New dives" : std::to_string(dives) + (dives == 1 ? " new dive" : " new dives");
    Logger::append("Sent to Nerelio: " + UploadHistory::describe(content));
    setStatus("Last upload: today " + timeOfDay() +
              (dives < 0 ? "" : ", " + std::to_string(dives) + (dives == 1 ? " dive" : " dives")));
    const std::string summary = count + " from your " + name + (dives == 1 ? " was" : " were") + " sent to Nerelio";
    Logger::append("Notification: " + summary);
    desktopNotifier().notify(summary, "Finalize them on Nerelio to add them to your logbook.",
                             {{"default", "Finalize on Nerelio"}, {"finalize", "Finalize on Nerelio"}},
                             [url](const std::string&) {
                                 // openWebAddress may refuse the address, and a refusal is only
                                 // logged.
                                 if (!openWebAddress(url))
                                     Logger::append(std::string("Refused to open a completion address that is "
                                                                "not a web address"));
                             });
}
