#include "engine/Pelagor.h"

#include <algorithm>
#include <cctype>
#include <exception>
#include <functional>

#include "api/ServerAPI.h"
#include "api/SessionRefused.h"
#include "computers/Computer.h"
#include "computers/ComputerFactory.h"
#include "core/Logger.h"
#include "engine/AutoUpload.h"
#include "engine/KnownDives.h"
#include "engine/OfflineRecords.h"
#include "engine/UploadHistory.h"
#include "engine/ProfileStore.h"
#include "engine/SecureProfile.h"
#include "engine/SettingsProfile.h"
#include "engine/UserStores.h"
#include "platform/Platform.h"

// The engine's static objects, constructed in this order and destroyed in reverse: libcurl's
// process-wide state outlives the client, and the client outlives the facade that uses it.
ServerAPI::CurlInitializer ServerAPI::curl_initializer;
namespace {
ServerAPI api;
SettingsProfile conf(Pelagor::configFile());
SecureProfile secure;

// A pending upload's kept form, sent by the client; a field the form lacks goes out empty.
int sendPending(const std::map<std::string, std::string>& form) {
    auto field = [&form](const char* name) {
        auto it = form.find(name);
        return it == form.end() ? std::string() : it->second;
    };
    return api.PendingUploadToServer(field("user_id"), field("auth_token"), field("apikey"), field("xmlFormSend"),
                                     field("logFormSend"), field("verFormSend"), field("computer_model"),
                                     field("idempotency_key"));
}

// The record keepers work on these; the profile functions below forward to the same objects.
const UserStores stores{conf, secure, Pelagor::homeFolder(), "." + Pelagor::AppName(), sendPending};
ProfileStore store(stores);
}  // namespace
const UserStores& UserStores::user() { return stores; }
Pelagor Pelagor::_instance;

Pelagor::Pelagor() {
    conf.load();
    api.setStore(&store);
}

ClientStore& Pelagor::clientStore() { return store; }

Pelagor::~Pelagor() {
    // The worker uses the client and this object: it must end before either goes.
    cancelUploadDives();
    waitUploadDives();
    delete m_computer;
    m_computer = nullptr;
}

Pelagor* Pelagor::instance() { return &_instance; }

std::string Pelagor::AppName() { return "NerelioAgent"; }

std::string Pelagor::homeFolder() { return Platform::homeFolder() + "/"; }

std::string Pelagor::folderOf(const std::string& path) {
    if (path.empty()) return path;
    size_t pos = path.size() - 1;
    while (path[pos] != '/' && pos != 0) --pos;
    return path.substr(0, pos + 1);
}

std::string Pelagor::exeFolder() { return folderOf(Platform::executablePath()); }

std::string Pelagor::configFile() { return homeFolder() + "." + AppName() + ".cfg"; }

std::string Pelagor::readProfile(const std::string& key) { return conf.read(key); }

bool Pelagor::writeProfile(const std::string& key, const std::string& value) { return conf.write(key, value); }

void Pelagor::storeProfile(const std::map<std::string, std::string>& values) { conf.store(values); }

SettingsProfile& Pelagor::profile() { return conf; }

std::string Pelagor::readSecureProfile(const std::string& key) { return secure.read(key); }

bool Pelagor::writeSecureProfile(const std::string& key, const std::string& value) { return secure.write(key, value); }

void Pelagor::storeSecureProfile(const std::string& key, const std::string& value) { secure.store(key, value); }

Computer::DeviceSecrets Pelagor::deviceSecrets(PinPrompt askPin) {
    Computer::DeviceSecrets secrets;
    secrets.askPin = std::move(askPin);
    secrets.readSecret = [](const std::string& key) { return readSecureProfile(key); };
    // An access code that cannot be kept only means the PIN is asked again next time.
    secrets.storeSecret = [](const std::string& key, const std::string& value) {
        if (!writeSecureProfile(key, value))
            LOG_WARNING("Cannot keep the dive computer's access code in the secure profile");
    };
    return secrets;
}

void Pelagor::setPinPrompt(PinPrompt askPin) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_pinPrompt = std::move(askPin);
}

void Pelagor::startUploadDives(const std::string& model, const std::string& port, bool allDives,
                               ComputerFilter sendFrom) {
    if (isUploadDivesRuning()) cancelUploadDives();
    // An earlier worker has cleared its flag as its last step; collect it before starting anew.
    waitUploadDives();

    bool kept;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        kept = !m_keptXml.empty() && m_keptModel == model;
    }
    // Refused here, on the caller's thread, so the windows can say so at once.
    if (!kept) ComputerFactory::checkComputer(model, port);

    Computer* old = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        old = m_computer;
        m_computer = nullptr;
        m_model = model;
        m_port = port;
        m_allDives = allDives;
        m_noNewDives.clear();
        m_serial.clear();
        m_sendFrom = std::move(sendFrom);
        m_notChosen.clear();
        m_modelReadKey.clear();
        m_errors.clear();
        m_divesXml.clear();
        m_completionUrl.clear();
        m_cancelled = false;
        m_sessionRefused = false;
        m_cancel = false;
        m_running = true;
    }
    delete old;
    m_step = UploadStep::Reading;
    try {
        m_thread = boost::thread(&Pelagor::workingThread);
    } catch (...) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_running = false;
        m_step = UploadStep::Idle;
        throw;
    }
}

namespace {

// Remembers the newest dive sent from a computer; the upload went through already, so a
// failure here only costs a longer download next time.
void rememberNewestDive(const std::string& model, const std::string& serial,
                        const std::string& fingerprint, const std::string& when) {
    if (serial.empty() || fingerprint.empty()) return;
    try {
        KnownDives::store(model, serial, {fingerprint, when});
        LOG_INFO("Remembered the dive of %s as the newest sent from %s %s", when.c_str(),
                 model.c_str(), serial.c_str());
    } catch (const std::exception& e) {
        LOG_WARNING("Cannot remember the newest dive sent from %s %s: %s", model.c_str(),
                    serial.c_str(), e.what());
    }
}

}  // namespace

// One run of the upload job on the worker thread: the dives it reads (or kept from an earlier
// run), and the computer and newest dive to remember once they are sent.
struct Pelagor::Job {
    Pelagor& self = _instance;
    std::string model, port, xml, serial, fingerprint, when;
    bool kept = false, allDives = false;
    ComputerFilter sendFrom;

    // Takes what startUploadDives set.
    Job();
    // Sets the job's outcome and ends it, in one step for the windows.
    void finish(const std::function<void()>& outcome);
    // Keeps the document for a later run; called with the lock held.
    void keep();
    // The document kept from the last run is sent as it is.
    void resume();
    // Reads the computer; false when the job ended there without sending.
    bool read();
    // Opening a port may wait on the line: never on the window thread.
    Computer* createDriver();
    // False, with the job ended, when what was read is not to be sent.
    bool worthSending(Computer& driver);
    void send();
    // Ends the job with the error thrown while it ran.
    void fail(const std::exception_ptr& error);
};

Pelagor::Job::Job() {
    std::lock_guard<std::mutex> lock(self.m_mutex);
    model = self.m_model;
    sendFrom = self.m_sendFrom;
    port = self.m_port;
    allDives = self.m_allDives;
    kept = !self.m_keptXml.empty() && self.m_keptModel == model;
    if (kept) {
        xml = self.m_keptXml;
        serial = self.m_keptSerial;
        fingerprint = self.m_keptFingerprint;
        when = self.m_keptWhen;
    }
}

void Pelagor::Job::finish(const std::function<void()>& outcome) {
    std::lock_guard<std::mutex> lock(self.m_mutex);
    outcome();
    self.m_step = UploadStep::Idle;
    self.m_running = false;
}

void Pelagor::Job::keep() {
    self.m_keptXml = xml;
    self.m_keptModel = model;
    self.m_keptSerial = serial;
    self.m_keptFingerprint = fingerprint;
    self.m_keptWhen = when;
}

void Pelagor::Job::resume() {
    LOG_INFO("Sending the dives kept from the last download of %s", model.c_str());
    std::lock_guard<std::mutex> lock(self.m_mutex);
    self.m_serial = serial;
}

Computer* Pelagor::Job::createDriver() {
    ComputerFactory factory;
    Computer* created = factory.createComputer(model, port);
    PinPrompt prompt;
    {
        std::lock_guard<std::mutex> lock(self.m_mutex);
        self.m_computer = created;
        // A cancel that came before the driver existed is passed on now.
        if (self.m_cancel) created->cancel();
        prompt = self.m_pinPrompt;
    }
    created->set_device_secrets(deviceSecrets(prompt));
    created->set_known_dive_lookup([model = model, allDives = allDives](const std::string& serialNumber) {
        return allDives ? std::string() : KnownDives::find(model, serialNumber).fingerprint;
    });
    return created;
}

bool Pelagor::Job::read() {
    Computer* created = createDriver();
    created->get_all_dives(xml);
    if (self.m_cancel) throw DownloadCancelled();
    if (created->get_status().state != 2) NR_THROW("The download from the dive computer did not finish");
    serial = created->serial_number();
    fingerprint = created->newest_fingerprint();
    when = created->newest_dive_time();
    {
        std::lock_guard<std::mutex> lock(self.m_mutex);
        self.m_serial = serial;
    }
    return worthSending(*created);
}

bool Pelagor::Job::worthSending(Computer& driver) {
    if (sendFrom && !sendFrom(serial)) {
        const std::string text = "Automatic upload is off for your " + modelName(model) +
                                 (serial.empty() ? "" : " " + serial) + ": nothing was sent.";
        LOG_INFO("%s", text.c_str());
        finish([&] { self.m_notChosen = text; });
        return false;
    }
    const std::string read = driver.model_read();
    if (!read.empty()) {
        std::lock_guard<std::mutex> lock(self.m_mutex);
        self.m_modelReadKey = read;
        LOG_INFO("Your %s was read. (chosen: %s)", modelName(read).c_str(), modelName(model).c_str());
    }
    if (driver.reached_known_dive() && fingerprint.empty()) {
        const std::string since = KnownDives::find(model, serial).when;
        const std::string text = "No new dives on your " + modelName(model) +
                                 (since.empty() ? " since the last upload." : " since " + since + ".");
        LOG_INFO("%s", text.c_str());
        finish([&] { self.m_noNewDives = text; });
        return false;
    }
    return true;
}

void Pelagor::Job::send() {
    {
        std::lock_guard<std::mutex> lock(self.m_mutex);
        self.m_divesXml = xml;
        self.m_step = UploadStep::Sending;
    }
    std::string log = logToSend();
    // Kept as a pending upload, the dives move the newest-dive marker in the same step as
    // they are listed: a process killed in between can lose neither.
    // Named as the outcome and the finished entry name it: the model the computer said it is.
    const UploadHistory::Content content = self.uploadContent();
    ProfileStore::AlsoOnKeep marker([&](SettingsProfile::Change& c) {
        if (!serial.empty() && !fingerprint.empty()) KnownDives::store(c, model, serial, {fingerprint, when});
        // Its "Pending uploads" entry was listed in this change: it says what it holds.
        UploadHistory::describeNewest(c, content);
    });
    std::string url = api.computerupload(model, xml, log, &self.m_cancel);
    // Taken by the service or kept as a pending upload: either way these dives will arrive.
    rememberNewestDive(model, serial, fingerprint, when);
    // A USB or Bluetooth computer is recognised by its device before it is read.
    AutoUpload::rememberDevice(model, serial, port);
    finish([&] {
        self.m_completionUrl = url;
        self.m_keptXml.clear();
        self.m_keptModel.clear();
    });
}

void Pelagor::Job::fail(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const DownloadCancelled&) {
        finish([&] { self.m_cancelled = true; });
    } catch (const SessionRefused& e) {
        // The diver signs in again and sends the same document: the computer is not read twice.
        api.logoff();
        try {
            writeSecureProfile("user_info", "{}");
        } catch (const std::exception&) {
        }
        finish([&] {
            self.m_sessionRefused = true;
            keep();
            self.m_errors += " ";
            self.m_errors += e.what();
        });
    } catch (const ServiceRefusal& e) {
        finish([&] {
            self.m_errors += " ";
            self.m_errors += e.what();
        });
    } catch (const boost::thread_interrupted&) {
        finish([] {});
    } catch (const std::exception& e) {
        finish([&] {
            self.m_errors += " ";
            self.m_errors += e.what();
            // A document the service never got, and that could not be kept as a pending upload,
            // is not thrown away: the next start sends it.
            if (!xml.empty() && self.m_step == UploadStep::Sending && api.is_offline()) keep();
        });
    } catch (...) {
        // Anything else would leave the job running for ever in the windows' eyes.
        finish([&] { self.m_errors += " Unexpected error"; });
    }
}

void Pelagor::workingThread() {
    Job job;
    try {
        if (job.kept) {
            job.resume();
        } else if (!job.read()) {
            return;
        }
        job.send();
    } catch (...) {
        job.fail(std::current_exception());
    }
}

void Pelagor::recoverPendingUploads() {
    try {
        UploadHistory::relistUnlisted();
        OfflineRecords::removeOrphans();
    } catch (const std::exception& e) {
        LOG_WARNING("Cannot check the pending uploads: %s", e.what());
    }
}

std::string Pelagor::noNewDives() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_noNewDives;
}

Pelagor::JobComputer Pelagor::uploadComputer() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return {m_model, m_serial, m_port};
}

std::string Pelagor::notChosen() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_notChosen;
}

std::string Pelagor::modelReadText() {
    std::string read;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        read = m_modelReadKey;
    }
    return read.empty() ? std::string() : "Your " + modelName(read) + " was read.";
}

std::string Pelagor::divesProgressText(const ComputerStatus& s) {
    if (s.state != 1 || s.dives_total <= 0) return std::string();
    if (s.dives_read <= 0)
        return std::to_string(s.dives_total) + (s.dives_total == 1 ? " new dive" : " new dives");
    const int reading = std::min(s.dives_read + 1, s.dives_total);
    return "Dive " + std::to_string(reading) + " of " + std::to_string(s.dives_total);
}

std::string Pelagor::modelName(const std::string& model) { return ComputerFactory::modelName(model); }

std::string Pelagor::uploadPort() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_running ? m_port : std::string();
}

std::string Pelagor::logToSend() {
    std::string log = Logger::toString();
    std::string home = homeFolder();
    while (!home.empty() && home.back() == '/') home.pop_back();
    if (home.empty()) return log;
    auto partOfName = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-'; };
    std::string sent;
    sent.reserve(log.size());
    size_t from = 0;
    for (size_t at = log.find(home); at != std::string::npos; at = log.find(home, at + 1)) {
        const size_t end = at + home.size();
        // "/home/kim" but not "/home/kimberly"
        if (at < from || (end < log.size() && partOfName(log[end]))) continue;
        sent.append(log, from, at - from);
        sent += '~';
        from = end;
    }
    sent.append(log, from, std::string::npos);
    return sent;
}

bool Pelagor::isUploadDivesRuning() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_running;
}

void Pelagor::cancelUploadDives() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_running) return;
    m_cancel = true;
    if (m_computer) m_computer->cancel();
}

void Pelagor::waitUploadDives() {
    if (m_thread.joinable()) m_thread.join();
}

int Pelagor::uploadDivesProgress() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_computer ? m_computer->get_status().percent : 0;
}

UploadHistory::Content Pelagor::uploadContent() {
    std::string model, xml;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The computer's own word on its model beats the diver's choice within its family.
        model = m_modelReadKey.empty() ? m_model : m_modelReadKey;
        xml = m_divesXml;
    }
    return {model.empty() ? std::string() : modelName(model), xml.empty() ? -1 : UploadHistory::divesIn(xml)};
}

ComputerStatus Pelagor::uploadDivesStatus() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_computer ? m_computer->get_status() : ComputerStatus();
}

Pelagor::UploadStep Pelagor::uploadDivesStep() { return m_step.load(); }

int Pelagor::uploadSendProgress() { return m_step == UploadStep::Sending ? api.upload_percent() : 0; }

bool Pelagor::isDivesXmlReady() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return !m_divesXml.empty();
}

std::string Pelagor::getErrors() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_errors;
}

std::string Pelagor::completionURL() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_completionUrl;
}

bool Pelagor::wasUploadCancelled() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_cancelled;
}

bool Pelagor::wasSessionRefused() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_sessionRefused;
}

bool Pelagor::hasKeptDives(const std::string& model) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return !m_keptXml.empty() && m_keptModel == model;
}

void Pelagor::deleteDiveComputerInstance() {
    cancelUploadDives();
    waitUploadDives();
    Computer* old = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        old = m_computer;
        m_computer = nullptr;
    }
    delete old;
}

// A job that found no new dive made no request: the client's flags are an earlier job's.
bool Pelagor::ischeckDisconnect() { return noNewDives().empty() && notChosen().empty() && api.is_offline(); }

int Pelagor::offlineRecord() { return noNewDives().empty() && notChosen().empty() ? api.offline_record() : -1; }

int Pelagor::PendingUploadToServer(const std::string& user_id, const std::string& auth_token,
                                   const std::string& apikey, const std::string& xml,
                                   const std::string& log, const std::string& ver,
                                   const std::string& model, const std::string& idempotencyKey) {
    return api.PendingUploadToServer(user_id, auth_token, apikey, xml, log, ver, model, idempotencyKey);
}

bool Pelagor::signInAllowed() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_running) {
        m_errors += " The command is disabled while uploading dives is in progress";
        return false;
    }
    m_errors.clear();
    return true;
}

bool Pelagor::login_email(const std::string& email, const std::string& password) {
    if (!signInAllowed()) return false;
    api.login_email(email, password);
    return true;
}

bool Pelagor::login_fb(const std::string& fbid, const std::string& fbtoken) {
    if (!signInAllowed()) return false;
    api.login_fb(fbid, fbtoken);
    return true;
}

void Pelagor::logoff() {
    api.logoff();
    writeSecureProfile("user_info", "{}");
}

bool Pelagor::restore_login() {
    api.restore_login();
    return !api.user().empty();
}

std::string Pelagor::getLogedUser() { return api.user(); }

std::string Pelagor::getLogedUserId() { return api.user_id(); }

std::vector<unsigned char> Pelagor::getLogedUserPicture() { return api.user_picture(); }

bool Pelagor::isLoginExpired() { return api.is_login_expired(); }

std::string Pelagor::check_update() { return api.check_update(); }

int Pelagor::send_log(const std::map<std::string, std::string>& form) { return api.send_log(form); }

std::string Pelagor::get_id_from_token(const std::string& token) { return api.get_id_from_token(token); }
