#pragma once
#include <curl/curl.h>

#include <atomic>
#include <boost/date_time/posix_time/ptime.hpp>
#include <rapidjson/fwd.h>
#include <map>
#include <mutex>
#include <string>
#include <vector>

class ClientStore;

// The client of the dive-log service, of Facebook's Graph API and of the support desk. Requests
// are synchronous and share one transfer handle, so a request holds the request lock from entry
// until its result is built. The session lives under its own short lock: the windows read it
// while a request runs without waiting for the network.
class ServerAPI {
public:
    // A request form: parts go out in ascending byte order of their names.
    typedef std::map<std::string, std::string> Form;

    // Initialises libcurl for the whole process; must outlive every client.
    class CurlInitializer {
    public:
        CurlInitializer();
        ~CurlInitializer();
        CurlInitializer(const CurlInitializer&) = delete;
        CurlInitializer& operator=(const CurlInitializer&) = delete;
    };

    static const std::string agent;
    // Defined in the engine's module, before the client it serves.
    static CurlInitializer curl_initializer;

    // The build stamp compared with the published one by the update check.
    static const std::string buildStamp;
    // The key under which the service publishes the agent for this platform.
    static std::string platformKey();
    // "NerelioAgent v1.0.1", the version sent with every upload.
    static std::string uploadVersion();

    // Every running transfer of the process stops at its next progress check (program ending).
    static void abortAll();

    ServerAPI();
    ~ServerAPI();
    ServerAPI(const ServerAPI&) = delete;
    ServerAPI& operator=(const ServerAPI&) = delete;

    // Where the session and the offline records are kept; without one nothing is kept.
    void setStore(ClientStore* store) { m_store = store; }

    // Account session.
    void login_email(const std::string& email, const std::string& password);
    void login_fb(const std::string& fbid, const std::string& fbtoken);
    // Replaces the session with the saved one (signed out when none is saved or it is
    // incomplete). The picture is fetched only when it is not the one already shown and no
    // request is running.
    void restore_login();
    void logoff();
    std::string user();
    std::string user_id();
    std::vector<unsigned char> user_picture();
    bool is_login_expired();

    // Dive upload. The texts are taken by value so a caller's temporary moves into the form.
    // cancel, when given, aborts the transfer once it turns true; the upload is then kept as an
    // offline record, as an unreachable service's is. A refusal of the session raises
    // SessionRefused; any other refusal ServiceRefusal.
    std::string computerupload(const std::string& model, std::string xml, std::string log,
                               const std::atomic<bool>* cancel = nullptr);
    // Sends an offline record again, with the signed-in session when there is one. The
    // idempotency key is the one the record was first sent with, so the service stores it once.
    int PendingUploadToServer(const std::string& user_id, const std::string& auth_token,
                              const std::string& apikey, const std::string& xml,
                              const std::string& log, const std::string& ver,
                              const std::string& model, const std::string& idempotencyKey = "");
    // True when the last computerupload found the service unreachable.
    bool is_offline();
    // The number of the offline record the last computerupload kept; -1 when it kept none.
    int offline_record() const { return m_offline_record.load(); }
    // Percent of the running upload's bytes sent so far.
    int upload_percent() const { return m_upload_percent.load(); }

    // Update check, support ticket, Facebook identity.
    std::string check_update();
    int send_log(const Form& form);
    std::string get_id_from_token(const std::string& token);

    // Where the cookies shared by all requests are kept.
    static std::string cookieFolder();
    static std::string cookieFile();

    // A completion address fit to be stored and opened: https, of sane length, no spaces.
    static bool isAcceptableAddress(const std::string& url);
    // A fresh random key for the Idempotency-Key header.
    static std::string newIdempotencyKey();

protected:
    // Takes over the session from the sign-in reply in m_response (status is the reply's HTTP
    // status); callers hold m_lock.
    void get_user_info(int status);
    // Throws the service's refusal, or names the field missing, unless the sign-in reply says
    // it succeeded.
    void check_login_reply(const rapidjson::Document& doc, int status);

    // The transport; callers hold m_lock. Each returns the final HTTP status, 0 when no
    // acceptable reply arrived (unreachable, aborted, too slow, too large, redirected away).
    int shttp_get(const std::string& url);
    int shttp_post(const std::string& url, const Form& form);
    int perform(const std::string& url, const Form* form);
    int prepare_request(const std::string& url);
    // Parts of prepare_request and perform: what stops a transfer (time-outs, cancel), the
    // cookie jar, and a POST's headers and form.
    void set_stop_options();
    void set_cookie_options();
    void set_post_form(const Form& form);
    void reinit_curl_handle();
    void reset_req_header();
    void add_header_param(const std::string& name, const std::string& value);
    void reset_req_form();
    void add_form_param(const std::string& name, const std::string& value);
    size_t writer(const char* data, size_t size, size_t count);
    size_t header_writer(const char* data, size_t size, size_t count);
    static size_t common_writer(char* data, size_t size, size_t count, void* client);
    static size_t common_header_writer(char* data, size_t size, size_t count, void* client);
    static int progress(void* client, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal,
                        curl_off_t ulnow);

    // The status of a request whose reply must be JSON: 0, as for a reply that never came, when
    // the reply nests too deep to be read.
    int json_reply(int status);
    // True when the last request's reply came but was refused unread (too large, too deep).
    bool reply_refused() const { return m_reply_too_large || m_reply_too_deep; }

    std::string apiBase() const;
    // Reads the upload reply in m_response; returns its completion address.
    std::string read_upload_reply(int status);
    // The service's message in m_response, when it gave one.
    std::string reply_message();
    void store_offline_record(const Form& form);
    // The session's token and user id, copied under the session lock.
    void session_credentials(std::string& user_id, std::string& token);
    // Fetches the picture at url into a new vector (empty when it cannot be had); holds m_lock.
    std::vector<unsigned char> fetch_picture(const std::string& url);

    // One request at a time uses the transfer handle and its buffers.
    std::mutex m_lock;
    // Guards the session fields; never held across a request.
    mutable std::mutex m_session_lock;

    ClientStore* m_store = nullptr;
    std::atomic<bool> m_offline{false};
    std::atomic<int> m_offline_record{-1};
    CURL* m_curl = nullptr;
    curl_slist* m_headers = nullptr;
    curl_mime* m_form = nullptr;
    std::string m_url;
    std::string m_response_headers;
    std::string m_response;
    std::string m_redirect_url;
    // Extra headers of the next POST ("Name: value").
    std::vector<std::string> m_extra_headers;
    // Most bytes the reply of the running request may have.
    size_t m_reply_limit = 0;
    bool m_reply_too_large = false;
    bool m_reply_too_deep = false;
    // Whole-request limit in seconds for the running request; 0 for none.
    long m_request_timeout = 0;
    const std::atomic<bool>* m_cancel = nullptr;
    std::atomic<int> m_upload_percent{0};

    // The session, under m_session_lock.
    std::string m_token;
    std::string m_user;
    std::string m_user_id;
    std::string m_picture_url;
    std::vector<unsigned char> m_user_picture;
    boost::posix_time::ptime m_expiration;
};
