#include "engine/Pelagor.h"

#include "api/ServerAPI.h"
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

Pelagor::~Pelagor() {}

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

void Pelagor::writeProfile(const std::string& key, const std::string& value) { conf.write(key, value); }

std::string Pelagor::readSecureProfile(const std::string& key) { return SecretStore::read(AppName(), key); }

void Pelagor::writeSecureProfile(const std::string& key, const std::string& value) {
    SecretStore::write(AppName(), key, value);
}

bool Pelagor::isUploadDivesRuning() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_running;
}

std::string Pelagor::getErrors() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_errors;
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
