/*
 * Loads libdivecomputer at run time with dlopen, either from the LIBDC_PATH setting or from the
 * candidate list, and records every failure. fillDLLPointers then asks the library for its version
 * before binding anything, because the version decides which parser entry points exist. Required
 * names throw at the first one missing; optional names stay null. LibdcLibrary owns the handle and
 * closes it on destruction or move-assignment. The file also maps status codes and log thresholds
 * to the library's terms, and forwards library log lines into the agent's log.
 */
#include "libdc/LibdcLibrary.h"

#include <dlfcn.h>

#include "core/InstallSettings.h"
#include "core/Logger.h"
#include "platform/Platform.h"

// exeFolder is joined without a separator, so it must already end with one. The order of the
// returned list is the order in which paths are tried.
std::vector<std::string> libraryCandidates(const std::string& exeFolder) {
    // A copy shipped beside the program wins over the system's; the last name goes through the
    // loader's own search.
    return {exeFolder + "libdivecomputer.so.0", exeFolder + "libdivecomputer.so",
            "libdivecomputer.so.0"};
}

// A non-empty LIBDC_PATH replaces the candidates entirely, so a bad explicit path has no fallback.
// Each failed path adds one entry to errors, joined by "; ", for example "a: not found; b: not
// found".
void* openDLLLibrary() {
    std::vector<std::string> paths;
    std::string explicitPath = InstallSettings::get("LIBDC_PATH");
    if (!explicitPath.empty())
        paths.push_back(explicitPath);
    else
        paths = libraryCandidates(Platform::executableFolder());

    std::string errors;
    for (const std::string& path : paths) {
        // RTLD_LAZY defers resolving the library's own function references until their first call.
        if (void* handle = dlopen(path.c_str(), RTLD_LAZY)) return handle;
        const char* error = dlerror();
        if (!errors.empty()) errors += "; ";
        errors += error ? error : path;
    }
    NR_THROW("Impossible to load library : %s", errors.c_str());
}

// The handle is cleared only when dlclose succeeds, so a failed close leaves it non-null.
int closeDLLLibrary(void*& handle) {
    int result = dlclose(handle);
    if (result == 0) handle = nullptr;
    return result;
}

LibdcLibrary::LibdcLibrary(void* handle) : m_handle(handle) {}

// Delegating: once the handle is held, a binding that fails runs the destructor.
LibdcLibrary::LibdcLibrary(libdivecomputer_t& table) : LibdcLibrary(openDLLLibrary()) {
    fillDLLPointers(m_handle, table);
}

LibdcLibrary::~LibdcLibrary() {
    if (m_handle) closeDLLLibrary(m_handle);
}

// The moved-from object is left holding null, so its destructor closes nothing.
LibdcLibrary::LibdcLibrary(LibdcLibrary&& other) noexcept : m_handle(std::exchange(other.m_handle, nullptr)) {}

LibdcLibrary& LibdcLibrary::operator=(LibdcLibrary&& other) noexcept {
    if (this != &other) {
        // The self-move guard matters: without it, the handle would be closed and then exchanged
        // with itself.
        if (m_handle) closeDLLLibrary(m_handle);
        m_handle = std::exchange(other.m_handle, nullptr);
    }
    return *this;
}

void* getDLLFunction(void* handle, const char* name) {
    // This clears any stale loader error before the lookup. A symbol that resolves to a null
    // address is treated as missing too.
    dlerror();
    void* address = dlsym(handle, name);
    if (!address) NR_THROW("Error fetching DLL pointer to %s", name);
    return address;
}

namespace {

// F is deduced from the slot's type, so each member gets the signature declared in the table. When
// getDLLFunction throws, the slot is left unchanged.
template <typename F>
void bind(void* handle, F& slot, const char* name) {
    slot = reinterpret_cast<F>(getDLLFunction(handle, name));
}

}  // namespace

// Version examples: 0.6.x throws, 0.8.2 binds V07, and 0.9.0 or any major of 1 and above binds
// V09.
void fillDLLPointers(void* handle, libdivecomputer_t& t) {
    bind(handle, t.dc_version, "dc_version");
    dc_version_t v{0, 0, 0};
    t.dc_version(&v);
    t.version = v;
    if (v.major == 0 && v.minor < 7)
        NR_THROW("The libdivecomputer library found is version %u.%u.%u; version 0.7 or later is needed",
                 v.major, v.minor, v.micro);
    t.api = (v.major == 0 && v.minor < 9) ? LibdcInterface::V07 : LibdcInterface::V09;
    bool v7 = t.api == LibdcInterface::V07;

#define NR_BIND(name) bind(handle, t.name, #name)
    NR_BIND(dc_buffer_append);
    NR_BIND(dc_buffer_free);
    NR_BIND(dc_buffer_new);
    NR_BIND(dc_buffer_get_data);
    NR_BIND(dc_buffer_get_size);
    NR_BIND(dc_context_free);
    NR_BIND(dc_context_new);
    NR_BIND(dc_context_set_logfunc);
    NR_BIND(dc_context_set_loglevel);
    NR_BIND(dc_descriptor_free);
    NR_BIND(dc_descriptor_get_model);
    NR_BIND(dc_descriptor_get_product);
    NR_BIND(dc_descriptor_get_type);
    NR_BIND(dc_descriptor_get_vendor);
    NR_BIND(dc_descriptor_iterator);
    NR_BIND(dc_device_close);
    NR_BIND(dc_device_dump);
    NR_BIND(dc_device_foreach);
    NR_BIND(dc_device_open);
    NR_BIND(dc_device_set_cancel);
    NR_BIND(dc_device_set_events);
    NR_BIND(dc_device_set_fingerprint);
    NR_BIND(dc_iterator_free);
    NR_BIND(dc_iterator_next);
    NR_BIND(dc_parser_destroy);
    NR_BIND(dc_parser_get_datetime);
    NR_BIND(dc_parser_get_field);
    // Both interfaces export the same name "dc_parser_new", so the name goes into the slot typed
    // for the detected interface. dc_parser_set_data is looked up only for V07.
    if (v7) {
        bind(handle, t.dc_parser_new_v7, "dc_parser_new");
        bind(handle, t.dc_parser_samples_foreach_v7, "dc_parser_samples_foreach");
        NR_BIND(dc_parser_set_data);
    } else {
        bind(handle, t.dc_parser_new_v9, "dc_parser_new");
        bind(handle, t.dc_parser_samples_foreach_v9, "dc_parser_samples_foreach");
    }
    NR_BIND(dc_descriptor_get_transports);
    NR_BIND(dc_serial_open);
    NR_BIND(dc_iostream_close);
#undef NR_BIND
// A missing symbol leaves the member null and does not throw, so callers must check these members
// for null before calling them.
#define NR_BIND_OPTIONAL(name) t.name = reinterpret_cast<decltype(t.name)>(dlsym(handle, #name))
    NR_BIND_OPTIONAL(dc_context_get_transports);
    NR_BIND_OPTIONAL(dc_custom_open);
    NR_BIND_OPTIONAL(dc_usbhid_iterator_new);
    NR_BIND_OPTIONAL(dc_usbhid_device_get_vid);
    NR_BIND_OPTIONAL(dc_usbhid_device_get_pid);
    NR_BIND_OPTIONAL(dc_usbhid_device_free);
    NR_BIND_OPTIONAL(dc_usbhid_open);
    NR_BIND_OPTIONAL(dc_usb_iterator_new);
    NR_BIND_OPTIONAL(dc_usb_device_get_vid);
    NR_BIND_OPTIONAL(dc_usb_device_get_pid);
    NR_BIND_OPTIONAL(dc_usb_device_free);
    NR_BIND_OPTIONAL(dc_usb_open);
    NR_BIND_OPTIONAL(dc_irda_iterator_new);
    NR_BIND_OPTIONAL(dc_irda_device_get_address);
    NR_BIND_OPTIONAL(dc_irda_device_get_name);
    NR_BIND_OPTIONAL(dc_irda_device_free);
    NR_BIND_OPTIONAL(dc_irda_open);
    NR_BIND_OPTIONAL(dc_bluetooth_iterator_new);
    NR_BIND_OPTIONAL(dc_bluetooth_device_get_address);
    NR_BIND_OPTIONAL(dc_bluetooth_device_get_name);
    NR_BIND_OPTIONAL(dc_bluetooth_device_free);
    NR_BIND_OPTIONAL(dc_bluetooth_open);
    // These are looked up only for 0.9 and later, so they remain null on V07 even if the file
    // exports them.
    if (!v7) {
        NR_BIND_OPTIONAL(dc_descriptor_filter);
        NR_BIND_OPTIONAL(dc_descriptor_iterator_new);
    }
#undef NR_BIND_OPTIONAL
}

// Statuses not listed here, DC_STATUS_DONE among them, return "Unknown error".
const char* errmsg(dc_status_t status) {
    switch (status) {
        case DC_STATUS_SUCCESS: return "Success";
        case DC_STATUS_UNSUPPORTED: return "Unsupported operation";
        case DC_STATUS_INVALIDARGS: return "Invalid arguments";
        case DC_STATUS_NOMEMORY: return "Out of memory";
        case DC_STATUS_NODEVICE: return "No device found";
        case DC_STATUS_NOACCESS: return "Access denied";
        case DC_STATUS_IO: return "Input/output error";
        case DC_STATUS_TIMEOUT: return "Timeout";
        case DC_STATUS_PROTOCOL: return "Protocol error";
        case DC_STATUS_DATAFORMAT: return "Data format error";
        case DC_STATUS_CANCELLED: return "Cancelled";
        default: return "Unknown error";
    }
}

// Matching is exact and case-sensitive. "debug", an empty string or any unknown threshold falls
// back to WARNING.
dc_loglevel_t libraryLogLevel(const std::string& threshold) {
    if (threshold == "DEBUG") return DC_LOGLEVEL_DEBUG;
    if (threshold == "INFO") return DC_LOGLEVEL_INFO;
    if (threshold == "WARNING") return DC_LOGLEVEL_WARNING;
    if (threshold == "ERROR" || threshold == "CRITICAL") return DC_LOGLEVEL_ERROR;
    return DC_LOGLEVEL_WARNING;
}

extern "C" void logger_proxy(dc_context_t*, dc_loglevel_t, const char* file, unsigned int line,
                             const char* function, const char* message, void*) {
    // Runs inside the library's frames: nothing may escape from here.
    try {
        // base moves past the last separator that is not the final character. For example,
        // "src/suunto.c" gives "suunto.c", while "dir/" is kept whole. The scan stops after 1000
        // characters.
        const char* base = file ? file : "";
        if (file) {
            for (int i = 0; file[i] != '\0' && i < 1000; ++i)
                if ((file[i] == '/' || file[i] == '\\') && file[i + 1] != '\0') base = file + i + 1;
        }
        // A null function or message is printed as empty text.
        Logger::appendL(static_cast<int>(line), base, "LDC", "In %s: %s", function ? function : "",
                        message ? message : "");
    } catch (...) {
        // A lost library log line is not worth ending the download for.
    }
}
