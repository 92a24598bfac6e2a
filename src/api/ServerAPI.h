#pragma once
#include <curl/curl.h>

#include <boost/date_time/posix_time/ptime.hpp>
#include <map>
#include <mutex>
#include <string>
#include <vector>

// The client of the dive-log service, of Facebook's Graph API and of the support desk. Requests
// are synchronous and share one transfer handle, so every public operation holds the client's
// lock from entry until its result is built.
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

    ServerAPI();
    ~ServerAPI();
    ServerAPI(const ServerAPI&) = delete;
    ServerAPI& operator=(const ServerAPI&) = delete;

    // Account session.
    void login_email(const std::string& email, const std::string& password);
    void login_fb(const std::string& fbid, const std::string& fbtoken);
    void restore_login();
    void logoff();
    std::string user();
    std::string user_id();
    const std::vector<unsigned char>& user_picture();
    bool is_login_expired();

    // Dive upload. The texts are taken by value so a caller's temporary moves into the form.
    std::string computerupload(const std::string& model, std::string xml, std::string log);
    int PendingUploadToServer(const std::string& user_id, const std::string& auth_token,
                              const std::string& apikey, const std::string& xml,
                              const std::string& log, const std::string& ver,
                              const std::string& model);
    // True when the last computerupload found the service unreachable.
    bool is_offline();

    // Update check, support ticket, Facebook identity.
    std::string check_update();
    int send_log(const Form& form);
    std::string get_id_from_token(const std::string& token);

    // Where the cookies shared by all requests are kept.
    static std::string cookieFolder();
    static std::string cookieFile();

protected:
    // Takes over the session from the sign-in reply in m_response; callers hold m_lock.
    void get_user_info();

    // The transport; callers hold m_lock.
    int shttp_get(const std::string& url);
    int shttp_post(const std::string& url, const Form& form);
    int prepare_request(const std::string& url);
    void reinit_curl_handle();
    void reset_req_header();
    void add_header_param(const std::string& name, const std::string& value);
    void reset_req_form();
    void add_form_param(const std::string& name, const std::string& value);
    size_t writer(const char* data, size_t size, size_t count);
    size_t header_writer(const char* data, size_t size, size_t count);
    static size_t common_writer(char* data, size_t size, size_t count, void* client);
    static size_t common_header_writer(char* data, size_t size, size_t count, void* client);

    std::string apiBase() const;
    // Reads the upload reply in m_response; returns its completion address.
    std::string read_upload_reply();
    void store_offline_record(const Form& form);

    std::mutex m_lock;

    bool m_offline = false;
    CURL* m_curl = nullptr;
    curl_slist* m_headers = nullptr;
    curl_mime* m_form = nullptr;
    std::string m_url;
    std::string m_response_headers;
    std::string m_response;
    std::string m_redirect_url;
    std::string m_token;
    std::string m_user;
    std::string m_user_id;
    std::vector<unsigned char> m_user_picture;
    boost::posix_time::ptime m_expiration;
    long m_follow_location = 1;
};
