#include "StandInService.h"

#include "CompletionPage.h"
#include "DiveDocumentReader.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <memory>

namespace {

typedef rapidjson::Writer<rapidjson::StringBuffer> JsonWriter;

// Passing the length writes the whole value, including any embedded NUL bytes, which a C-string
// overload would cut short.
void key(JsonWriter& w, const char* name, const std::string& value) {
    w.Key(name);
    w.String(value.data(), static_cast<rapidjson::SizeType>(value.size()));
}

// Runs the builder on a fresh writer and copies the buffer out; every caller opens and closes
// exactly one object or array.
std::string jsonText(const std::function<void(JsonWriter&)>& build) {
    rapidjson::StringBuffer buffer;
    JsonWriter w(buffer);
    build(w);
    return std::string(buffer.GetString(), buffer.GetSize());
}

void replyJson(httplib::Response& res, int status, const std::string& body) {
    res.status = status;
    res.set_content(body, "application/json");
}

// The body of every refusal, e.g. {"success":false,"message":"Unknown API key"}.
std::string refusal(const std::string& message) {
    return jsonText([&](JsonWriter& w) {
        w.StartObject();
        w.Key("success");
        w.Bool(false);
        key(w, "message", message);
        w.EndObject();
    });
}

// The default status 200 leaves the failure in the body alone; callers pass 400, 401 or 500 where
// the status must show it too.
void refuse(httplib::Response& res, const std::string& message, int status = 200) {
    replyJson(res, status, refusal(message));
}

// A complete reply after which the server closes the connection, for requests whose body is left
// unread: the unread bytes must not be taken for the next request.
void replyAndClose(httplib::Response& res, int status, const std::string& body) {
    res.status = status;
    res.set_header("Connection", "close");
    // Held by a shared pointer so the provider lambda, which runs after this function returns,
    // still owns the text.
    auto text = std::make_shared<std::string>(body);
    res.set_content_provider(text->size(), "application/json",
                             [text](size_t offset, size_t length, httplib::DataSink& sink) {
                                 sink.write(text->data() + offset, length);
                                 return false;  // ends the connection with the reply sent
                             });
}

// A decimal number without sign or spaces, as Content-Length must be.
bool parseLength(const std::string& text, uint64_t& out) {
    // Twenty or more digits could overflow uint64_t. Nineteen digits are at most
    // 9999999999999999999, which fits, so strtoull cannot overflow here. Signs, spaces and an
    // empty header are refused, although strtoull alone would accept them or read 0.
    if (text.empty() || text.size() > 19) return false;
    for (char c : text)
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    out = std::strtoull(text.c_str(), nullptr, 10);
    return true;
}

bool parseId(const std::string& text, int64_t& out) {
    errno = 0;
    char* end = nullptr;
    long long n = std::strtoll(text.c_str(), &end, 10);
    // The text counts only if strtoll consumed all of it without overflow: "12a" and "" fail, and
    // so do twenty 9s, which set errno to ERANGE.
    if (text.empty() || *end != '\0' || errno != 0) return false;
    out = n;
    return true;
}

// A minimal HTML page whose heading repeats the title; the HTML addresses use it for their own
// replies and for their 400 and 404 errors.
void page(httplib::Response& res, int status, const std::string& title, const std::string& text) {
    res.status = status;
    res.set_content("<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>" + title +
                        "</title></head><body><h1>" + title + "</h1><p>" + text + "</p></body></html>",
                    "text/html; charset=utf-8");
}

// A missing field and an empty one both read as empty, so handlers that test empty() cannot tell
// the two apart.
std::string field(const std::map<std::string, std::string>& fields, const char* name) {
    auto it = fields.find(name);
    return it == fields.end() ? std::string() : it->second;
}

int64_t now() { return static_cast<int64_t>(std::time(nullptr)); }

// Unix time as UTC ISO-8601, e.g. 0 gives 1970-01-01T00:00:00Z; the 32 bytes hold those 20
// characters plus the NUL with room to spare.
std::string utcText(int64_t t) {
    std::time_t tt = static_cast<std::time_t>(t);
    std::tm tm{};
    gmtime_r(&tt, &tm);
    char text[32];
    strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

// Empty or non-numeric text gives the fallback, and so does out-of-range text, since stoi throws
// for both. stoi reads a leading number and ignores the rest, so "30s" gives 30.
int numberOr(const std::string& text, int fallback) {
    try {
        return text.empty() ? fallback : std::stoi(text);
    } catch (const std::exception&) {
        return fallback;
    }
}

// A 16 x 16 PNG, the picture of every user.
const unsigned char kPicture[] = {
    0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52,
    0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x10, 0x08, 0x02, 0x00, 0x00, 0x00, 0x90, 0x91, 0x68,
    0x36, 0x00, 0x00, 0x00, 0x16, 0x49, 0x44, 0x41, 0x54, 0x78, 0xda, 0x63, 0x90, 0xef, 0x3f, 0x41,
    0x12, 0x62, 0x18, 0xd5, 0x30, 0xaa, 0x61, 0xf8, 0x6a, 0x00, 0x00, 0x2b, 0x94, 0x76, 0x10, 0x71,
    0xda, 0xe2, 0x19, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};

// A part's value is cut to this many bytes (65536) for the record, while Part::size keeps its full
// length and the field keeps the whole value.
const size_t kRecordedValue = 64 * 1024;
// Longer keys are refused rather than stored.
const size_t kMaxIdempotencyKey = 200;

}  // namespace

// The initializers read m_options, not the moved-from parameter; this works because m_options is
// declared, and so built, before m_deadlines and m_server. Headers and body share
// requestDeadlineSeconds as their deadline.
StandInService::StandInService(Options options, ServiceStore& store)
    : m_options(std::move(options)),
      m_store(store),
      m_deadlines(RequestDeadlines::Limits{m_options.requestDeadlineSeconds, m_options.requestDeadlineSeconds,
                                           m_options.minBodyRate}),
      m_server(m_options.certFile.c_str(), m_options.keyFile.c_str()) {
    // Both only configure m_server, so they must finish before bind() and run() start serving.
    limits();
    routes();
}

// Wakes any request stalled by a fault and asks the server to stop before the members it uses are
// destroyed.
StandInService::~StandInService() { stop(); }

int StandInService::bind() {
    // is_valid() is false when the SSL context could not be set up from the certificate and key,
    // and binding is then not tried.
    if (!m_server.is_valid()) return -1;
    int port = m_options.port;
    // Port 0 asks for an ephemeral port: bind_to_any_port returns the chosen port or -1, so the
    // port > 0 test below covers both outcomes.
    if (port == 0) {
        port = m_server.bind_to_any_port("127.0.0.1");
    } else if (!m_server.bind_to_port("127.0.0.1", port)) {
        port = -1;
    }
    if (port > 0) m_base = "https://127.0.0.1:" + std::to_string(port) + "/";
    return port;
}

// Blocks this thread accepting connections until stop() or a listening failure.
bool StandInService::run() { return m_server.listen_after_bind(); }

void StandInService::stop() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Set under the lock so a stall's wait_for predicate cannot miss the change between
        // checking it and sleeping.
        m_stopped = true;
    }
    m_stopping.notify_all();
    m_server.stop();
}

void StandInService::limits() {
    m_server.set_read_timeout(m_options.readTimeoutSeconds, 0);
    m_server.set_write_timeout(m_options.writeTimeoutSeconds, 0);
    // The library's own bound too, for any body read outside the form handlers.
    m_server.set_payload_max_length(static_cast<size_t>(m_options.maxBodyBytes));
    // At least one worker, even if threads is set to 0 or less.
    size_t threads = static_cast<size_t>(std::max(1, m_options.threads));
    m_server.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
    if (SSL_CTX* ctx = m_server.ssl_context()) m_deadlines.watch(ctx);
    // Both run before any of the body is read.
    m_server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
        // Ends the header phase of this request's deadline before either check can reply.
        m_deadlines.headersArrived(req);
        // Each refusal writes a reply with Connection: close, so Handled skips routing and the
        // unread body is never parsed as the next request.
        return tooLarge(req, res) || notAForm(req, res) ? httplib::Server::HandlerResponse::Handled
                                                        : httplib::Server::HandlerResponse::Unhandled;
    });
    m_server.set_expect_100_continue_handler([this](const httplib::Request& req, httplib::Response& res) {
        // For a client sending Expect: 100-continue, returning the refusal's status (400, 413 or
        // 415) instead of 100 tells it not to send the body. The check has already set res.status
        // before it returns true.
        return tooLarge(req, res) || notAForm(req, res) ? res.status : 100;
    });
    // Called once a reply is written: the connection may carry the next request.
    m_server.set_logger([this](const httplib::Request& req, const httplib::Response&) { m_deadlines.replied(req); });
}

bool StandInService::tooLarge(const httplib::Request& req, httplib::Response& res) {
    // Without Content-Length (e.g. a chunked body) the size is unknown here, and post() counts the
    // bytes as they arrive instead.
    if (!req.has_header("Content-Length")) return false;
    uint64_t length = 0;
    bool valid = parseLength(req.get_header_value("Content-Length"), length);
    // A length equal to the limit passes: with the default 64 MiB, 67108864 is accepted and
    // 67108865 gets 413.
    if (valid && length <= m_options.maxBodyBytes) return false;
    std::cerr << req.method << " " << req.path << ": refused, body of "
              << req.get_header_value("Content-Length") << " bytes" << std::endl;
    // Refused requests are still recorded, with no parts, unless they are control addresses, which
    // are never recorded.
    if (m_options.control && req.path.compare(0, 9, "/control/") != 0) record(req, {});
    if (!valid) {
        replyAndClose(res, 400, refusal("The request's Content-Length is not a number"));
    } else {
        replyAndClose(res, 413, overLimit());
    }
    return true;
}

bool StandInService::notAForm(const httplib::Request& req, httplib::Response& res) {
    // Only the upload address must be multipart; other POST addresses may send url-encoded bodies,
    // which post() parses.
    if (req.method != "POST" || req.path != "/api/computerupload.json" || req.is_multipart_form_data())
        return false;
    std::cerr << req.method << " " << req.path << ": refused, a body of type '"
              << req.get_header_value("Content-Type") << "'" << std::endl;
    if (m_options.control) record(req, {});
    replyAndClose(res, 415, refusal("Dives are sent as multipart/form-data"));
    return true;
}

std::string StandInService::overLimit() const {
    // With the default limit this reads "...than the service accepts (67108864 bytes)".
    return refusal("The upload is larger than the service accepts (" + std::to_string(m_options.maxBodyBytes) +
                   " bytes)");
}

void StandInService::get(const std::string& pattern, Route route) {
    m_server.Get(pattern, [this, route](const httplib::Request& req, httplib::Response& res) {
        Fields fields;
        // A GET has no body to wait for, so its body phase is marked complete before the handler
        // runs.
        m_deadlines.bodyComplete(req);
        // Only the query string gives fields; emplace keeps the first value of a repeated name.
        for (const auto& p : req.params) fields.emplace(p.first, p.second);
        serve(req, res, {}, fields, route);
    });
}

void StandInService::post(const std::string& pattern, Route route) {
    m_server.Post(pattern, [this, route](const httplib::Request& req, httplib::Response& res,
                                         const httplib::ContentReader& reader) {
        std::vector<Part> parts;
        Fields fields;
        // Bodies without a length (chunked) are counted as they arrive.
        uint64_t received = 0;
        // Each chunk feeds the deadline and the running total. Once the total passes maxBodyBytes,
        // the callback returns false, reading stops and complete stays false. E.g. with a limit of
        // 100, chunks of 60 and 50 make 110 and stop the read at the second chunk.
        auto within = [&](size_t length) {
            m_deadlines.bodyArrived(req, length);
            received += length;
            return received <= m_options.maxBodyBytes;
        };
        bool complete = false;
        if (req.is_multipart_form_data()) {
            complete = reader(
                [&](const httplib::MultipartFormData& header) {
                    // Each header starts a new part; the data chunks that follow are appended to
                    // the last part started.
                    parts.push_back(Part{header.name, header.filename, header.content_type, {}, 0});
                    return true;
                },
                [&](const char* data, size_t length) {
                    // Data before any part header has nowhere to go and stops the read.
                    if (!within(length) || parts.empty()) return false;
                    parts.back().value.append(data, length);
                    return true;
                });
            // The values move to the fields; the parts keep what the record shows.
            for (auto& p : parts) {
                // size takes the full length before the value is cut: a 102400-byte file keeps
                // size 102400 but only 65536 bytes in its record.
                p.size = p.value.size();
                std::string value = std::move(p.value);
                p.value = value.substr(0, kRecordedValue);
                // Of two parts with the same name, the first becomes the field.
                fields.emplace(p.name, std::move(value));
            }
        } else {
            std::string body;
            complete = reader([&](const char* data, size_t length) {
                if (!within(length)) return false;
                body.append(data, length);
                return true;
            });
            httplib::Params params;
            // Any body that is not multipart is read as url-encoded text, the same format as a
            // query string.
            httplib::detail::parse_query_text(body, params);
            for (const auto& p : params) fields.emplace(p.first, p.second);
        }
        // Ends the body phase whether or not the read succeeded.
        m_deadlines.bodyComplete(req);
        if (!complete) {
            // Half a form is never acted on.
            std::cerr << req.method << " " << req.path << ": body not read whole" << std::endl;
            if (m_options.control && req.path.compare(0, 9, "/control/") != 0) record(req, parts);
            // Going over the limit gives 413, as the header check does; any other incomplete read,
            // such as a client closing mid-body, gives 400.
            if (received > m_options.maxBodyBytes)
                return replyAndClose(res, 413, overLimit());
            return replyAndClose(res, 400, refusal("The request's body could not be read"));
        }
        // Query parameters are added after the body fields, so a name present in both keeps its
        // body value.
        for (const auto& p : req.params) fields.emplace(p.first, p.second);
        serve(req, res, parts, fields, route);
    });
}

void StandInService::serve(const httplib::Request& req, httplib::Response& res, const std::vector<Part>& parts,
                           const Fields& fields, const Route& route) {
    std::cerr << req.method << " " << req.path << std::endl;
    // Control addresses are never recorded and never given faults; they only pass through
    // controlAllowed.
    bool control = req.path.compare(0, 9, "/control/") == 0;
    // Requests are kept (in memory, passwords included) only for tests that steer the service.
    if (!control && m_options.control) record(req, parts);
    // Every reply carries a visit cookie until the client sends it back.
    if (req.get_header_value("Cookie").find("nerelio_visit=") == std::string::npos)
        res.set_header("Set-Cookie", "nerelio_visit=" + ServiceStore::randomHex(8) + "; Path=/; Secure; HttpOnly");
    if (control) {
        if (!controlAllowed(req, res)) return;
    } else if (applyFault(req, res)) {
        return;
    }
    // A handler that throws, for instance when a store call fails, is answered with 500 and the
    // exception's message as {"error": ...}.
    try {
        route(req, res, fields);
    } catch (const std::exception& e) {
        replyJson(res, 500, jsonText([&](JsonWriter& w) {
                      w.StartObject();
                      key(w, "error", e.what());
                      w.EndObject();
                  }));
    }
}

void StandInService::record(const httplib::Request& req, const std::vector<Part>& parts) {
    // The entry is built before the lock is taken, so only the append is serialised.
    std::string entry = jsonText([&](JsonWriter& w) {
        w.StartObject();
        key(w, "method", req.method);
        key(w, "path", req.path);
        w.Key("query");
        w.StartObject();
        // Parameter and header names become JSON keys; a repeated name writes the same key twice
        // in one object.
        for (const auto& p : req.params) key(w, p.first.c_str(), p.second);
        w.EndObject();
        w.Key("headers");
        w.StartObject();
        for (const auto& h : req.headers) key(w, h.first.c_str(), h.second);
        w.EndObject();
        w.Key("parts");
        w.StartArray();
        for (const auto& p : parts) {
            w.StartObject();
            key(w, "name", p.name);
            key(w, "filename", p.filename);
            key(w, "content_type", p.contentType);
            w.Key("size");
            w.Uint64(p.size);
            key(w, "value", p.value.substr(0, kRecordedValue));
            w.EndObject();
        }
        w.EndArray();
        w.EndObject();
    });
    std::lock_guard<std::mutex> lock(m_mutex);
    m_records.push_back(std::move(entry));
}

bool StandInService::applyFault(const httplib::Request& req, httplib::Response& res) {
    Fault fault;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Picks the longest matching prefix: with faults on /api/ and on /api/login_email, a
        // request to /api/login_email gets the second.
        auto it = m_faults.end();
        for (auto f = m_faults.begin(); f != m_faults.end(); ++f)
            if (req.path.compare(0, f->first.size(), f->first) == 0 &&
                (it == m_faults.end() || f->first.size() > it->first.size()))
                it = f;
        if (it == m_faults.end()) return false;
        // Copied so the fault can be applied after the lock is released, even if the entry is
        // erased.
        fault = it->second;
        // A count of 3 serves three requests and then removes the fault; a count of 0 or less
        // never counts down and stays until cleared.
        if (it->second.remaining > 0 && --it->second.remaining == 0) m_faults.erase(it);
    }
    if (fault.kind == "stall") {
        // wait_for releases m_mutex while sleeping, so other requests and controls keep working.
        // It wakes after the fault's seconds (3600 by default) or as soon as stop() sets
        // m_stopped, then answers 503.
        std::unique_lock<std::mutex> lock(m_mutex);
        m_stopping.wait_for(lock, std::chrono::seconds(fault.seconds), [this] { return m_stopped; });
        replyJson(res, 503, "{}");
    } else if (fault.kind == "drop") {
        // Promise a long body, send a piece of it and close the connection.
        res.set_content_provider(4096, "application/json",
                                 [](size_t, size_t, httplib::DataSink& sink) {
                                     sink.write("{\"success\":", 11);
                                     return false;
                                 });
    } else {
        // A "reply" fault sends its status, an optional Location for redirects, and its body,
        // whose type defaults to application/json.
        res.status = fault.status;
        if (!fault.location.empty()) res.set_header("Location", fault.location);
        res.set_content(fault.body, fault.contentType);
    }
    return true;
}

bool StandInService::controlAllowed(const httplib::Request& req, httplib::Response& res) {
    // remote_addr is the peer's address as text, so only a loopback IPv4 client matches.
    if (m_options.control && req.remote_addr == "127.0.0.1") return true;
    page(res, 404, "Not found", "No such page.");
    return false;
}

void StandInService::routes() {
    using Handler = void (StandInService::*)(const httplib::Request&, httplib::Response&, const Fields&);
    struct Entry {
        bool post;
        const char* pattern;
        Handler handler;
    };
    // Patterns of one method are registered in table order and tried in that order, each as a full
    // match. "/" therefore matches only the root, and the catch-all ".*" entries must stay last.
    static const Entry table[] = {
        // control, for tests
        {true, "/control/fault", &StandInService::controlFault},
        {true, "/control/clear", &StandInService::controlClear},
        {false, "/control/requests", &StandInService::controlRequests},
        {false, R"(/control/upload/(\d+))", &StandInService::controlUpload},
        {false, R"(/control/count/(\w+))", &StandInService::controlCount},
        // the dive-log service's API
        {true, "/api/login_email", &StandInService::loginEmail},
        {true, "/api/login_fb", &StandInService::loginFacebook},
        {true, "/api/computerupload.json", &StandInService::upload},
        {false, "/api/version/(agent_linux|agent_osx)", &StandInService::version},
        // the service's web pages
        {false, R"(/pictures/(\d+)\.png)", &StandInService::picture},
        {false, R"(/uploads/(\d+)/complete)", &StandInService::completionPage},
        {false, R"(/download/(agent_linux|agent_osx))", &StandInService::downloadPage},
        {false, "/connect/login_success.html", &StandInService::signedInPage},
        {false, "/", &StandInService::homePage},
        // the support desk
        {true, "/desk/api/v1/tickets.json", &StandInService::ticket},
        // Facebook
        {false, "/facebook/dialog/oauth", &StandInService::oauthDialog},
        {false, "/graph/me", &StandInService::graphMe},
        // Anything else is recorded and may be given a fault like any known address.
        {false, ".*", &StandInService::notFound},
        {true, ".*", &StandInService::notFound},
    };
    for (const Entry& e : table) {
        // Binds each member-function pointer to this, so every handler shares the Route signature
        // and runs on the service's state.
        Route route = [this, handler = e.handler](const httplib::Request& q, httplib::Response& r,
                                                  const Fields& f) { (this->*handler)(q, r, f); };
        if (e.post)
            post(e.pattern, std::move(route));
        else
            get(e.pattern, std::move(route));
    }
}

// Absent or non-numeric fields fall back to status 200, 3600 seconds and count -1 (until cleared).
// A new fault on the same path replaces the old one.
void StandInService::controlFault(const httplib::Request&, httplib::Response& res, const Fields& f) {
    Fault fault;
    fault.kind = field(f, "kind");
    fault.status = numberOr(field(f, "status"), 200);
    fault.body = field(f, "body");
    if (!field(f, "content_type").empty()) fault.contentType = field(f, "content_type");
    fault.seconds = numberOr(field(f, "seconds"), 3600);
    fault.remaining = numberOr(field(f, "count"), -1);
    fault.location = field(f, "location");
    std::string path = field(f, "path");
    // A missing path or an unknown kind is refused before m_faults changes.
    if (path.empty() || (fault.kind != "reply" && fault.kind != "stall" && fault.kind != "drop")) {
        replyJson(res, 400, "{\"error\":\"path and kind (reply, stall, drop) are required\"}");
        return;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_faults[path] = fault;
    replyJson(res, 200, "{}");
}

// Faults and records are cleared together; accounts, uploads and tickets in the store are left as
// they are.
void StandInService::controlClear(const httplib::Request&, httplib::Response& res, const Fields&) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_faults.clear();
    m_records.clear();
    replyJson(res, 200, "{}");
}

void StandInService::controlRequests(const httplib::Request&, httplib::Response& res, const Fields&) {
    std::string body = "[";
    std::lock_guard<std::mutex> lock(m_mutex);
    // Each record is already a JSON object, so joining them with commas inside brackets gives a
    // JSON array, and [] when nothing has been recorded.
    for (size_t i = 0; i < m_records.size(); ++i) body += (i ? "," : "") + m_records[i];
    replyJson(res, 200, body + "]");
}

void StandInService::controlUpload(const httplib::Request& req, httplib::Response& res, const Fields&) {
    int64_t id = 0;
    std::map<std::string, std::string> upload;
    // An id too large for int64_t leaves upload empty and gives 404.
    if (parseId(req.matches[1], id)) upload = m_store.upload(id);
    // Adds the completion page address, built exactly as in the upload's reply, whenever the
    // upload has a token.
    if (!upload.empty() && !upload["completion_token"].empty())
        upload["completion_form_url"] = completionUrl(id, upload["completion_token"]);
    replyJson(res, upload.empty() ? 404 : 200, jsonText([&](JsonWriter& w) {
                  w.StartObject();
                  for (const auto& f : upload) key(w, f.first.c_str(), f.second);
                  w.EndObject();
              }));
}

void StandInService::controlCount(const httplib::Request& req, httplib::Response& res, const Fields&) {
    replyJson(res, 200, "{\"count\":" + std::to_string(m_store.count(req.matches[1])) + "}");
}

void StandInService::picture(const httplib::Request&, httplib::Response& res, const Fields&) {
    // The route's number is ignored: every account gets the same image.
    res.set_content(reinterpret_cast<const char*>(kPicture), sizeof kPicture, "image/png");
}

void StandInService::completionPage(const httplib::Request& req, httplib::Response& res, const Fields& f) {
    int64_t id = 0;
    std::map<std::string, std::string> upload;
    if (parseId(req.matches[1], id)) upload = m_store.upload(id);
    // Only the address the upload's reply gave opens the page: its number alone is guessable.
    const std::string& token = upload["completion_token"];
    // A missing, wrong or unknown token all give the same 404, so the reply does not show which
    // upload numbers exist.
    if (token.empty() || !ServiceStore::sameSecret(field(f, "t"), token))
        return page(res, 404, "Not found", "No such upload.");
    // The address carries the token in t, so it is kept out of Referer headers and caches.
    res.set_header("Referrer-Policy", "no-referrer");
    res.set_header("Cache-Control", "private, no-store");
    // Read from the stored copy, which stays as it arrived whatever the page makes of it.
    res.set_content(CompletionPage::render(upload["computer_model"],
                                           DiveDocumentReader::read(upload["xmlFormSend"])),
                    "text/html; charset=utf-8");
}

void StandInService::downloadPage(const httplib::Request&, httplib::Response& res, const Fields&) {
    page(res, 200, "Download", "The current agent.");
}

void StandInService::signedInPage(const httplib::Request&, httplib::Response& res, const Fields&) {
    page(res, 200, "Success", "You are signed in.");
}

void StandInService::homePage(const httplib::Request&, httplib::Response& res, const Fields&) {
    page(res, 200, "Nerelio", "Your online dive log (local stand-in).");
}

void StandInService::notFound(const httplib::Request&, httplib::Response& res, const Fields&) {
    page(res, 404, "Not found", "No such page.");
}

void StandInService::signedIn(httplib::Response& res, const ServiceStore::Account& account) {
    // By default the session ends 1209600 seconds (14 days) from now; the same time is stored with
    // the session and returned as UTC text.
    int64_t expires = now() + m_options.sessionSeconds;
    std::string token = m_store.newSession(account.id, expires);
    replyJson(res, 200, jsonText([&](JsonWriter& w) {
                  w.StartObject();
                  w.Key("success");
                  w.Bool(true);
                  key(w, "token", token);
                  key(w, "expiration", utcText(expires));
                  w.Key("user");
                  w.StartObject();
                  key(w, "nickname", account.nickname);
                  w.Key("id");
                  w.Int64(account.id);
                  key(w, "picture_large", m_base + "pictures/" + std::to_string(account.id) + ".png");
                  w.EndObject();
                  w.EndObject();
              }));
}

void StandInService::loginEmail(const httplib::Request&, httplib::Response& res, const Fields& f) {
    // The API key is checked before the credentials, so a wrong key is refused even with the right
    // password; each refusal here has status 200.
    if (field(f, "apikey") != m_options.apiKey) return refuse(res, "Unknown API key");
    ServiceStore::Account account;
    if (!m_store.checkPassword(field(f, "email"), field(f, "password"), account))
        return refuse(res, "Invalid email or password");
    signedIn(res, account);
}

void StandInService::loginFacebook(const httplib::Request&, httplib::Response& res, const Fields& f) {
    if (field(f, "apikey") != m_options.apiKey) return refuse(res, "Unknown API key");
    // The token must be known, unexpired and belong to the fbid the client names; the account for
    // that user is created on first sign-in.
    std::string fbid = m_store.facebookUser(field(f, "fbtoken"), now());
    if (fbid.empty() || fbid != field(f, "fbid")) return refuse(res, "Facebook sign-in failed");
    signedIn(res, m_store.facebookAccount(fbid, m_options.facebookUserName));
}

std::string StandInService::completionUrl(int64_t id, const std::string& token) const {
    return m_base + "uploads/" + std::to_string(id) + "/complete?t=" + token;
}

void StandInService::upload(const httplib::Request& req, httplib::Response& res, const Fields& f) {
    if (field(f, "apikey") != m_options.apiKey) return refuse(res, "Unknown API key");
    int64_t expires = 0;
    // An unknown token gives 0, which fails the check below whatever user_id says.
    int64_t account = m_store.sessionAccount(field(f, "auth_token"), expires);
    // The session must belong to the account the form names, compared as decimal text: account 42
    // needs user_id "42".
    bool signedIn = account != 0 && std::to_string(account) == field(f, "user_id");
    // A session expiring at exactly now counts as expired. Expired and missing sessions get
    // different messages, both with 401 and WWW-Authenticate.
    if (!signedIn || expires <= now()) {
        res.set_header("WWW-Authenticate", "Token realm=\"Nerelio\"");
        return refuse(res,
                      signedIn ? "Your session has expired, please sign in again" : "Please sign in to upload dives",
                      401);
    }
    std::string idempotencyKey = req.get_header_value("Idempotency-Key");
    // A key of 200 characters passes; 201 is refused with 400 before anything is stored.
    if (idempotencyKey.size() > kMaxIdempotencyKey)
        return refuse(res, "The Idempotency-Key header is longer than " + std::to_string(kMaxIdempotencyKey) +
                               " characters", 400);
    // addUpload calls this with the new upload's id and token and keeps the result under the
    // idempotency key, so a repeated key gets the same body again.
    auto accepted = [&](int64_t id, const std::string& token) {
        return ServiceStore::Reply{200, jsonText([&](JsonWriter& w) {
                                       w.StartObject();
                                       w.Key("success");
                                       w.Bool(true);
                                       key(w, "completion_form_url", completionUrl(id, token));
                                       w.EndObject();
                                   })};
    };
    try {
        bool replayed = false;
        auto reply = m_store.addUpload(account, f, idempotencyKey, accepted, replayed);
        if (replayed) std::cerr << "  repeated Idempotency-Key: the first reply again, nothing stored" << std::endl;
        // A replayed reply is sent with the status and body stored the first time.
        replyJson(res, reply.status, reply.body);
    } catch (const std::exception& e) {
        std::cerr << "  upload not stored: " << e.what() << std::endl;
        // addUpload keeps nothing when it throws, so a later retry starts afresh.
        refuse(res, std::string("The upload could not be stored: ") + e.what(), 500);
    }
}

void StandInService::version(const httplib::Request& req, httplib::Response& res, const Fields&) {
    // The route's pattern lets only agent_linux or agent_osx reach here.
    std::string platform = req.matches[1];
    replyJson(res, 200, jsonText([&](JsonWriter& w) {
                  w.StartObject();
                  key(w, "version", m_options.publishedVersion);
                  key(w, "url", m_base + "download/" + platform);
                  w.EndObject();
              }));
}

void StandInService::ticket(const httplib::Request& req, httplib::Response& res, const Fields& f) {
    // The client key is read from the request's parameters rather than from the field map f.
    if (req.get_param_value("client") != m_options.supportClientKey)
        return replyJson(res, 401, "{\"errors\":{\"client\":\"is not a known client\"}}");
    // Checked in this order, and only the first missing field is reported, e.g.
    // {"errors":{"email":"is required"}}.
    for (const char* required : {"email", "ticket[subject]", "ticket[message]"})
        if (field(f, required).empty())
            return replyJson(res, 422, std::string("{\"errors\":{\"") + required + "\":\"is required\"}}");
    int64_t id = m_store.addTicket(f);
    replyJson(res, 200, "{\"ticket\":{\"id\":" + std::to_string(id) + "}}");
}

void StandInService::oauthDialog(const httplib::Request&, httplib::Response& res, const Fields& f) {
    std::string redirect = field(f, "redirect_uri");
    // The redirect must be exactly this service's sign-in page under m_base; any other address,
    // even on the same host, is refused.
    if (field(f, "client_id") != m_options.facebookAppId)
        return page(res, 400, "Error", "Invalid App ID.");
    if (field(f, "response_type") != "token" || redirect != m_base + "connect/login_success.html")
        return page(res, 400, "Error", "URL blocked: this redirect is not allowed for the application.");
    // One lifetime sets both the token's expiry in the store and the expires_in the client is
    // told.
    const int64_t lifetime = 5183999;
    std::string token = m_store.newFacebookToken(m_options.facebookUserId, now() + lifetime);
    // The token goes in the fragment after #, as in the OAuth implicit flow, so the browser does
    // not send it to the redirect page's server.
    res.set_redirect(redirect + "#access_token=" + token + "&expires_in=" + std::to_string(lifetime));
}

void StandInService::graphMe(const httplib::Request&, httplib::Response& res, const Fields& f) {
    // Unknown and expired tokens alike get the OAuthException error with code 190, as a 400.
    std::string fbid = m_store.facebookUser(field(f, "access_token"), now());
    if (fbid.empty())
        return replyJson(res, 400,
                         "{\"error\":{\"message\":\"Invalid OAuth access token.\",\"type\":\"OAuthException\","
                         "\"code\":190}}");
    replyJson(res, 200, jsonText([&](JsonWriter& w) {
                  w.StartObject();
                  // The name is the configured one for any valid token; only the id comes from the
                  // token.
                  key(w, "id", fbid);
                  key(w, "name", m_options.facebookUserName);
                  w.EndObject();
              }));
}
