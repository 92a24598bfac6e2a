#pragma once
#include <string>
#include <utility>
#include <vector>

#include "libdc/LibdcTypes.h"

// Which of the library's binary interfaces a table was bound to.
enum class LibdcInterface {
    V07 = 7,  // 0.7 and 0.8: streams, dc_parser_set_data, samples by value in seconds
    V09 = 9,  // 0.9 and later: dc_parser_new takes the data, samples by pointer in milliseconds
};

// The library's entry points, bound by name after it reports its version. Only the members of
// the bound interface are set; dc_parser_set_data stays null for 0.9 and later.
struct libdivecomputer_t {
    LibdcInterface api = LibdcInterface::V07;
    dc_version_t version{0, 0, 0};

    dc_version_fn dc_version = nullptr;
    dc_buffer_append_fn dc_buffer_append = nullptr;
    dc_buffer_free_fn dc_buffer_free = nullptr;
    dc_buffer_new_fn dc_buffer_new = nullptr;
    dc_buffer_get_data_fn dc_buffer_get_data = nullptr;
    dc_buffer_get_size_fn dc_buffer_get_size = nullptr;
    dc_context_free_fn dc_context_free = nullptr;
    dc_context_new_fn dc_context_new = nullptr;
    dc_context_set_logfunc_fn dc_context_set_logfunc = nullptr;
    dc_context_set_loglevel_fn dc_context_set_loglevel = nullptr;
    dc_descriptor_free_fn dc_descriptor_free = nullptr;
    dc_descriptor_get_model_fn dc_descriptor_get_model = nullptr;
    dc_descriptor_get_product_fn dc_descriptor_get_product = nullptr;
    dc_descriptor_get_type_fn dc_descriptor_get_type = nullptr;
    dc_descriptor_get_vendor_fn dc_descriptor_get_vendor = nullptr;
    dc_descriptor_iterator_fn dc_descriptor_iterator = nullptr;
    dc_device_close_fn dc_device_close = nullptr;
    dc_device_dump_fn dc_device_dump = nullptr;
    dc_device_foreach_fn dc_device_foreach = nullptr;
    dc_device_open_fn dc_device_open = nullptr;
    dc_device_set_cancel_fn dc_device_set_cancel = nullptr;
    dc_device_set_events_fn dc_device_set_events = nullptr;
    dc_device_set_fingerprint_fn dc_device_set_fingerprint = nullptr;
    dc_iterator_free_fn dc_iterator_free = nullptr;
    dc_iterator_next_fn dc_iterator_next = nullptr;
    dc_parser_destroy_fn dc_parser_destroy = nullptr;
    dc_parser_get_datetime_fn dc_parser_get_datetime = nullptr;
    dc_parser_get_field_fn dc_parser_get_field = nullptr;
    dc_parser_new_v7_fn dc_parser_new_v7 = nullptr;  // "dc_parser_new" of 0.7/0.8
    dc_parser_new_v9_fn dc_parser_new_v9 = nullptr;  // "dc_parser_new" of 0.9 and later
    dc_parser_samples_foreach_v7_fn dc_parser_samples_foreach_v7 = nullptr;
    dc_parser_samples_foreach_v9_fn dc_parser_samples_foreach_v9 = nullptr;
    dc_parser_set_data_fn dc_parser_set_data = nullptr;
    dc_descriptor_get_transports_fn dc_descriptor_get_transports = nullptr;
    dc_serial_open_fn dc_serial_open = nullptr;
    dc_iostream_close_fn dc_iostream_close = nullptr;

    // The transports. Every release exports them (a transport built without its system library
    // answers UNSUPPORTED); they are bound when present and stay null otherwise.
    dc_context_get_transports_fn dc_context_get_transports = nullptr;
    dc_custom_open_fn dc_custom_open = nullptr;
    dc_transport_iterator_new_fn dc_usbhid_iterator_new = nullptr;
    dc_usbhid_device_get_id_fn dc_usbhid_device_get_vid = nullptr;
    dc_usbhid_device_get_id_fn dc_usbhid_device_get_pid = nullptr;
    dc_usbhid_device_free_fn dc_usbhid_device_free = nullptr;
    dc_usbhid_open_fn dc_usbhid_open = nullptr;
    dc_transport_iterator_new_fn dc_usb_iterator_new = nullptr;
    dc_usb_device_get_id_fn dc_usb_device_get_vid = nullptr;
    dc_usb_device_get_id_fn dc_usb_device_get_pid = nullptr;
    dc_usb_device_free_fn dc_usb_device_free = nullptr;
    dc_usb_open_fn dc_usb_open = nullptr;
    dc_transport_iterator_new_fn dc_irda_iterator_new = nullptr;
    dc_irda_device_get_address_fn dc_irda_device_get_address = nullptr;
    dc_irda_device_get_name_fn dc_irda_device_get_name = nullptr;
    dc_irda_device_free_fn dc_irda_device_free = nullptr;
    dc_irda_open_fn dc_irda_open = nullptr;
    dc_transport_iterator_new_fn dc_bluetooth_iterator_new = nullptr;
    dc_bluetooth_device_get_address_fn dc_bluetooth_device_get_address = nullptr;
    dc_bluetooth_device_get_name_fn dc_bluetooth_device_get_name = nullptr;
    dc_bluetooth_device_free_fn dc_bluetooth_device_free = nullptr;
    dc_bluetooth_open_fn dc_bluetooth_open = nullptr;
    // 0.9 and later only.
    dc_descriptor_filter_fn dc_descriptor_filter = nullptr;
    dc_descriptor_iterator_new_fn dc_descriptor_iterator_new = nullptr;
};

// The opened library file, closed when it goes; an empty one holds none.
class LibdcLibrary {
public:
    LibdcLibrary() = default;
    // Opens the library (openDLLLibrary) and binds table to it (fillDLLPointers); on failure the
    // file is closed again and the NRException raised.
    explicit LibdcLibrary(libdivecomputer_t& table);
    ~LibdcLibrary();
    LibdcLibrary(LibdcLibrary&& other) noexcept;
    LibdcLibrary& operator=(LibdcLibrary&& other) noexcept;
    LibdcLibrary(const LibdcLibrary&) = delete;
    LibdcLibrary& operator=(const LibdcLibrary&) = delete;

private:
    explicit LibdcLibrary(void* handle);

    void* m_handle = nullptr;
};

// Opens the library file: the setting LIBDC_PATH when it names one, otherwise the first of
// libraryCandidates() that loads. Fails with NRException.
void* openDLLLibrary();
// Closes the handle; on success sets it to null. Returns the loader's result.
int closeDLLLibrary(void*& handle);
// The address of an exported name; fails with NRException when there is none.
void* getDLLFunction(void* handle, const char* name);
// Asks the library's version and binds the entry points of its interface; fails with
// NRException at the first missing name or when the library is older than 0.7.
void fillDLLPointers(void* handle, libdivecomputer_t& table);

// Where the library is looked for when no file is named explicitly, in order.
std::vector<std::string> libraryCandidates(const std::string& exeFolder);

// The text of a library status code.
const char* errmsg(dc_status_t status);

// The library's level for the agent's log threshold.
dc_loglevel_t libraryLogLevel(const std::string& threshold);

// The library's log callback: every message becomes an "LDC" line of the agent's log.
extern "C" void logger_proxy(dc_context_t* context, dc_loglevel_t loglevel, const char* file,
                             unsigned int line, const char* function, const char* message,
                             void* userdata);
