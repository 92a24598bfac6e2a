#include "engine/Pelagor.h"

#include "api/ServerAPI.h"
#include "computers/Computer.h"
#include "computers/ComputerFactory.h"
#include "core/Logger.h"
#include "engine/SettingsProfile.h"
#include "platform/Platform.h"
#include "platform/SecretStore.h"

// The engine's static objects, constructed in this order and destroyed in reverse: libcurl's
// process-wide state outlives the client, and the client outlives the facade that uses it.
ServerAPI::CurlInitializer ServerAPI::curl_initializer;
namespace {
ServerAPI api;
SettingsProfile conf(Pelagor::configFile());
}  // namespace
Pelagor Pelagor::_instance;

Pelagor::Pelagor() { conf.load(); }

Pelagor::~Pelagor() {
    // The worker uses the client and this object: it must end before either goes.
    if (isUploadDivesRuning()) cancelUploadDives();
    if (m_thread.joinable()) m_thread.join();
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

std::string Pelagor::readSecureProfile(const std::string& key) { return SecretStore::read(AppName(), key); }

bool Pelagor::writeSecureProfile(const std::string& key, const std::string& value) {
    return SecretStore::write(AppName(), key, value);
}

void Pelagor::storeSecureProfile(const std::string& key, const std::string& value) {
    SecretStore::store(AppName(), key, value);
}

void Pelagor::startUploadDives(const std::string& model, const std::string& port) {
    if (isUploadDivesRuning()) cancelUploadDives();
    // An earlier worker has cleared its flag as its last step; collect it before starting anew.
    if (m_thread.joinable()) m_thread.join();

    Computer* old = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        old = m_computer;
        m_computer = nullptr;
    }
    delete old;

    ComputerFactory factory;
    Computer* created = factory.createComputer(model, port);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_computer = created;
    }
    m_model = model;

    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_errors.clear();
        m_divesXml.clear();
        m_completionUrl.clear();
        m_running = true;
    }
    try {
        m_thread = boost::thread(&Pelagor::workingThread);
    } catch (...) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_running = false;
        throw;
    }
}

void Pelagor::workingThread() {
    Pelagor& self = _instance;
    try {
        std::string xml;
        self.m_computer->get_all_dives(xml);
        if (self.m_computer->get_status().state == 2) {
            std::lock_guard<std::mutex> lock(self.m_mutex);
            self.m_divesXml = xml;
        }
        std::string log = Logger::toString();
        // A download that did not end still sends what the driver left.
        std::string url = api.computerupload(self.m_model, xml, log);
        std::lock_guard<std::mutex> lock(self.m_mutex);
        self.m_completionUrl = url;
        self.m_running = false;
    } catch (const boost::thread_interrupted&) {
        std::lock_guard<std::mutex> lock(self.m_mutex);
        self.m_running = false;
    } catch (const std::exception& e) {
        std::lock_guard<std::mutex> lock(self.m_mutex);
        self.m_errors += " ";
        self.m_errors += e.what();
        self.m_running = false;
    } catch (...) {
        // Anything else would leave the job running for ever in the windows' eyes.
        std::lock_guard<std::mutex> lock(self.m_mutex);
        self.m_errors += " Unexpected error";
        self.m_running = false;
    }
}

bool Pelagor::isUploadDivesRuning() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_running;
}

void Pelagor::cancelUploadDives() {
    if (m_computer) m_computer->cancel();
    if (m_thread.joinable()) m_thread.join();
}

int Pelagor::uploadDivesProgress() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_computer ? m_computer->get_status().percent : 0;
}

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

void Pelagor::deleteDiveComputerInstance() {
    if (isUploadDivesRuning()) cancelUploadDives();
    if (m_thread.joinable()) m_thread.join();
    Computer* old = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        old = m_computer;
        m_computer = nullptr;
    }
    delete old;
}

bool Pelagor::ischeckDisconnect() { return api.is_offline(); }

int Pelagor::PendingUploadToServer(const std::string& user_id, const std::string& auth_token,
                                   const std::string& apikey, const std::string& xml,
                                   const std::string& log, const std::string& ver,
                                   const std::string& model) {
    return api.PendingUploadToServer(user_id, auth_token, apikey, xml, log, ver, model);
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
    api.logoff();
    api.restore_login();
    return !api.user().empty();
}

std::string Pelagor::getLogedUser() { return api.user(); }

std::string Pelagor::getLogedUserId() { return api.user_id(); }

const std::vector<unsigned char>& Pelagor::getLogedUserPicture() { return api.user_picture(); }

bool Pelagor::isLoginExpired() { return api.is_login_expired(); }

std::string Pelagor::check_update() { return api.check_update(); }

int Pelagor::send_log(const std::map<std::string, std::string>& form) { return api.send_log(form); }

std::string Pelagor::get_id_from_token(const std::string& token) { return api.get_id_from_token(token); }
