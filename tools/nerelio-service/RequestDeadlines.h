#pragma once
#include <httplib.h>
#include <openssl/ssl.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <thread>

// Time limits on the arrival of each request. The server library's read time-out starts again
// with every byte, so a client sending a byte every few seconds would keep a worker for ever and
// a few dozen such clients would take them all. Here every TLS connection is watched from its
// handshake on, and a watchdog shuts it down once its request is overdue: the handshake and the
// headers of a request have headerSeconds (counted from the connection or from the last reply);
// the body then has bodyGraceSeconds plus one second for every minBodyRate bytes it brought.
// Handling a request and writing its reply are not timed here.
class RequestDeadlines {
public:
    struct Limits {
        int headerSeconds = 30;
        int bodyGraceSeconds = 30;
        uint64_t minBodyRate = 512;  // bytes per second, on average
    };

    explicit RequestDeadlines(Limits limits);
    ~RequestDeadlines();
    RequestDeadlines(const RequestDeadlines&) = delete;
    RequestDeadlines& operator=(const RequestDeadlines&) = delete;

    // Watches the connections of every TLS session made from ctx; once per context.
    void watch(SSL_CTX* ctx);

    // The phases of a request, told by its handlers on the thread that serves it.
    void headersArrived(const httplib::Request& req);
    void bodyArrived(const httplib::Request& req, size_t bytes);
    void bodyComplete(const httplib::Request& req);
    void replied(const httplib::Request& req);

private:
    typedef std::chrono::steady_clock Clock;
    struct Connection {
        RequestDeadlines* owner;
        int fd;  // a duplicate: the library may close its own and reuse the number meanwhile
        Clock::time_point phaseStart;
        Clock::time_point deadline;
        uint64_t bodyBytes = 0;
        bool expired = false;
    };

    static int sslIndex();
    static void onInfo(const SSL* ssl, int where, int ret);
    static void onFree(void* parent, void* ptr, CRYPTO_EX_DATA* ad, int idx, long argl, void* argp);
    static Connection* connectionOf(const httplib::Request& req);
    void awaitHeaders(Connection* c);
    void run();

    Limits m_limits;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stopping = false;
    std::set<Connection*> m_connections;
    std::thread m_watchdog;
};
