#include "api/ServerAPI.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <locale>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <sstream>

#include "core/InstallSettings.h"
#include "core/Logger.h"
#include "engine/Pelagor.h"
#include "engine/UploadHistory.h"

namespace {

const char* const kExpirationFormat = "%Y-%m-%dT%H:%M:%SZ";

// A body that is not a JSON object reads as an object without members.
void parseObject(rapidjson::Document& doc, const std::string& text) {
    doc.Parse(text.data(), text.size());
    if (doc.HasParseError() || !doc.IsObject()) doc.SetObject();
}

bool isString(const rapidjson::Value& obj, const char* name) {
    auto it = obj.FindMember(name);
    return it != obj.MemberEnd() && it->value.IsString();
}

std::string stringOf(const rapidjson::Value& obj, const char* name) {
    const rapidjson::Value& v = obj[name];
    return std::string(v.GetString(), v.GetStringLength());
}

bool parseExpiration(const std::string& text, boost::posix_time::ptime& out) {
    std::istringstream in(text);
    in.imbue(std::locale(std::locale::classic(),
                         new boost::posix_time::time_input_facet(kExpirationFormat)));
    boost::posix_time::ptime t;
    try {
        in >> t;
    } catch (const std::exception&) {
        return false;
    }
    if (in.fail() || t.is_special()) return false;
    out = t;
    return true;
}

// The address without its query or fragment, which may carry a token.
std::string loggable(const std::string& url) {
    return url.substr(0, url.find_first_of("?#"));
}

long secondsSetting(const char* name, long fallback) {
    std::string text = InstallSettings::get(name);
    char* end = nullptr;
    long value = strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || value <= 0) return fallback;
    return value;
}

// One form value streamed to the library from the caller's text, so a large dive document is
// not copied again. Sent up to its first zero byte, like a terminated string.
struct PartSource {
    const char* data;
    size_t size;
    size_t pos;
};

size_t partRead(char* buffer, size_t size, size_t count, void* arg) {
    PartSource* src = static_cast<PartSource*>(arg);
    size_t n = std::min(size * count, src->size - src->pos);
    memcpy(buffer, src->data + src->pos, n);
    src->pos += n;
    return n;
}

int partSeek(void* arg, curl_off_t offset, int origin) {
    PartSource* src = static_cast<PartSource*>(arg);
    curl_off_t base = origin == SEEK_SET ? 0 : origin == SEEK_CUR ? static_cast<curl_off_t>(src->pos)
                                                                  : static_cast<curl_off_t>(src->size);
    curl_off_t target = base + offset;
    if (target < 0 || target > static_cast<curl_off_t>(src->size)) return CURL_SEEKFUNC_FAIL;
    src->pos = static_cast<size_t>(target);
    return CURL_SEEKFUNC_OK;
}

void partFree(void* arg) { delete static_cast<PartSource*>(arg); }

// Leading decimal digits of a text; 0 when there are none.
}  // namespace

const std::string ServerAPI::agent = "NerelioAgent";
const std::string ServerAPI::buildStamp = "20141029";

ServerAPI::CurlInitializer::CurlInitializer() {
    if (curl_global_init(CURL_GLOBAL_ALL) != CURLE_OK) LOG_ERROR("Unable initialize Curl");
}

ServerAPI::CurlInitializer::~CurlInitializer() { curl_global_cleanup(); }

std::string ServerAPI::platformKey() {
#ifdef __APPLE__
    return "agent_osx";
#else
    return "agent_linux";
#endif
}

std::string ServerAPI::uploadVersion() { return Pelagor::AppName() + " v1.0.1"; }

ServerAPI::ServerAPI() {}

ServerAPI::~ServerAPI() {
    reset_req_header();
    reset_req_form();
    if (m_curl) curl_easy_cleanup(m_curl);
}

std::string ServerAPI::apiBase() const { return InstallSettings::get("API_BASE"); }

std::string ServerAPI::cookieFolder() { return Pelagor::homeFolder() + "." + Pelagor::AppName() + "/"; }

std::string ServerAPI::cookieFile() { return cookieFolder() + "culr_cookie.txt"; }

// ---------------------------------------------------------------- transport

void ServerAPI::reinit_curl_handle() {
    if (m_curl) curl_easy_cleanup(m_curl);
    m_curl = curl_easy_init();
    if (!m_curl) LOG_ERROR("Unable initialize Curl handle");
}

namespace {

// The cookies hold the service's session: keep them in a folder only the user can enter, in a
// file only the user can read. A folder or file that is not ours as expected is left alone and
// the library is given the path anyway (it then fails to read or write, which loses cookies only).
void prepareCookieFile(const std::string& folder, const std::string& file) {
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return;
    struct stat st;
    if (lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) return;
    if ((st.st_mode & 0777) != 0700) chmod(folder.c_str(), 0700);
    int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return;
    if (fstat(fd, &st) == 0 && (st.st_mode & 0777) != 0600) fchmod(fd, 0600);
    close(fd);
}

}  // namespace

int ServerAPI::prepare_request(const std::string& url) {
    reinit_curl_handle();
    m_url = url;
    if (curl_easy_setopt(m_curl, CURLOPT_URL, m_url.c_str()) != CURLE_OK)
        NR_THROW("Curl error: Unable to set url");
    if (curl_easy_setopt(m_curl, CURLOPT_WRITEFUNCTION, &ServerAPI::common_writer) != CURLE_OK)
        NR_THROW("Curl error: Unable to set writer callback");
    if (curl_easy_setopt(m_curl, CURLOPT_WRITEDATA, this) != CURLE_OK)
        NR_THROW("Curl error: Unable to set writer param");
    if (curl_easy_setopt(m_curl, CURLOPT_HEADERFUNCTION, &ServerAPI::common_header_writer) != CURLE_OK)
        NR_THROW("Curl error: Unable to set header writer callback");
    if (curl_easy_setopt(m_curl, CURLOPT_HEADERDATA, this) != CURLE_OK)
        NR_THROW("Curl error: Unable to set header writer param");
    m_response.clear();
    m_response_headers.clear();
    if (curl_easy_setopt(m_curl, CURLOPT_USERAGENT, agent.c_str()) != CURLE_OK)
        NR_THROW("Curl error: Unable to set agent");
    if (curl_easy_setopt(m_curl, CURLOPT_SSL_VERIFYPEER, 1L) != CURLE_OK)
        NR_THROW("Curl error: Unable to set ssl option peer");
    if (curl_easy_setopt(m_curl, CURLOPT_SSL_VERIFYHOST, 2L) != CURLE_OK)
        NR_THROW("Curl error: Unable to set ssl option host");
    std::string caBundle = InstallSettings::get("CA_BUNDLE");
    if (!caBundle.empty() && curl_easy_setopt(m_curl, CURLOPT_CAINFO, caBundle.c_str()) != CURLE_OK)
        NR_THROW("Curl error: Unable to set CA bundle");
    if (curl_easy_setopt(m_curl, CURLOPT_FOLLOWLOCATION, m_follow_location) != CURLE_OK)
        NR_THROW("Curl error: Unable to set folow redirect option");
    // Addresses taken from replies (picture, completion page) must not reach local files or
    // other protocols, and a redirect loop must end.
    if (curl_easy_setopt(m_curl, CURLOPT_PROTOCOLS_STR, "https") != CURLE_OK ||
        curl_easy_setopt(m_curl, CURLOPT_REDIR_PROTOCOLS_STR, "https") != CURLE_OK ||
        curl_easy_setopt(m_curl, CURLOPT_MAXREDIRS, 10L) != CURLE_OK)
        NR_THROW("Curl error: Unable to set protocol option");
    // No request may wait forever: a service that accepts and then stalls would otherwise hang
    // the upload and the Cancel button that waits for it. The values let a slow mobile link pass.
    long connectTimeout = secondsSetting("HTTP_CONNECT_TIMEOUT", 30);
    long stallTimeout = secondsSetting("HTTP_STALL_TIMEOUT", 60);
    if (curl_easy_setopt(m_curl, CURLOPT_CONNECTTIMEOUT, connectTimeout) != CURLE_OK ||
        curl_easy_setopt(m_curl, CURLOPT_LOW_SPEED_LIMIT, 10L) != CURLE_OK ||
        curl_easy_setopt(m_curl, CURLOPT_LOW_SPEED_TIME, stallTimeout) != CURLE_OK)
        NR_THROW("Curl error: Unable to set time-out option");
    std::string cookies = cookieFile();
    prepareCookieFile(cookieFolder(), cookies);
    if (curl_easy_setopt(m_curl, CURLOPT_COOKIEJAR, cookies.c_str()) != CURLE_OK)
        NR_THROW("Curl error: Unable to set cookie option");
    if (curl_easy_setopt(m_curl, CURLOPT_COOKIEFILE, cookies.c_str()) != CURLE_OK)
        NR_THROW("Curl error: Unable to set cookie option");
    return 0;
}

int ServerAPI::shttp_get(const std::string& url) {
    prepare_request(url);
    CURLcode rc = curl_easy_perform(m_curl);
    long status = 0;
    if (rc != CURLE_OK) {
        // A broken transfer may have left part of a body; callers must see none.
        LOG_WARNING("GET %s failed: %s", loggable(url).c_str(), curl_easy_strerror(rc));
        m_response.clear();
    } else if (curl_easy_getinfo(m_curl, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK) {
        NR_THROW("Curl error: Unable to get responce code");
    }
    reinit_curl_handle();
    return static_cast<int>(status);
}

int ServerAPI::shttp_post(const std::string& url, const Form& form) {
    prepare_request(url);
    reset_req_header();
    add_header_param("Expect", "");
    if (curl_easy_setopt(m_curl, CURLOPT_HTTPHEADER, m_headers) != CURLE_OK)
        NR_THROW("Curl error: Unable to set http header for post");
    if (curl_easy_setopt(m_curl, CURLOPT_POST, 1L) != CURLE_OK)
        NR_THROW("Curl error: Unable to set post option");
    reset_req_form();
    m_form = curl_mime_init(m_curl);
    for (const auto& field : form) add_form_param(field.first, field.second);
    if (curl_easy_setopt(m_curl, CURLOPT_MIMEPOST, m_form) != CURLE_OK)
        NR_THROW("Curl error: Unable to set form data");
    CURLcode rc = curl_easy_perform(m_curl);
    // The parts point into the caller's form, which ends with this call.
    curl_easy_setopt(m_curl, CURLOPT_MIMEPOST, nullptr);
    reset_req_form();
    if (rc != CURLE_OK) {
        LOG_WARNING("POST %s failed: %s", loggable(url).c_str(), curl_easy_strerror(rc));
        return 0;
    }
    m_redirect_url.clear();
    char* redirect = nullptr;
    if (curl_easy_getinfo(m_curl, CURLINFO_REDIRECT_URL, &redirect) != CURLE_OK)
        NR_THROW("Unable to get redirect url");
    if (redirect) m_redirect_url = redirect;
    long status = 0;
    if (curl_easy_getinfo(m_curl, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK)
        NR_THROW("Curl error: Unable to get responce code");
    reinit_curl_handle();
    return static_cast<int>(status);
}

void ServerAPI::reset_req_header() {
    if (m_headers) curl_slist_free_all(m_headers);
    m_headers = nullptr;
}

void ServerAPI::add_header_param(const std::string& name, const std::string& value) {
    std::string line = name + ": " + value;
    curl_slist* list = curl_slist_append(m_headers, line.c_str());
    if (list) m_headers = list;
}

void ServerAPI::reset_req_form() {
    if (m_form) curl_mime_free(m_form);
    m_form = nullptr;
}

// The value is read during the transfer, so it must outlive it.
void ServerAPI::add_form_param(const std::string& name, const std::string& value) {
    if (!m_form) return;
    curl_mimepart* part = curl_mime_addpart(m_form);
    if (!part) return;
    curl_mime_name(part, name.c_str());
    PartSource* src = new PartSource{value.c_str(), strlen(value.c_str()), 0};
    if (curl_mime_data_cb(part, static_cast<curl_off_t>(src->size), partRead, partSeek, partFree, src) !=
        CURLE_OK)
        delete src;
}

size_t ServerAPI::writer(const char* data, size_t size, size_t count) {
    m_response.append(data, size * count);
    return size * count;
}

size_t ServerAPI::header_writer(const char* data, size_t size, size_t count) {
    m_response_headers.append(data, size * count);
    return size * count;
}

size_t ServerAPI::common_writer(char* data, size_t size, size_t count, void* client) {
    return static_cast<ServerAPI*>(client)->writer(data, size, count);
}

size_t ServerAPI::common_header_writer(char* data, size_t size, size_t count, void* client) {
    return static_cast<ServerAPI*>(client)->header_writer(data, size, count);
}

// ---------------------------------------------------------------- session

void ServerAPI::login_email(const std::string& email, const std::string& password) {
    std::lock_guard<std::mutex> lock(m_lock);
    Form form{{"apikey", InstallSettings::get("API_KEY")}, {"email", email}, {"password", password}};
    shttp_post(apiBase() + "login_email", form);
    get_user_info();
}

void ServerAPI::login_fb(const std::string& fbid, const std::string& fbtoken) {
    std::lock_guard<std::mutex> lock(m_lock);
    Form form{{"apikey", InstallSettings::get("API_KEY")}, {"fbid", fbid}, {"fbtoken", fbtoken}};
    shttp_post(apiBase() + "login_fb", form);
    get_user_info();
}

void ServerAPI::get_user_info() {
    rapidjson::Document doc;
    parseObject(doc, m_response);
    auto successIt = doc.FindMember("success");
    if (successIt == doc.MemberEnd() || !successIt->value.IsBool())
        NR_THROW("login responce: field 'success' of type Bool is expected");
    if (!successIt->value.GetBool()) {
        if (isString(doc, "message")) NR_THROW(stringOf(doc, "message"));
        NR_THROW("login responce: field 'message' of type String  is expected");
    }
    if (!isString(doc, "token")) NR_THROW("login responce: field 'token' of type String  is expected");
    if (!isString(doc, "expiration"))
        NR_THROW("login responce: field 'expiration' of type String  is expected");
    auto userIt = doc.FindMember("user");
    if (userIt == doc.MemberEnd() || !userIt->value.IsObject())
        NR_THROW("login responce: object 'user' is expected");
    const rapidjson::Value& user = userIt->value;
    if (!isString(user, "nickname"))
        NR_THROW("login responce: field 'user.nickname' of type String is expected");
    auto idIt = user.FindMember("id");
    if (idIt == user.MemberEnd() || !idIt->value.IsUint64())
        NR_THROW("login responce: field 'user.id' of type String is expected");
    if (!isString(user, "picture_large"))
        NR_THROW("login responce: field 'user.picture' of type String is expected");

    std::string token = stringOf(doc, "token");
    std::string expiration = stringOf(doc, "expiration");
    std::string pictureUrl = stringOf(user, "picture_large");
    m_token = token;
    m_user = stringOf(user, "nickname");
    m_user_id = std::to_string(idIt->value.GetUint64());
    LOG_INFO("Signed in, user id %s", m_user_id.c_str());

    shttp_get(pictureUrl);
    m_user_picture.assign(m_response.begin(), m_response.end());

    if (!parseExpiration(expiration, m_expiration))
        NR_THROW("login responce:: unable to parese expiration date '" + expiration + "'");

    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> w(buffer);
    w.StartObject();
    w.Key("token");
    w.String(token.c_str(), static_cast<rapidjson::SizeType>(token.size()));
    w.Key("user");
    w.String(m_user.c_str(), static_cast<rapidjson::SizeType>(m_user.size()));
    w.Key("user_id");
    w.String(m_user_id.c_str(), static_cast<rapidjson::SizeType>(m_user_id.size()));
    w.Key("user_picture_url");
    w.String(pictureUrl.c_str(), static_cast<rapidjson::SizeType>(pictureUrl.size()));
    w.Key("expiration");
    w.String(expiration.c_str(), static_cast<rapidjson::SizeType>(expiration.size()));
    w.EndObject();
    Pelagor::writeSecureProfile("user_info", std::string(buffer.GetString(), buffer.GetSize()));
}

void ServerAPI::restore_login() {
    std::lock_guard<std::mutex> lock(m_lock);
    std::string saved = Pelagor::readSecureProfile("user_info");
    if (saved.empty()) return;
    rapidjson::Document doc;
    parseObject(doc, saved);
    for (const char* name : {"token", "user", "user_id", "user_picture_url", "expiration"})
        if (!isString(doc, name)) return;
    m_token = stringOf(doc, "token");
    m_user = stringOf(doc, "user");
    m_user_id = stringOf(doc, "user_id");
    std::string expiration = stringOf(doc, "expiration");
    shttp_get(stringOf(doc, "user_picture_url"));
    m_user_picture.assign(m_response.begin(), m_response.end());
    if (!parseExpiration(expiration, m_expiration))
        NR_THROW("reading saved login info: unable to parese expiration date");
}

void ServerAPI::logoff() {
    std::lock_guard<std::mutex> lock(m_lock);
    m_token.clear();
    m_user.clear();
    m_user_id.clear();
    m_user_picture.clear();
    m_expiration = boost::posix_time::ptime(boost::posix_time::not_a_date_time);
}

std::string ServerAPI::user() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_user;
}

std::string ServerAPI::user_id() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_user_id;
}

const std::vector<unsigned char>& ServerAPI::user_picture() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_user_picture;
}

bool ServerAPI::is_login_expired() {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_expiration.is_special()) return true;
    boost::posix_time::ptime now = boost::posix_time::second_clock::universal_time();
    return !(now < m_expiration);
}

// ---------------------------------------------------------------- dive upload

std::string ServerAPI::read_upload_reply() {
    rapidjson::Document doc;
    parseObject(doc, m_response);
    auto successIt = doc.FindMember("success");
    if (successIt == doc.MemberEnd() || !successIt->value.IsBool())
        NR_THROW("computerupload responce: field 'success' of type Bool is expected");
    if (!successIt->value.GetBool()) {
        if (isString(doc, "message")) NR_THROW(stringOf(doc, "message"));
        NR_THROW("computerupload responce: field 'message' of type String is expected");
    }
    if (!isString(doc, "completion_form_url"))
        NR_THROW("computerupload responce: field 'completion_form_url' of type String is expected");
    return stringOf(doc, "completion_form_url");
}

void ServerAPI::store_offline_record(const Form& form) {
    std::string suffix = std::to_string(UploadHistory::nextNumber("maximumNumberOffline"));
    Pelagor::writeProfile("maximumNumberOffline", suffix);
    for (const char* name : {"user_id", "auth_token", "apikey", "xmlFormSend", "logFormSend",
                             "verFormSend", "computer_model"}) {
        const std::string& value = form.at(name);
        if (std::string(name) == "auth_token")
            Pelagor::writeSecureProfile(name + suffix, value);
        else
            Pelagor::writeProfile(name + suffix, value);
    }
    LOG_WARNING("The service is unreachable; the upload is kept as offline record %s", suffix.c_str());
}

std::string ServerAPI::computerupload(const std::string& model, std::string xml, std::string log) {
    std::lock_guard<std::mutex> lock(m_lock);
    Form form;
    form["user_id"] = m_user_id;
    form["auth_token"] = m_token;
    form["apikey"] = InstallSettings::get("API_KEY");
    form["xmlFormSend"] = std::move(xml);
    form["logFormSend"] = std::move(log);
    form["verFormSend"] = uploadVersion();
    form["computer_model"] = model;
    m_offline = false;
    int status = shttp_post(apiBase() + "computerupload.json", form);
    if (status != 0) return read_upload_reply();
    m_offline = true;
    store_offline_record(form);
    return std::string();
}

int ServerAPI::PendingUploadToServer(const std::string& user_id, const std::string& auth_token,
                                     const std::string& apikey, const std::string& xml,
                                     const std::string& log, const std::string& ver,
                                     const std::string& model) {
    std::lock_guard<std::mutex> lock(m_lock);
    Form form{{"user_id", user_id},  {"auth_token", auth_token}, {"apikey", apikey},
              {"xmlFormSend", xml},  {"logFormSend", log},       {"verFormSend", ver},
              {"computer_model", model}};
    int status = shttp_post(apiBase() + "computerupload.json", form);
    if (status != 0) Pelagor::writeProfile("completion_form_url", read_upload_reply());
    return status;
}

bool ServerAPI::is_offline() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_offline;
}

// ---------------------------------------------------------------- update, ticket, Facebook

std::string ServerAPI::check_update() {
    std::lock_guard<std::mutex> lock(m_lock);
    shttp_get(apiBase() + "version/" + platformKey());
    rapidjson::Document doc;
    parseObject(doc, m_response);
    // An unreadable reply (service unreachable, say) offers nothing: the agent counts as current.
    if (!isString(doc, "version")) return std::string();
    if (stringOf(doc, "version") == buildStamp) return std::string();
    return isString(doc, "url") ? stringOf(doc, "url") : std::string();
}

int ServerAPI::send_log(const Form& form) {
    std::lock_guard<std::mutex> lock(m_lock);
    std::string url = InstallSettings::get("SUPPORT_TICKET_URL");
    url += url.find('?') == std::string::npos ? "?client=" : "&client=";
    return shttp_post(url + InstallSettings::get("SUPPORT_CLIENT_KEY"), form);
}

std::string ServerAPI::get_id_from_token(const std::string& token) {
    std::lock_guard<std::mutex> lock(m_lock);
    std::string escaped;
    if (char* e = curl_easy_escape(nullptr, token.c_str(), static_cast<int>(token.size()))) {
        escaped = e;
        curl_free(e);
    }
    shttp_get(InstallSettings::get("FACEBOOK_GRAPH") + "me?access_token=" + escaped);
    rapidjson::Document doc;
    parseObject(doc, m_response);
    return isString(doc, "id") ? stringOf(doc, "id") : std::string();
}
