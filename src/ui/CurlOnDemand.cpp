/*
 * Defines libcurl's entry points here so that the shared library is opened with dlopen on the
 * first call instead of at program start. Each forwarder looks up the library's function once
 * through resolve and keeps it in a function-local static, answering a failure value when the
 * library or the name is absent. One mutex guards the shared Library state: the handle, the reason
 * a load failed, and a curl_global_init request noted before the load and replayed once the
 * library opens. loaded() and problem() report that state.
 */
#include "ui/CurlOnDemand.h"

// These definitions replace libcurl's: its type-checking macros would rename them.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>
#include <cstdlib>
#include <mutex>

namespace {

// Shared by every forwarder. A non-empty problem marks a load that failed for good; globalAsked
// and globalFlags keep an init request made before the load; globalDone says the library's own
// init succeeded, which cleanup needs.
struct Library {
    void* handle = nullptr;
    std::string problem;
    long globalFlags = CURL_GLOBAL_DEFAULT;
    bool globalAsked = false;
    bool globalDone = false;
};

// Function-local statics exist from first use, so curl_global_init can reach them from another
// file's static initialiser, whatever order the files are initialised in.
std::mutex& mutex() {
    static std::mutex m;
    return m;
}

Library& library() {
    static Library lib;
    return lib;
}

// Loads the library once; later calls answer from what the first found. nullptr when it failed.
void* handle() {
    std::lock_guard<std::mutex> lock(mutex());
    Library& lib = library();
    // Either outcome is final: a failed load is not retried, so a missing library costs one
    // dlopen.
    if (lib.handle || !lib.problem.empty()) return lib.handle;
    const std::string name = CurlOnDemand::libraryName();
    // RTLD_NOW binds all of the library's symbols now, so a broken library fails here and not in a
    // later call; RTLD_LOCAL keeps its symbols out of the global lookup.
    void* h = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h) {
        // dlerror may answer null, hence the fallback text.
        const char* why = dlerror();
        lib.problem = "The network library " + name + " could not be loaded: " + (why ? why : "unknown reason");
        return nullptr;
    }
    // What curl_global_init was asked for before the library was there happens now.
    using GlobalInit = CURLcode (*)(long);
    // The mutex is still held, so no other thread sees the handle before the deferred init has
    // run.
    if (lib.globalAsked) {
        auto init = reinterpret_cast<GlobalInit>(dlsym(h, "curl_global_init"));
        // globalDone is set only when the library's init returned CURLE_OK, so cleanup is
        // forwarded only after a successful init.
        lib.globalDone = init && init(lib.globalFlags) == CURLE_OK;
    }
    lib.handle = h;
    return h;
}

// Answers nullptr both when the library failed to load and when it does not export the name.
template <typename F>
F resolve(const char* name) {
    void* h = handle();
    return h ? reinterpret_cast<F>(dlsym(h, name)) : nullptr;
}

// The library's function of the same name and type, looked up once.
#define CURL_FORWARD(name) \
    static const auto real = resolve<decltype(&::name)>(#name)

}  // namespace

// False until some forwarder has made the first call and the load worked.
bool CurlOnDemand::loaded() {
    std::lock_guard<std::mutex> lock(mutex());
    return library().handle != nullptr;
}

std::string CurlOnDemand::problem() {
    std::lock_guard<std::mutex> lock(mutex());
    return library().problem;
}

std::string CurlOnDemand::libraryName() {
    // An empty variable counts as unset.
    const char* name = getenv("NERELIO_CURL_LIBRARY");
    return name && *name ? name : "libcurl.so.4";
}

extern "C" {

// Called from a static initialiser at start: only noted, done when the library loads.
CURLcode curl_global_init(long flags) {
    std::lock_guard<std::mutex> lock(mutex());
    Library& lib = library();
    // Only a call made before the load is recorded; with several such calls the last flags win.
    if (lib.handle) return CURLE_OK;
    lib.globalAsked = true;
    lib.globalFlags = flags;
    return CURLE_OK;
}

void curl_global_cleanup(void) {
    void* h = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex());
        // Resetting globalDone makes a second cleanup do nothing; the lock is dropped before
        // calling into the library.
        if (!library().globalDone) return;
        library().globalDone = false;
        h = library().handle;
    }
    if (auto cleanup = reinterpret_cast<void (*)()>(dlsym(h, "curl_global_cleanup"))) cleanup();
}

CURL* curl_easy_init(void) {
    // The static is set on the first call only, so a library that failed to load leaves every
    // later call failing too.
    CURL_FORWARD(curl_easy_init);
    return real ? real() : nullptr;
}

// The option's number says the type of its one argument, as in libcurl itself.
CURLcode curl_easy_setopt(CURL* curl, CURLoption option, ...) {
    CURL_FORWARD(curl_easy_setopt);
    if (!real) return CURLE_FAILED_INIT;
    va_list args;
    va_start(args, option);
    CURLcode rc;
    // va_arg must read the exact type the caller passed, which libcurl encodes in the option's
    // range: a long option such as a timeout, a string or data pointer such as the URL, a callback
    // such as the write function, a curl_off_t size, and from the blob range on a pointer again.
    if (option < CURLOPTTYPE_OBJECTPOINT) {
        rc = real(curl, option, va_arg(args, long));
    } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
        rc = real(curl, option, va_arg(args, void*));
    } else if (option < CURLOPTTYPE_OFF_T) {
        rc = real(curl, option, va_arg(args, void (*)()));
    } else if (option < CURLOPTTYPE_BLOB) {
        rc = real(curl, option, va_arg(args, curl_off_t));
    } else {
        rc = real(curl, option, va_arg(args, void*));
    }
    va_end(args);
    return rc;
}

// Every piece of information is written through a pointer.
CURLcode curl_easy_getinfo(CURL* curl, CURLINFO info, ...) {
    // Every CURLINFO value is returned through a pointer, so one void* is read and passed on
    // unchanged.
    CURL_FORWARD(curl_easy_getinfo);
    if (!real) return CURLE_FAILED_INIT;
    va_list args;
    va_start(args, info);
    void* out = va_arg(args, void*);
    va_end(args);
    return real(curl, info, out);
}

CURLcode curl_easy_perform(CURL* curl) {
    CURL_FORWARD(curl_easy_perform);
    return real ? real(curl) : CURLE_FAILED_INIT;
}

void curl_easy_cleanup(CURL* curl) {
    CURL_FORWARD(curl_easy_cleanup);
    if (real) real(curl);
}

const char* curl_easy_strerror(CURLcode code) {
    CURL_FORWARD(curl_easy_strerror);
    // A readable text, so an error message built from it still reads sensibly when the library is
    // missing.
    return real ? real(code) : "the network library could not be loaded";
}

char* curl_easy_escape(CURL* curl, const char* text, int length) {
    CURL_FORWARD(curl_easy_escape);
    return real ? real(curl, text, length) : nullptr;
}

void curl_free(void* p) {
    CURL_FORWARD(curl_free);
    if (real) real(p);
}

curl_slist* curl_slist_append(curl_slist* list, const char* text) {
    CURL_FORWARD(curl_slist_append);
    return real ? real(list, text) : nullptr;
}

void curl_slist_free_all(curl_slist* list) {
    CURL_FORWARD(curl_slist_free_all);
    if (real) real(list);
}

curl_mime* curl_mime_init(CURL* curl) {
    CURL_FORWARD(curl_mime_init);
    return real ? real(curl) : nullptr;
}

void curl_mime_free(curl_mime* mime) {
    CURL_FORWARD(curl_mime_free);
    if (real) real(mime);
}

curl_mimepart* curl_mime_addpart(curl_mime* mime) {
    CURL_FORWARD(curl_mime_addpart);
    return real ? real(mime) : nullptr;
}

CURLcode curl_mime_name(curl_mimepart* part, const char* name) {
    CURL_FORWARD(curl_mime_name);
    return real ? real(part, name) : CURLE_FAILED_INIT;
}

CURLcode curl_mime_data_cb(curl_mimepart* part, curl_off_t size, curl_read_callback read, curl_seek_callback seek,
                           curl_free_callback release, void* arg) {
    CURL_FORWARD(curl_mime_data_cb);
    return real ? real(part, size, read, seek, release, arg) : CURLE_FAILED_INIT;
}

CURLU* curl_url(void) {
    CURL_FORWARD(curl_url);
    return real ? real() : nullptr;
}

void curl_url_cleanup(CURLU* url) {
    CURL_FORWARD(curl_url_cleanup);
    if (real) real(url);
}

CURLUcode curl_url_set(CURLU* url, CURLUPart what, const char* part, unsigned int flags) {
    CURL_FORWARD(curl_url_set);
    // Without the library there is no parser, and this code stands for the failure.
    return real ? real(url, what, part, flags) : CURLUE_OUT_OF_MEMORY;
}

CURLUcode curl_url_get(CURLU* url, CURLUPart what, char** part, unsigned int flags) {
    CURL_FORWARD(curl_url_get);
    return real ? real(url, what, part, flags) : CURLUE_OUT_OF_MEMORY;
}

}  // extern "C"
