#pragma once
#include <httplib.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "RequestDeadlines.h"
#include "ServiceStore.h"

// A local stand-in for the outside services the agent talks to: the dive-log service's API and web
// pages, the support desk's ticket API and Facebook's OAuth dialog and Graph API, all over HTTPS on
// 127.0.0.1. With the control switch on, a test can make any address misbehave and read back the
// requests as they arrived.
class StandInService {
public:
    struct Options {
        std::string certFile;
        std::string keyFile;
        int port = 0;
        bool control = false;
        std::string apiKey;
        std::string supportClientKey;
        std::string facebookAppId;
        std::string publishedVersion = "20141029";
        std::string facebookUserId = "100000000000001";
        std::string facebookUserName = "Demo Facebook Diver";
        int64_t sessionSeconds = 14 * 24 * 3600;
        // Larger request bodies are refused with 413 before they are read.
        uint64_t maxBodyBytes = 64ull << 20;
        // A connection that moves nothing for this long is closed.
        int readTimeoutSeconds = 5;
        // However it trickles, a request's headers must arrive within this time, and its body
        // within it plus a second for every minBodyRate bytes.
        int requestDeadlineSeconds = 30;
        uint64_t minBodyRate = 512;
        int writeTimeoutSeconds = 5;
        // Workers: enough that clients trickling within the time-outs leave some free.
        int threads = 64;
    };

    // One part of a request form, as it arrived.
    struct Part {
        std::string name;
        std::string filename;
        std::string contentType;
        std::string value;  // its beginning only, once the form is read
        size_t size = 0;
    };

    StandInService(Options options, ServiceStore& store);
    ~StandInService();

    // Binds 127.0.0.1 on the given or an ephemeral port; returns the port, or -1.
    int bind();
    // Serves until stop().
    bool run();
    void stop();
    std::string base() const { return m_base; }

private:
    struct Fault {
        std::string kind;  // "reply", "stall" or "drop"
        int status = 200;
        std::string body;
        std::string contentType = "application/json";
        std::string location;
        int seconds = 3600;
        int remaining = -1;  // requests left; -1: until cleared
    };
    typedef std::map<std::string, std::string> Fields;
    typedef std::function<void(const httplib::Request&, httplib::Response&, const Fields&)> Route;

    void limits();
    // Refuses a body whose announced length is over the limit or not a number.
    bool tooLarge(const httplib::Request& req, httplib::Response& res);
    // Refuses an upload that is not a form, from its headers.
    bool notAForm(const httplib::Request& req, httplib::Response& res);
    std::string overLimit() const;
    std::string completionUrl(int64_t id, const std::string& token) const;
    void routes();
    void get(const std::string& pattern, Route route);
    void post(const std::string& pattern, Route route);
    void serve(const httplib::Request& req, httplib::Response& res, const std::vector<Part>& parts,
               const Fields& fields, const Route& route);
    void record(const httplib::Request& req, const std::vector<Part>& parts);
    bool applyFault(const httplib::Request& req, httplib::Response& res);
    bool controlAllowed(const httplib::Request& req, httplib::Response& res);

    // The routes' handlers, one per address: the test controls, the service's API and pages,
    // the support desk and Facebook.
    void controlFault(const httplib::Request&, httplib::Response&, const Fields&);
    void controlClear(const httplib::Request&, httplib::Response&, const Fields&);
    void controlRequests(const httplib::Request&, httplib::Response&, const Fields&);
    void controlUpload(const httplib::Request&, httplib::Response&, const Fields&);
    void controlCount(const httplib::Request&, httplib::Response&, const Fields&);
    void picture(const httplib::Request&, httplib::Response&, const Fields&);
    void completionPage(const httplib::Request&, httplib::Response&, const Fields&);
    void downloadPage(const httplib::Request&, httplib::Response&, const Fields&);
    void signedInPage(const httplib::Request&, httplib::Response&, const Fields&);
    void homePage(const httplib::Request&, httplib::Response&, const Fields&);
    void notFound(const httplib::Request&, httplib::Response&, const Fields&);
    void loginEmail(const httplib::Request&, httplib::Response&, const Fields&);
    void loginFacebook(const httplib::Request&, httplib::Response&, const Fields&);
    void upload(const httplib::Request&, httplib::Response&, const Fields&);
    void version(const httplib::Request&, httplib::Response&, const Fields&);
    void ticket(const httplib::Request&, httplib::Response&, const Fields&);
    void oauthDialog(const httplib::Request&, httplib::Response&, const Fields&);
    void graphMe(const httplib::Request&, httplib::Response&, const Fields&);
    void signedIn(httplib::Response& res, const ServiceStore::Account& account);

    Options m_options;
    ServiceStore& m_store;
    // Outlives the server, whose sessions it watches.
    RequestDeadlines m_deadlines;
    httplib::SSLServer m_server;
    std::string m_base;

    std::mutex m_mutex;
    std::condition_variable m_stopping;
    bool m_stopped = false;
    std::map<std::string, Fault> m_faults;  // by address prefix
    std::vector<std::string> m_records;     // the requests, one JSON object each
};
