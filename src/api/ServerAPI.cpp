/*
 * Talks to the service over HTTPS through one libcurl easy handle. perform() sends a GET or a
 * multipart POST and follows redirects itself, but only within the origin of the first address. It
 * returns the status, or 0 when no usable reply came, and leaves the body in m_response. Each
 * public call takes m_lock, bounds reply size and time with RequestLimits, and reads JSON only
 * through parseObject, which caps nesting. Sign-in replies fill the session fields under
 * m_session_lock and are saved through the ClientStore; uploads that cannot reach the service go
 * to the store as offline records, which PendingUploadToServer resends later.
 */
#include "api/ServerAPI.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <locale>
#include <random>
#include <rapidjson/document.h>
#include <rapidjson/encodedstream.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <sstream>

#include "api/ClientStore.h"
#include "api/SessionRefused.h"
#include "core/InstallSettings.h"
#include "core/Logger.h"
#include "core/UniqueFd.h"
#include "platform/Platform.h"

namespace {

// Expirations are read in this shape only: year-month-day, a T, hours:minutes:seconds and a
// closing Z for UTC.
const char* const kExpirationFormat = "%Y-%m-%dT%H:%M:%SZ";
// Used when a sign-in got no status at all; kUnreadable replaces it when reply_refused() holds.
const char* const kUnreachable =
    "Nerelio could not be reached. Check your internet connection and try again.";
const char* const kUnreadable = "The answer from Nerelio could not be read. Try again later.";
const size_t kMaxAddressLength = 2048;

// Shared by every ServerAPI in the process: abortAll sets it and progress reads it at each check.
// Nothing in this file clears it, so once it is set every later transfer stops too.
std::atomic<bool> g_abort_all{false};

// No reply of the service nests beyond a few levels; a deeper text is refused unread.
const unsigned kMaxJsonDepth = 64;

// Hands the reader's events to the document, stopping the reader at the first array or object
// nested deeper than kMaxJsonDepth.
class DepthBound {
public:
    explicit DepthBound(rapidjson::Document& doc) : m_doc(doc) {}
    bool Null() { return m_doc.Null(); }
    bool Bool(bool b) { return m_doc.Bool(b); }
    bool Int(int i) { return m_doc.Int(i); }
    bool Uint(unsigned u) { return m_doc.Uint(u); }
    bool Int64(int64_t i) { return m_doc.Int64(i); }
    bool Uint64(uint64_t u) { return m_doc.Uint64(u); }
    bool Double(double d) { return m_doc.Double(d); }
    bool RawNumber(const char* s, rapidjson::SizeType n, bool copy) { return m_doc.RawNumber(s, n, copy); }
    bool String(const char* s, rapidjson::SizeType n, bool copy) { return m_doc.String(s, n, copy); }
    bool Key(const char* s, rapidjson::SizeType n, bool copy) { return m_doc.Key(s, n, copy); }
    // enter() runs first, so a refused level never reaches the document.
    bool StartObject() { return enter() && m_doc.StartObject(); }
    bool EndObject(rapidjson::SizeType n) {
        // Only entered levels end, because a refused start stops the reader, so the count never
        // drops below zero.
        --m_depth;
        return m_doc.EndObject(n);
    }
    bool StartArray() { return enter() && m_doc.StartArray(); }
    bool EndArray(rapidjson::SizeType n) {
        --m_depth;
        return m_doc.EndArray(n);
    }
    bool tooDeep() const { return m_tooDeep; }

private:
    // The 64th open level passes; the 65th sets m_tooDeep and returns false, which makes the
    // reader stop with an error.
    bool enter() {
        if (++m_depth <= kMaxJsonDepth) return true;
        m_tooDeep = true;
        return false;
    }
    rapidjson::Document& m_doc;
    unsigned m_depth = 0;
    bool m_tooDeep = false;
};

// What parseObject found: an object, any other text (unparsable included), or nesting past the
// limit.
enum class JsonText { Object, NotObject, TooDeep };

// Every JSON text from outside (replies, the saved session) is read here. The iterative reader
// keeps the nesting off the call stack, so no text can overflow it. A body that is not a JSON
// object reads as an object without members.
JsonText parseObject(rapidjson::Document& doc, const std::string& text) {
    rapidjson::MemoryStream bytes(text.data(), text.size());
    rapidjson::EncodedInputStream<rapidjson::UTF8<>, rapidjson::MemoryStream> in(bytes);
    bool tooDeep = false;
    // Populate calls this with doc as target; the reader pulls from in, captured by reference, and
    // tooDeep tells a depth stop apart from other parse errors.
    auto generate = [&](rapidjson::Document& target) {
        DepthBound bound(target);
        rapidjson::Reader reader;
        bool read = !reader.Parse<rapidjson::kParseIterativeFlag>(in, bound).IsError();
        tooDeep = bound.tooDeep();
        return read;
    };
    // Populate replaces doc only when the generator succeeds, so after a failed parse doc is still
    // this null and reads as NotObject.
    doc.SetNull();
    doc.Populate(generate);
    if (doc.IsObject()) return JsonText::Object;
    // Empty text, an array, a number or a broken text all leave an empty object, so later member
    // lookups simply find nothing.
    doc.SetObject();
    return tooDeep ? JsonText::TooDeep : JsonText::NotObject;
}

// Every stringOf call in this file follows a check like this one, since stringOf expects the
// member to exist and be a string.
bool isString(const rapidjson::Value& obj, const char* name) {
    auto it = obj.FindMember(name);
    return it != obj.MemberEnd() && it->value.IsString();
}

std::string stringOf(const rapidjson::Value& obj, const char* name) {
    const rapidjson::Value& v = obj[name];
    // Built with the length, so a zero byte inside the value is kept.
    return std::string(v.GetString(), v.GetStringLength());
}

bool parseExpiration(const std::string& text, boost::posix_time::ptime& out) {
    std::istringstream in(text);
    // The classic locale with this facet fixes the format whatever the user's locale; the locale
    // owns the facet and frees it.
    in.imbue(std::locale(std::locale::classic(),
                         new boost::posix_time::time_input_facet(kExpirationFormat)));
    boost::posix_time::ptime t;
    try {
        in >> t;
    } catch (const std::exception&) {
        return false;
    }
    // A failed read, a thrown parse error or a special value such as not_a_date_time all give
    // false and leave out untouched.
    if (in.fail() || t.is_special()) return false;
    out = t;
    return true;
}

// The address without its query or fragment, which may carry a token.
std::string loggable(const std::string& url) {
    return url.substr(0, url.find_first_of("?#"));
}

long numberSetting(const char* name, long fallback) {
    std::string text = InstallSettings::get(name);
    char* end = nullptr;
    long value = strtol(text.c_str(), &end, 10);
    // "45" gives 45; "", "45s", "0" and "-3" give the fallback. A number beyond the range of long
    // comes back from strtol as LONG_MAX and is kept.
    if (text.empty() || *end != '\0' || value <= 0) return fallback;
    return value;
}

bool isSuccess(int status) { return status >= 200 && status < 300; }
bool isSessionRefusal(int status) { return status == 401 || status == 403; }
// The service was not reached or asks to come back later: the upload is kept for a resend.
bool isTryLater(int status) {
    // Status 0 is what perform returns when no usable reply arrived, so it counts here with the
    // busy and gateway answers.
    return status == 0 || status == 408 || status == 429 || status == 502 || status == 503 ||
           status == 504;
}
bool isRedirect(int status) {
    // Only these statuses, and only with a Location, are followed by perform.
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Scheme, host and port of an address, lower case, with the scheme's default port filled in.
std::string originOf(const std::string& url) {
    CURLU* u = curl_url();
    if (!u) return std::string();
    std::string origin;
    if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
        char *scheme = nullptr, *host = nullptr, *port = nullptr;
        if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
            curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
            curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
            origin = std::string(scheme) + "://" + host + ":" + port;
            for (char& c : origin) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        }
        curl_free(scheme);
        curl_free(host);
        curl_free(port);
    }
    curl_url_cleanup(u);
    return origin;
}

// One form value streamed to the library from the caller's text, so a large dive document is
// not copied again. Sent up to its first zero byte, like a terminated string.
struct PartSource {
    // data points into the form value and is not owned; size is fixed when the part is made, and
    // pos is the next byte to send.
    const char* data;
    size_t size;
    size_t pos;
};

// Copies what fits from pos. With size 10, pos 8 and room for 16384 bytes, it sends 2 bytes and
// then 0, which ends the part.
size_t partRead(char* buffer, size_t size, size_t count, void* arg) {
    PartSource* src = static_cast<PartSource*>(arg);
    size_t n = std::min(size * count, src->size - src->pos);
    memcpy(buffer, src->data + src->pos, n);
    src->pos += n;
    return n;
}

// Lets libcurl rewind the part to send it again; a target before 0 or past size fails and pos
// stays where it was.
int partSeek(void* arg, curl_off_t offset, int origin) {
    PartSource* src = static_cast<PartSource*>(arg);
    curl_off_t base = origin == SEEK_SET ? 0 : origin == SEEK_CUR ? static_cast<curl_off_t>(src->pos)
                                                                  : static_cast<curl_off_t>(src->size);
    curl_off_t target = base + offset;
    if (target < 0 || target > static_cast<curl_off_t>(src->size)) return CURL_SEEKFUNC_FAIL;
    src->pos = static_cast<size_t>(target);
    return CURL_SEEKFUNC_OK;
}

// Called by libcurl when the form is freed; only the PartSource goes, not the text it points into.
void partFree(void* arg) { delete static_cast<PartSource*>(arg); }

// The cookies hold the service's session: keep them in a folder only the user can enter, in a
// file only the user can read, and follow no link on the way. False (the requests then go
// without cookies) when that cannot be had.
bool prepareCookieFile(const std::string& folder, const std::string& name, std::string& why) {
    std::string dir = folder;
    // A trailing slash is dropped because a path ending in / follows a link even under O_NOFOLLOW.
    if (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    // An existing folder passes here; the checks on the opened descriptor decide whether it will
    // do.
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        why = dir + ": " + std::strerror(errno);
        return false;
    }
    // The checks below run on this descriptor, so they judge the folder actually opened; a link
    // fails through O_NOFOLLOW and a non-folder through O_DIRECTORY.
    UniqueFd d(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (d.get() < 0 || fstat(d.get(), &st) != 0) {
        why = dir + " is not a folder of its own (" + std::strerror(errno) + ")";
        return false;
    }
    if (st.st_uid != geteuid()) {
        why = dir + " belongs to another user";
        return false;
    }
    // The mode is changed only when it differs, so a folder already at 0700 is left alone.
    if ((st.st_mode & 0777) != 0700 && fchmod(d.get(), 0700) != 0) {
        why = dir + ": " + std::strerror(errno);
        return false;
    }
    // Opened relative to the checked folder. O_NONBLOCK keeps a FIFO in its place from blocking
    // the open, and the S_ISREG check then rejects it.
    UniqueFd f(openat(d.get(), name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    if (f.get() < 0 || fstat(f.get(), &st) != 0) {
        why = dir + "/" + name + ": " + std::strerror(errno);
        return false;
    }
    // A link count above 1 means another name reaches the same file, so it is refused along with
    // files of other users and anything that is not a plain file.
    if (!S_ISREG(st.st_mode) || st.st_uid != geteuid() || st.st_nlink != 1) {
        why = dir + "/" + name + " is not a plain file of this user";
        return false;
    }
    if ((st.st_mode & 0777) != 0600 && fchmod(f.get(), 0600) != 0) {
        why = dir + "/" + name + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

}  // namespace

// agent is the user agent and names the cookie folder; buildStamp is compared with the version
// that check_update reads.
const std::string ServerAPI::agent = "NerelioAgent";
const std::string ServerAPI::buildStamp = "20141029";

// Global set-up of libcurl, undone by the destructor, once for each CurlInitializer.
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

std::string ServerAPI::uploadVersion() { return agent + " v1.0.1"; }

// Stops the transfers of every ServerAPI at their next progress check.
void ServerAPI::abortAll() { g_abort_all = true; }

ServerAPI::ServerAPI() {}

// The header list and the form are freed before the handle that refers to them.
ServerAPI::~ServerAPI() {
    reset_req_header();
    reset_req_form();
    if (m_curl) curl_easy_cleanup(m_curl);
}

std::string ServerAPI::apiBase() const { return InstallSettings::get("API_BASE"); }

// The home folder, then "/." and the agent name, with a trailing slash that prepareCookieFile
// drops again.
std::string ServerAPI::cookieFolder() { return Platform::homeFolder() + "/." + agent + "/"; }

std::string ServerAPI::cookieFile() { return cookieFolder() + "culr_cookie.txt"; }

bool ServerAPI::isAcceptableAddress(const std::string& url) {
    if (url.size() > kMaxAddressLength || url.compare(0, 8, "https://") != 0) return false;
    for (unsigned char c : url)
        if (c <= 0x20 || c >= 0x7F) return false;
    return !originOf(url).empty();
}

// Eight random 32-bit words, each written low byte first as two lowercase hex digits, give 64
// characters; the word 0x0000A1B2 becomes "b2a10000".
std::string ServerAPI::newIdempotencyKey() {
    std::random_device device;
    static const char digits[] = "0123456789abcdef";
    std::string key;
    for (int i = 0; i < 8; ++i) {
        unsigned int word = device();
        for (int j = 0; j < 4; ++j) {
            key += digits[(word >> 4) & 0xF];
            key += digits[word & 0xF];
            word >>= 8;
        }
    }
    return key;
}

// ---------------------------------------------------------------- transport

void ServerAPI::reinit_curl_handle() {
    // Every request starts from a fresh handle, so no option of the previous one (POST, form,
    // headers) carries over.
    if (m_curl) curl_easy_cleanup(m_curl);
    m_curl = curl_easy_init();
    if (!m_curl) LOG_ERROR("Unable initialize Curl handle");
}

// The URL is also kept in m_url so that json_reply can name the request. The reply buffers and
// their flags are cleared for each hop, and any option that fails to apply throws.
int ServerAPI::prepare_request(const std::string& url) {
    reinit_curl_handle();
    if (!m_curl) NR_THROW("Curl error: Unable to initialize the transfer");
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
    m_reply_too_large = false;
    m_reply_too_deep = false;
    if (curl_easy_setopt(m_curl, CURLOPT_USERAGENT, agent.c_str()) != CURLE_OK)
        NR_THROW("Curl error: Unable to set agent");
    if (curl_easy_setopt(m_curl, CURLOPT_SSL_VERIFYPEER, 1L) != CURLE_OK)
        NR_THROW("Curl error: Unable to set ssl option peer");
    if (curl_easy_setopt(m_curl, CURLOPT_SSL_VERIFYHOST, 2L) != CURLE_OK)
        NR_THROW("Curl error: Unable to set ssl option host");
    // Without a CA_BUNDLE setting, libcurl's own certificate store is used.
    std::string caBundle = InstallSettings::get("CA_BUNDLE");
    if (!caBundle.empty() && curl_easy_setopt(m_curl, CURLOPT_CAINFO, caBundle.c_str()) != CURLE_OK)
        NR_THROW("Curl error: Unable to set CA bundle");
    // Redirects are followed by perform() itself, only within the request's own origin.
    if (curl_easy_setopt(m_curl, CURLOPT_FOLLOWLOCATION, 0L) != CURLE_OK)
        NR_THROW("Curl error: Unable to set folow redirect option");
    // Addresses taken from replies (picture, completion page) must not reach local files or
    // other protocols.
    if (curl_easy_setopt(m_curl, CURLOPT_PROTOCOLS_STR, "https") != CURLE_OK ||
        curl_easy_setopt(m_curl, CURLOPT_REDIR_PROTOCOLS_STR, "https") != CURLE_OK)
        NR_THROW("Curl error: Unable to set protocol option");
    // Limits and cookies are set again on every hop, so a followed redirect is bounded the same
    // way.
    set_stop_options();
    set_cookie_options();
    return 0;
}

void ServerAPI::set_stop_options() {
    // No request may wait forever: a service that accepts and then stalls or drips would
    // otherwise hang the upload. A slow mobile link still moves far more than the minimum.
    long connectTimeout = numberSetting("HTTP_CONNECT_TIMEOUT", 30);
    // By default a connection gets 30 s, and a transfer slower than 1024 bytes/s for 30 s is
    // dropped. The whole-request limit is m_request_timeout, where 0 means no limit.
    long stallTimeout = numberSetting("HTTP_STALL_TIMEOUT", 30);
    long lowSpeed = numberSetting("HTTP_LOW_SPEED_LIMIT", 1024);
    if (curl_easy_setopt(m_curl, CURLOPT_CONNECTTIMEOUT, connectTimeout) != CURLE_OK ||
        curl_easy_setopt(m_curl, CURLOPT_LOW_SPEED_LIMIT, lowSpeed) != CURLE_OK ||
        curl_easy_setopt(m_curl, CURLOPT_LOW_SPEED_TIME, stallTimeout) != CURLE_OK ||
        curl_easy_setopt(m_curl, CURLOPT_TIMEOUT, m_request_timeout) != CURLE_OK)
        NR_THROW("Curl error: Unable to set time-out option");
    // Cancel, Ctrl+C and Exit stop a transfer at its next progress check.
    if (curl_easy_setopt(m_curl, CURLOPT_XFERINFOFUNCTION, &ServerAPI::progress) != CURLE_OK ||
        curl_easy_setopt(m_curl, CURLOPT_XFERINFODATA, this) != CURLE_OK ||
        curl_easy_setopt(m_curl, CURLOPT_NOPROGRESS, 0L) != CURLE_OK)
        NR_THROW("Curl error: Unable to set progress option");
}

void ServerAPI::set_cookie_options() {
    std::string why;
    // When the file cannot be prepared, requests run without a cookie jar, and the static flag
    // lets the warning appear once per process whatever the reason.
    if (prepareCookieFile(cookieFolder(), "culr_cookie.txt", why)) {
        std::string cookies = cookieFile();
        if (curl_easy_setopt(m_curl, CURLOPT_COOKIEJAR, cookies.c_str()) != CURLE_OK ||
            curl_easy_setopt(m_curl, CURLOPT_COOKIEFILE, cookies.c_str()) != CURLE_OK)
            NR_THROW("Curl error: Unable to set cookie option");
    } else {
        static std::atomic<bool> warned{false};
        if (!warned.exchange(true))
            LOG_WARNING("Working without cookies: %s", why.c_str());
    }
}

void ServerAPI::set_post_form(const Form& form) {
    // Headers are built anew for each hop. The empty Expect stops libcurl from waiting for a
    // 100-continue before the body, and m_extra_headers adds the idempotency key. m_headers stays
    // alive because libcurl uses the list itself until the transfer ends.
    reset_req_header();
    add_header_param("Expect", "");
    for (const std::string& line : m_extra_headers) {
        curl_slist* list = curl_slist_append(m_headers, line.c_str());
        // A failed append returns null and keeps the old list, so that header is left out instead
        // of the whole list being lost.
        if (list) m_headers = list;
    }
    if (curl_easy_setopt(m_curl, CURLOPT_HTTPHEADER, m_headers) != CURLE_OK)
        NR_THROW("Curl error: Unable to set http header for post");
    if (curl_easy_setopt(m_curl, CURLOPT_POST, 1L) != CURLE_OK)
        NR_THROW("Curl error: Unable to set post option");
    reset_req_form();
    m_form = curl_mime_init(m_curl);
    // Each part streams from the caller's form value, which must outlive curl_easy_perform.
    for (const auto& field : form) add_form_param(field.first, field.second);
    if (curl_easy_setopt(m_curl, CURLOPT_MIMEPOST, m_form) != CURLE_OK)
        NR_THROW("Curl error: Unable to set form data");
}

// Returns the final status, or 0 after a transport failure or a refused redirect, and m_response
// is then empty. A redirect is followed while hops is 0 to 9, so at most 10 are followed and the
// 11th is refused.
int ServerAPI::perform(const std::string& url, const Form* form) {
    std::string current = url;
    const std::string origin = originOf(url);
    bool post = form != nullptr;
    // Cleared on each call; a refused redirect leaves its target here.
    m_redirect_url.clear();
    m_upload_percent = 0;
    for (int hops = 0;; ++hops) {
        prepare_request(current);
        if (post) set_post_form(*form);
        CURLcode rc = curl_easy_perform(m_curl);
        if (post) {
            // The parts point into the caller's form, which ends with this call.
            curl_easy_setopt(m_curl, CURLOPT_MIMEPOST, nullptr);
            reset_req_form();
        }
        if (rc != CURLE_OK) {
            if (m_reply_too_large)
                LOG_WARNING("%s %s failed: the reply is larger than %zu bytes", post ? "POST" : "GET",
                            loggable(current).c_str(), m_reply_limit);
            else
                LOG_WARNING("%s %s failed: %s", post ? "POST" : "GET", loggable(current).c_str(),
                            curl_easy_strerror(rc));
            // A broken transfer may have left part of a body; callers must see none.
            m_response.clear();
            reinit_curl_handle();
            return 0;
        }
        long status = 0;
        if (curl_easy_getinfo(m_curl, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK)
            NR_THROW("Curl error: Unable to get responce code");
        char* location = nullptr;
        if (curl_easy_getinfo(m_curl, CURLINFO_REDIRECT_URL, &location) != CURLE_OK)
            NR_THROW("Unable to get redirect url");
        // A 3xx without a Location returns its own status as the final answer.
        if (!isRedirect(static_cast<int>(status)) || !location) {
            reinit_curl_handle();
            return static_cast<int>(status);
        }
        std::string next = location;
        m_redirect_url = next;
        // A redirect elsewhere would carry the password, the token or the dives to a host the
        // agent was never pointed at.
        if (hops >= 10 || originOf(next) != origin || origin.empty()) {
            LOG_WARNING("Refused to follow a redirect from %s to %s", loggable(current).c_str(),
                        loggable(next).c_str());
            m_response.clear();
            reinit_curl_handle();
            return 0;
        }
        // 301, 302 and 303 turn the next hop into a GET without the form.
        if (status != 307 && status != 308) post = false;
        current = next;
    }
}

int ServerAPI::shttp_get(const std::string& url) { return perform(url, nullptr); }

int ServerAPI::shttp_post(const std::string& url, const Form& form) { return perform(url, &form); }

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
    // The length is taken with strlen, so the value ends at its first zero byte. partFree deletes
    // the PartSource along with the form, and it is deleted here when the part cannot take it.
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
    size_t n = size * count;
    // A reply larger than any the service sends is refused before it fills the memory.
    if (m_reply_limit && (n > m_reply_limit || m_response.size() > m_reply_limit - n)) {
        m_reply_too_large = true;
        return 0;
    }
    m_response.append(data, n);
    return n;
}

size_t ServerAPI::header_writer(const char* data, size_t size, size_t count) {
    size_t n = size * count;
    // The headers of one hop are capped at 64 KiB; a short return makes libcurl fail the transfer.
    if (m_response_headers.size() + n > 65536) return 0;
    m_response_headers.append(data, n);
    return n;
}

// The C callbacks reach the object through the pointer set as WRITEDATA and HEADERDATA in
// prepare_request.
size_t ServerAPI::common_writer(char* data, size_t size, size_t count, void* client) {
    return static_cast<ServerAPI*>(client)->writer(data, size, count);
}

size_t ServerAPI::common_header_writer(char* data, size_t size, size_t count, void* client) {
    return static_cast<ServerAPI*>(client)->header_writer(data, size, count);
}

// The percentage comes from the upload counts, for example 512 of 2048 gives 25, and it stays
// unchanged while the total is unknown. Returning 1 aborts the transfer, which perform reports as
// 0.
int ServerAPI::progress(void* client, curl_off_t, curl_off_t, curl_off_t ultotal, curl_off_t ulnow) {
    auto* self = static_cast<ServerAPI*>(client);
    if (ultotal > 0) self->m_upload_percent = static_cast<int>(ulnow * 100 / ultotal);
    if (g_abort_all.load() || (self->m_cancel && self->m_cancel->load())) {
        LOG_INFO("Transfer aborted");
        return 1;
    }
    return 0;
}

// Parses only to look for excess depth, so any other reply, object or not, passes with its status.
// A reply that is too deep is dropped and counts as no reply, with m_reply_too_deep set.
int ServerAPI::json_reply(int status) {
    if (status == 0) return 0;
    rapidjson::Document doc;
    if (parseObject(doc, m_response) != JsonText::TooDeep) return status;
    LOG_WARNING("%s failed: the reply nests deeper than %u levels", loggable(m_url).c_str(), kMaxJsonDepth);
    m_reply_too_deep = true;
    m_response.clear();
    return 0;
}

// The reply's "message" string, or empty when it has none or the body is no object.
std::string ServerAPI::reply_message() {
    rapidjson::Document doc;
    parseObject(doc, m_response);
    return isString(doc, "message") ? stringOf(doc, "message") : std::string();
}

// ---------------------------------------------------------------- session

namespace {

// Limits of one request, set for its duration.
struct RequestLimits {
    // Sets the reply limit and the timeout for one scope and puts both back to 0 when the scope
    // ends, also when an exception passes through.
    size_t& limit;
    long& timeout;
    RequestLimits(size_t& l, long& t, size_t replyLimit, long requestTimeout) : limit(l), timeout(t) {
        limit = replyLimit;
        timeout = requestTimeout;
    }
    ~RequestLimits() {
        limit = 0;
        timeout = 0;
    }
};

// Defaults of 1 MiB per reply, 8 MiB per picture and 60 s per request, each replaceable by a
// setting.
size_t replyLimit() { return static_cast<size_t>(numberSetting("HTTP_REPLY_LIMIT", 1048576)); }
size_t pictureLimit() { return static_cast<size_t>(numberSetting("HTTP_PICTURE_LIMIT", 8388608)); }
long requestTimeout() { return numberSetting("HTTP_REQUEST_TIMEOUT", 60); }

// An upload may take as long as its form needs at the lowest speed allowed, and a while for the
// reply besides; no longer, however slowly the reply trickles in.
long uploadTimeout(const ServerAPI::Form& form) {
    // With the defaults, a form of 1048576 bytes gets 120 + 1048576 / 1024 = 1144 s.
    uint64_t bytes = 0;
    for (const auto& field : form) bytes += field.second.size();
    return numberSetting("HTTP_UPLOAD_TIMEOUT", 120) +
           static_cast<long>(bytes / static_cast<uint64_t>(numberSetting("HTTP_LOW_SPEED_LIMIT", 1024)));
}

}  // namespace

void ServerAPI::login_email(const std::string& email, const std::string& password) {
    // m_lock is held through the whole sign-in, the picture included. The limits scope closes
    // before get_user_info, whose picture fetch sets its own.
    std::lock_guard<std::mutex> lock(m_lock);
    Form form{{"apikey", InstallSettings::get("API_KEY")}, {"email", email}, {"password", password}};
    int status;
    {
        RequestLimits limits(m_reply_limit, m_request_timeout, replyLimit(), requestTimeout());
        status = json_reply(shttp_post(apiBase() + "login_email", form));
    }
    get_user_info(status);
}

void ServerAPI::login_fb(const std::string& fbid, const std::string& fbtoken) {
    std::lock_guard<std::mutex> lock(m_lock);
    Form form{{"apikey", InstallSettings::get("API_KEY")}, {"fbid", fbid}, {"fbtoken", fbtoken}};
    int status;
    {
        RequestLimits limits(m_reply_limit, m_request_timeout, replyLimit(), requestTimeout());
        status = json_reply(shttp_post(apiBase() + "login_fb", form));
    }
    get_user_info(status);
}

std::vector<unsigned char> ServerAPI::fetch_picture(const std::string& url) {
    // Callers hold m_lock. Any status other than 0 returns the body as received, within the
    // picture limit.
    RequestLimits limits(m_reply_limit, m_request_timeout, pictureLimit(), requestTimeout());
    if (shttp_get(url) == 0) return {};
    return std::vector<unsigned char>(m_response.begin(), m_response.end());
}

namespace {

// The session an accepted sign-in reply hands over.
struct SignIn {
    std::string token, expiration, pictureUrl, nickname, userId;
};

// Throws naming the first field the reply lacks.
SignIn readSignIn(const rapidjson::Document& doc) {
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
    // user.id must be an unsigned 64-bit number and becomes its decimal text; the picture address
    // comes from picture_large.
    if (idIt == user.MemberEnd() || !idIt->value.IsUint64())
        NR_THROW("login responce: field 'user.id' of type String is expected");
    if (!isString(user, "picture_large"))
        NR_THROW("login responce: field 'user.picture' of type String is expected");
    return {stringOf(doc, "token"), stringOf(doc, "expiration"), stringOf(user, "picture_large"),
            stringOf(user, "nickname"), std::to_string(idIt->value.GetUint64())};
}

// The session as it is kept between runs.
std::string sessionJson(const SignIn& in) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> w(buffer);
    auto field = [&w](const char* key, const std::string& value) {
        w.Key(key);
        w.String(value.c_str(), static_cast<rapidjson::SizeType>(value.size()));
    };
    // These five keys are the ones restore_login requires, with the nickname kept under "user".
    w.StartObject();
    field("token", in.token);
    field("user", in.nickname);
    field("user_id", in.userId);
    field("user_picture_url", in.pictureUrl);
    field("expiration", in.expiration);
    w.EndObject();
    return std::string(buffer.GetString(), buffer.GetSize());
}

}  // namespace

// Without a boolean "success", status 0 throws kUnreadable or kUnreachable, a non-2xx status
// throws "The service answered 503" plus any message, and a 2xx status throws a format error. When
// success is false, the service's own message becomes the ServiceRefusal.
void ServerAPI::check_login_reply(const rapidjson::Document& doc, int status) {
    auto successIt = doc.FindMember("success");
    if (successIt == doc.MemberEnd() || !successIt->value.IsBool()) {
        if (status == 0) {
            LOG_WARNING("login responce: field 'success' of type Bool is expected");
            throw ServiceRefusal(reply_refused() ? kUnreadable : kUnreachable, status);
        }
        if (!isSuccess(status)) {
            LOG_WARNING("login responce: field 'success' of type Bool is expected");
            std::string message = reply_message();
            throw ServiceRefusal("The service answered " + std::to_string(status) +
                                     (message.empty() ? "" : ": " + message),
                                 status);
        }
        NR_THROW("login responce: field 'success' of type Bool is expected");
    }
    if (!successIt->value.GetBool()) {
        if (isString(doc, "message")) {
            std::string message = stringOf(doc, "message");
            LOG_INFO("%s", message.c_str());
            throw ServiceRefusal(message, status);
        }
        NR_THROW("login responce: field 'message' of type String  is expected");
    }
}

// The session is set before the picture is fetched, and the fetch runs outside m_session_lock so
// readers do not wait on it. The old picture is cleared first, so it never shows with the new
// user. An unreadable expiration throws only after the session and picture are set; the old
// expiration stays, and the session is not saved.
void ServerAPI::get_user_info(int status) {
    rapidjson::Document doc;
    parseObject(doc, m_response);
    check_login_reply(doc, status);
    const SignIn in = readSignIn(doc);
    boost::posix_time::ptime expires;
    bool expiryRead = parseExpiration(in.expiration, expires);
    {
        std::lock_guard<std::mutex> session(m_session_lock);
        m_token = in.token;
        m_user = in.nickname;
        m_user_id = in.userId;
        m_picture_url.clear();
        m_user_picture.clear();
    }
    LOG_INFO("Signed in, user id %s", in.userId.c_str());

    std::vector<unsigned char> picture = fetch_picture(in.pictureUrl);
    {
        std::lock_guard<std::mutex> session(m_session_lock);
        m_user_picture = std::move(picture);
        m_picture_url = in.pictureUrl;
        if (expiryRead) m_expiration = expires;
    }
    if (!expiryRead)
        NR_THROW("login responce:: unable to parese expiration date '" + in.expiration + "'");

    if (!m_store) return;
    try {
        m_store->saveSession(sessionJson(in));
    } catch (const std::exception& e) {
        // Signed in for this run; the next start asks again.
        NR_THROW_AT("WARNING", "Signed in, but the session could not be saved: %s", e.what());
    }
}

// An absent or incomplete saved session signs out. An unreadable expiration leaves
// not_a_date_time, which is_login_expired counts as expired, and it throws only after the session
// is set.
void ServerAPI::restore_login() {
    std::string saved = m_store ? m_store->loadSession() : std::string();
    rapidjson::Document doc;
    parseObject(doc, saved);
    bool complete = true;
    for (const char* name : {"token", "user", "user_id", "user_picture_url", "expiration"})
        if (!isString(doc, name)) complete = false;
    if (!complete) {
        logoff();
        return;
    }
    std::string pictureUrl = stringOf(doc, "user_picture_url");
    std::string expiration = stringOf(doc, "expiration");
    boost::posix_time::ptime expires(boost::posix_time::not_a_date_time);
    bool expiryRead = parseExpiration(expiration, expires);
    bool needPicture;
    {
        // Replaced in one step: a running upload never sees a half-restored session.
        std::lock_guard<std::mutex> session(m_session_lock);
        m_token = stringOf(doc, "token");
        m_user = stringOf(doc, "user");
        m_user_id = stringOf(doc, "user_id");
        m_expiration = expires;
        // The picture is fetched again when its address changed or when no picture is held.
        needPicture = pictureUrl != m_picture_url || m_user_picture.empty();
        if (pictureUrl != m_picture_url) m_user_picture.clear();
    }
    // The picture is not worth waiting for behind a running request: it comes with the next
    // restore.
    if (needPicture) {
        // When a request holds m_lock the picture is skipped; m_picture_url stays unchanged, so
        // needPicture holds again on the next restore.
        std::unique_lock<std::mutex> lock(m_lock, std::try_to_lock);
        if (lock.owns_lock()) {
            std::vector<unsigned char> picture = fetch_picture(pictureUrl);
            std::lock_guard<std::mutex> session(m_session_lock);
            m_user_picture = std::move(picture);
            m_picture_url = pictureUrl;
        }
    }
    if (!expiryRead) NR_THROW("reading saved login info: unable to parese expiration date");
}

void ServerAPI::logoff() {
    std::lock_guard<std::mutex> session(m_session_lock);
    m_token.clear();
    m_user.clear();
    m_user_id.clear();
    m_picture_url.clear();
    m_user_picture.clear();
    m_expiration = boost::posix_time::ptime(boost::posix_time::not_a_date_time);
}

std::string ServerAPI::user() {
    std::lock_guard<std::mutex> session(m_session_lock);
    return m_user;
}

std::string ServerAPI::user_id() {
    std::lock_guard<std::mutex> session(m_session_lock);
    return m_user_id;
}

std::vector<unsigned char> ServerAPI::user_picture() {
    std::lock_guard<std::mutex> session(m_session_lock);
    return m_user_picture;
}

bool ServerAPI::is_login_expired() {
    std::lock_guard<std::mutex> session(m_session_lock);
    // No expiration, whether signed out or unreadable, counts as expired, and so does the very
    // second the expiration names.
    if (m_expiration.is_special()) return true;
    boost::posix_time::ptime now = boost::posix_time::second_clock::universal_time();
    return !(now < m_expiration);
}

void ServerAPI::session_credentials(std::string& user_id, std::string& token) {
    // Both are read under one lock, so the id and the token always come from the same session.
    std::lock_guard<std::mutex> session(m_session_lock);
    user_id = m_user_id;
    token = m_token;
}

// ---------------------------------------------------------------- dive upload

std::string ServerAPI::read_upload_reply(int status) {
    // 401 and 403 throw SessionRefused with the service's message or a default. Other replies are
    // sorted much as in check_login_reply, and the completion address must then pass
    // isAcceptableAddress.
    if (isSessionRefusal(status)) {
        std::string message = reply_message();
        LOG_WARNING("The service refused the session (%d): %s", status, message.c_str());
        throw SessionRefused(message.empty() ? "Your session has expired, please sign in again" : message,
                             status);
    }
    rapidjson::Document doc;
    parseObject(doc, m_response);
    auto successIt = doc.FindMember("success");
    if (successIt == doc.MemberEnd() || !successIt->value.IsBool()) {
        if (!isSuccess(status)) {
            LOG_WARNING("computerupload responce: field 'success' of type Bool is expected");
            throw ServiceRefusal("The service answered " + std::to_string(status), status);
        }
        NR_THROW("computerupload responce: field 'success' of type Bool is expected");
    }
    if (!successIt->value.GetBool()) {
        if (isString(doc, "message")) {
            std::string message = stringOf(doc, "message");
            LOG_INFO("%s", message.c_str());
            if (isSuccess(status)) throw ServiceRefusal(message, status);
            throw ServiceRefusal("The service answered " + std::to_string(status) + ": " + message, status);
        }
        NR_THROW("computerupload responce: field 'message' of type String is expected");
    }
    if (!isString(doc, "completion_form_url"))
        NR_THROW("computerupload responce: field 'completion_form_url' of type String is expected");
    std::string url = stringOf(doc, "completion_form_url");
    // The address is stored and opened in the browser: only a sane web address will do.
    if (!isAcceptableAddress(url))
        NR_THROW("computerupload responce: field 'completion_form_url' is not a web address");
    return url;
}

void ServerAPI::store_offline_record(const Form& form) {
    if (!m_store) NR_THROW("The upload could not be kept as a pending upload: nowhere to keep it");
    // When the store throws, its reason passes on and m_offline_record stays at -1.
    int number = m_store->keepOfflineRecord(form);
    m_offline_record = number;
    LOG_WARNING("The service is unreachable; the upload is kept as offline record %d", number);
}

// xml and log come by value and are moved into the form, whose values are then streamed and not
// copied again. Returns the completion address, or an empty string with is_offline() true when the
// status was 0 or a try-later one and the form went to the store.
std::string ServerAPI::computerupload(const std::string& model, std::string xml, std::string log,
                                      const std::atomic<bool>* cancel) {
    std::lock_guard<std::mutex> lock(m_lock);
    Form form;
    session_credentials(form["user_id"], form["auth_token"]);
    form["apikey"] = InstallSettings::get("API_KEY");
    form["xmlFormSend"] = std::move(xml);
    form["logFormSend"] = std::move(log);
    form["verFormSend"] = uploadVersion();
    form["computer_model"] = model;
    const std::string key = newIdempotencyKey();
    m_offline = false;
    m_offline_record = -1;
    int status;
    {
        // The cancel flag and the idempotency header are set only around this one post.
        RequestLimits limits(m_reply_limit, m_request_timeout, replyLimit(), uploadTimeout(form));
        m_cancel = cancel;
        m_extra_headers = {"Idempotency-Key: " + key};
        status = json_reply(shttp_post(apiBase() + "computerupload.json", form));
        m_extra_headers.clear();
        m_cancel = nullptr;
    }
    if (!isTryLater(status)) return read_upload_reply(status);
    if (status != 0) LOG_WARNING("The service answered %d; the upload is kept for later", status);
    m_offline = true;
    // The key goes with the record: the service may have stored this upload already.
    form["idempotency_key"] = key;
    store_offline_record(form);
    return std::string();
}

// Resends a kept upload. Returns 0 while the service is still out of reach, or the status after an
// accepted reply whose address goes to the store; a refusal throws from read_upload_reply.
int ServerAPI::PendingUploadToServer(const std::string& user_id, const std::string& auth_token,
                                     const std::string& apikey, const std::string& xml,
                                     const std::string& log, const std::string& ver,
                                     const std::string& model, const std::string& idempotencyKey) {
    std::lock_guard<std::mutex> lock(m_lock);
    // The session the record failed in may have expired since; the one signed in now is good.
    std::string currentId, currentToken;
    session_credentials(currentId, currentToken);
    // session_credentials has released m_session_lock by now, so is_login_expired can take it.
    bool signedIn = !currentToken.empty() && !is_login_expired();
    Form form{{"user_id", signedIn ? currentId : user_id},
              {"auth_token", signedIn ? currentToken : auth_token},
              {"apikey", apikey},
              {"xmlFormSend", xml},
              {"logFormSend", log},
              {"verFormSend", ver},
              {"computer_model", model}};
    int status;
    {
        RequestLimits limits(m_reply_limit, m_request_timeout, replyLimit(), uploadTimeout(form));
        // A record kept without a key is sent with a fresh one.
        m_extra_headers = {"Idempotency-Key: " + (idempotencyKey.empty() ? newIdempotencyKey() : idempotencyKey)};
        status = json_reply(shttp_post(apiBase() + "computerupload.json", form));
        m_extra_headers.clear();
    }
    if (isTryLater(status)) return 0;
    std::string url = read_upload_reply(status);
    if (m_store) m_store->saveCompletionUrl(url);
    return status;
}

bool ServerAPI::is_offline() { return m_offline.load(); }

// ---------------------------------------------------------------- update, ticket, Facebook

std::string ServerAPI::check_update() {
    // No version, an unreadable reply or a version equal to buildStamp gives an empty string;
    // otherwise the reply's url, or empty when it has none.
    std::lock_guard<std::mutex> lock(m_lock);
    RequestLimits limits(m_reply_limit, m_request_timeout, replyLimit(), requestTimeout());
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
    // Timeout 0 leaves no whole-request limit, only the connect and stall limits. The client key
    // is joined with ? or & as the address needs, so ".../ticket" becomes ".../ticket?client=KEY".
    // Returns perform's status without reading the reply.
    RequestLimits limits(m_reply_limit, m_request_timeout, replyLimit(), 0);
    std::string url = InstallSettings::get("SUPPORT_TICKET_URL");
    url += url.find('?') == std::string::npos ? "?client=" : "&client=";
    return shttp_post(url + InstallSettings::get("SUPPORT_CLIENT_KEY"), form);
}

std::string ServerAPI::get_id_from_token(const std::string& token) {
    std::lock_guard<std::mutex> lock(m_lock);
    RequestLimits limits(m_reply_limit, m_request_timeout, replyLimit(), requestTimeout());
    std::string escaped;
    // The token is URL-escaped before it goes into the query; any unreadable reply gives an empty
    // id.
    if (char* e = curl_easy_escape(nullptr, token.c_str(), static_cast<int>(token.size()))) {
        escaped = e;
        curl_free(e);
    }
    shttp_get(InstallSettings::get("FACEBOOK_GRAPH") + "me?access_token=" + escaped);
    rapidjson::Document doc;
    parseObject(doc, m_response);
    return isString(doc, "id") ? stringOf(doc, "id") : std::string();
}
