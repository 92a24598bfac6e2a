/*
 * Times each TLS connection until its request has arrived. watch installs an info callback on a
 * context, and onInfo attaches a Connection to each session when its handshake starts and adds it
 * to m_connections. The request handlers then move the deadline through headersArrived,
 * bodyArrived, bodyComplete and replied, while a watchdog thread shuts down any connection whose
 * deadline has passed. m_mutex guards the set and every Connection's timing fields. onFree removes
 * and deletes a Connection when its session is freed.
 */
#include "RequestDeadlines.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>

namespace {

// Where a context keeps its watcher.
int ctxIndex() {
    // A function-local static, so the index is reserved once, on first use, even when several
    // threads get here together.
    static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

}  // namespace

RequestDeadlines::RequestDeadlines(Limits limits) : m_limits(limits) {
    // The thread is started in the body, after m_limits and the other members are built, because
    // run reads them at once.
    m_watchdog = std::thread([this] { run(); });
}

RequestDeadlines::~RequestDeadlines() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Set under the lock so the watchdog cannot test m_stopping and then miss the notify.
        m_stopping = true;
    }
    m_wake.notify_all();
    m_watchdog.join();
}

// Where a TLS session keeps its connection, let go of whenever the library frees the session.
int RequestDeadlines::sslIndex() {
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, &RequestDeadlines::onFree);
    return index;
}

void RequestDeadlines::watch(SSL_CTX* ctx) {
    SSL_CTX_set_ex_data(ctx, ctxIndex(), this);
    SSL_CTX_set_info_callback(ctx, &RequestDeadlines::onInfo);
}

// A session starting its handshake: its connection is timed from now on.
void RequestDeadlines::onInfo(const SSL* ssl, int where, int) {
    // Handshake start fires again on renegotiation; a session that already has its Connection is
    // not added twice.
    if (!(where & SSL_CB_HANDSHAKE_START) || SSL_get_ex_data(ssl, sslIndex())) return;
    auto* owner = static_cast<RequestDeadlines*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), ctxIndex()));
    // A context never passed to watch has no owner, and a failed duplicate leaves the session
    // untimed.
    int fd = owner ? fcntl(SSL_get_fd(ssl), F_DUPFD_CLOEXEC, 0) : -1;
    if (fd < 0) return;
    auto* c = new Connection{owner, fd, Clock::now(), Clock::now(), 0, false};
    SSL_set_ex_data(const_cast<SSL*>(ssl), sslIndex(), c);
    std::lock_guard<std::mutex> lock(owner->m_mutex);
    // awaitHeaders writes the deadline and so expects m_mutex held, as it is here.
    owner->awaitHeaders(c);
    owner->m_connections.insert(c);
}

// The session is freed, just before the library closes its socket.
void RequestDeadlines::onFree(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
    auto* c = static_cast<Connection*>(ptr);
    if (!c) return;
    {
        // c leaves the set before its fd is closed and it is deleted, so the watchdog never shuts
        // down or reads a freed Connection.
        std::lock_guard<std::mutex> lock(c->owner->m_mutex);
        c->owner->m_connections.erase(c);
    }
    close(c->fd);
    delete c;
}

RequestDeadlines::Connection* RequestDeadlines::connectionOf(const httplib::Request& req) {
    // Plain connections, and sessions that never got a Connection, give null, and the phase
    // methods then do nothing.
    return req.ssl ? static_cast<Connection*>(SSL_get_ex_data(req.ssl, sslIndex())) : nullptr;
}

void RequestDeadlines::awaitHeaders(Connection* c) {
    c->phaseStart = Clock::now();
    c->deadline = c->phaseStart + std::chrono::seconds(m_limits.headerSeconds);
    c->bodyBytes = 0;
}

void RequestDeadlines::headersArrived(const httplib::Request& req) {
    Connection* c = connectionOf(req);
    if (!c) return;
    std::lock_guard<std::mutex> lock(m_mutex);
    c->phaseStart = Clock::now();
    c->bodyBytes = 0;
    c->deadline = c->phaseStart + std::chrono::seconds(m_limits.bodyGraceSeconds);
}

void RequestDeadlines::bodyArrived(const httplib::Request& req, size_t bytes) {
    Connection* c = connectionOf(req);
    if (!c) return;
    std::lock_guard<std::mutex> lock(m_mutex);
    c->bodyBytes += bytes;
    // The body's time grows with what has arrived. With 30 grace seconds and a rate of 512, 10240
    // bytes give 20000 ms, so the deadline is 50 s after the headers. The max with 1 keeps a zero
    // rate from dividing by zero.
    c->deadline = c->phaseStart + std::chrono::seconds(m_limits.bodyGraceSeconds) +
                  std::chrono::milliseconds(c->bodyBytes * 1000 / std::max<uint64_t>(1, m_limits.minBodyRate));
}

void RequestDeadlines::bodyComplete(const httplib::Request& req) {
    Connection* c = connectionOf(req);
    if (!c) return;
    std::lock_guard<std::mutex> lock(m_mutex);
    // The request is in, so nothing expires while it is handled; replied starts the clock again.
    c->deadline = Clock::time_point::max();
}

void RequestDeadlines::replied(const httplib::Request& req) {
    Connection* c = connectionOf(req);
    if (!c) return;
    std::lock_guard<std::mutex> lock(m_mutex);
    // The next request on a kept-alive connection gets headerSeconds from this reply.
    awaitHeaders(c);
}

void RequestDeadlines::run() {
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_stopping) {
        const auto now = Clock::now();
        for (Connection* c : m_connections) {
            // expired keeps a connection from being shut down and logged more than once.
            if (c->expired || c->deadline > now) continue;
            // Wakes the worker from its read; the library then ends the connection as a broken one.
            shutdown(c->fd, SHUT_RDWR);
            c->expired = true;
            std::cerr << "a connection closed: its request did not arrive in time" << std::endl;
        }
        // The lock is released while waiting, so handlers can update deadlines. Deadlines are
        // checked about every 200 ms and may be overshot by about that much.
        m_wake.wait_for(lock, std::chrono::milliseconds(200));
    }
}
