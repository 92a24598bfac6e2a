/*
 * Declares libdivecomputer's C types, constants and function-pointer signatures so that a table
 * bound with dlsym can call the library without linking to it. The opaque handles are only passed
 * back to the library. The enums give status codes, log levels, event and transport bit masks,
 * sample and field selectors, and stream request codes. Parser creation and sample iteration have
 * one signature per interface, and the sample value has one union per interface, because the two
 * interfaces hand these over differently. The static asserts pin the sizes of the records the
 * library writes into.
 */
#pragma once
// The parts of libdivecomputer's C interface that the bridge uses, declared here because the
// library is opened at run time and never linked. Two interfaces are bound: "0.7/0.8", where the
// port is opened as a stream and the parser gets its data separately, and "0.9 and later", where
// the parser takes the dive's bytes at creation and samples arrive by pointer.
#include <cstddef>
#include <cstdint>

extern "C" {

// Opaque handles.
typedef struct dc_context_t dc_context_t;
typedef struct dc_descriptor_t dc_descriptor_t;
typedef struct dc_iterator_t dc_iterator_t;
typedef struct dc_iostream_t dc_iostream_t;
typedef struct dc_device_t dc_device_t;
typedef struct dc_parser_t dc_parser_t;
typedef struct dc_buffer_t dc_buffer_t;

// These are plain ints rather than C enums, so any value the library returns fits, including
// values not listed below.
typedef int dc_status_t;
typedef int dc_loglevel_t;
typedef int dc_family_t;
typedef int dc_event_type_t;
typedef int dc_field_type_t;
typedef int dc_sample_type_t;

// Errors are negative and success is zero. DC_STATUS_DONE is the only positive value, and errmsg
// has no text of its own for it.
enum {
    DC_STATUS_SUCCESS = 0,
    DC_STATUS_DONE = 1,
    DC_STATUS_UNSUPPORTED = -1,
    DC_STATUS_INVALIDARGS = -2,
    DC_STATUS_NOMEMORY = -3,
    DC_STATUS_NODEVICE = -4,
    DC_STATUS_NOACCESS = -5,
    DC_STATUS_IO = -6,
    DC_STATUS_TIMEOUT = -7,
    DC_STATUS_PROTOCOL = -8,
    DC_STATUS_DATAFORMAT = -9,
    DC_STATUS_CANCELLED = -10,
};

// The levels rise with verbosity, so a level passes every message at or below it. libraryLogLevel
// maps CRITICAL and ERROR both to DC_LOGLEVEL_ERROR.
enum {
    DC_LOGLEVEL_NONE = 0,
    DC_LOGLEVEL_ERROR = 1,
    DC_LOGLEVEL_WARNING = 2,
    DC_LOGLEVEL_INFO = 3,
    DC_LOGLEVEL_DEBUG = 4,
    DC_LOGLEVEL_ALL = 5,
};

// These are single bits, so a mask for dc_device_set_events combines them with "|". For example,
// PROGRESS|DEVINFO is 6.
enum {
    DC_EVENT_WAITING = 1,
    DC_EVENT_PROGRESS = 2,
    DC_EVENT_DEVINFO = 4,
    DC_EVENT_CLOCK = 8,
    DC_EVENT_VENDOR = 16,
};

// Only these four field selectors are declared. Their numbers must match the library's own
// numbering.
enum {
    DC_FIELD_GASMIX_COUNT = 3,
    DC_FIELD_GASMIX = 4,
    DC_FIELD_SALINITY = 5,
    DC_FIELD_ATMOSPHERIC = 6,
};

// The sample type tells which member of the sample value union is valid, for example
// DC_SAMPLE_DEPTH selects depth and DC_SAMPLE_DECO selects deco.
enum {
    DC_SAMPLE_TIME = 0,
    DC_SAMPLE_DEPTH = 1,
    DC_SAMPLE_PRESSURE = 2,
    DC_SAMPLE_TEMPERATURE = 3,
    DC_SAMPLE_EVENT = 4,
    DC_SAMPLE_RBT = 5,
    DC_SAMPLE_HEARTBEAT = 6,
    DC_SAMPLE_BEARING = 7,
    DC_SAMPLE_VENDOR = 8,
    DC_SAMPLE_SETPOINT = 9,
    DC_SAMPLE_PPO2 = 10,
    DC_SAMPLE_CNS = 11,
    DC_SAMPLE_DECO = 12,
    DC_SAMPLE_GASMIX = 13,
};

// These are single bits, so one mask can hold several transports. For example,
// LibdcDevices::LIBRARY_TRANSPORTS is 2|4|8|16 = 30, which leaves out SERIAL and BLE.
enum {
    DC_TRANSPORT_SERIAL = 1,
    DC_TRANSPORT_USB = 2,
    DC_TRANSPORT_USBHID = 4,
    DC_TRANSPORT_IRDA = 8,
    DC_TRANSPORT_BLUETOOTH = 16,
    DC_TRANSPORT_BLE = 32,
};

// DC_DIRECTION_ALL is INPUT|OUTPUT.
enum {
    DC_DIRECTION_INPUT = 1,
    DC_DIRECTION_OUTPUT = 2,
    DC_DIRECTION_ALL = 3,
};
typedef int dc_direction_t;
typedef int dc_parity_t;
typedef int dc_stopbits_t;
typedef int dc_flowcontrol_t;
typedef int dc_transport_t;

// Stream requests: direction (bits 31-30: 1 the caller reads, 2 it writes), size (29-16),
// type (15-8), number (7-0). Identical in 0.7, 0.8 and 0.9.
enum : unsigned int {
    // A GET and a SET request for the same item differ only in the direction bits, as with
    // ACCESSCODE 0x40006202 and 0x80006202. In the layout above, 0x80047300 has direction 2 (the
    // caller writes), size 4 bytes, type 0x73 and number 0.
    DC_IOCTL_BLE_GET_NAME = 0x40006200u,
    DC_IOCTL_BLE_GET_PINCODE = 0x40006201u,
    DC_IOCTL_BLE_GET_ACCESSCODE = 0x40006202u,
    DC_IOCTL_BLE_SET_ACCESSCODE = 0x80006202u,
    DC_IOCTL_BLE_CHARACTERISTIC_READ = 0x40006203u,
    DC_IOCTL_BLE_CHARACTERISTIC_WRITE = 0x80006203u,
    DC_IOCTL_SERIAL_SET_LATENCY = 0x80047300u,
    DC_IOCTL_USB_CONTROL_READ = 0x40007500u,
    DC_IOCTL_USB_CONTROL_WRITE = 0x80007500u,
};

// For example, "00:80:25:4A:0B:1C" is held as 0x0080254A0B1C, with 00 in bits 47-40.
typedef unsigned long long dc_bluetooth_address_t;  // 48 bits, the first printed octet on top

// Device records of the transport iterators (opaque; read through their getters).
typedef struct dc_usbhid_device_t dc_usbhid_device_t;
typedef struct dc_usb_device_t dc_usb_device_t;
typedef struct dc_irda_device_t dc_irda_device_t;
typedef struct dc_bluetooth_device_t dc_bluetooth_device_t;

// 0.9's filter data for the USB transports.
typedef struct dc_usb_desc_t {
    unsigned short vid;
    unsigned short pid;
} dc_usb_desc_t;

// The callback table of a stream the application implements. A null member makes its operation
// a no-op that succeeds (a read of 0 bytes, an ioctl that fills nothing), so every member the
// library may call must be set. Copied by dc_custom_open.
typedef struct dc_custom_cbs_t {
    dc_status_t (*set_timeout)(void* userdata, int timeout);
    dc_status_t (*set_break)(void* userdata, unsigned int value);
    dc_status_t (*set_dtr)(void* userdata, unsigned int value);
    dc_status_t (*set_rts)(void* userdata, unsigned int value);
    dc_status_t (*get_lines)(void* userdata, unsigned int* value);
    dc_status_t (*get_available)(void* userdata, size_t* value);
    dc_status_t (*configure)(void* userdata, unsigned int baudrate, unsigned int databits,
                             dc_parity_t parity, dc_stopbits_t stopbits,
                             dc_flowcontrol_t flowcontrol);
    dc_status_t (*poll)(void* userdata, int timeout);
    dc_status_t (*read)(void* userdata, void* data, size_t size, size_t* actual);
    dc_status_t (*write)(void* userdata, const void* data, size_t size, size_t* actual);
    dc_status_t (*ioctl)(void* userdata, unsigned int request, void* data, size_t size);
    dc_status_t (*flush)(void* userdata);
    dc_status_t (*purge)(void* userdata, dc_direction_t direction);
    dc_status_t (*sleep)(void* userdata, unsigned int milliseconds);
    dc_status_t (*close)(void* userdata);
} dc_custom_cbs_t;

// dc_version fills this in. fillDLLPointers reads major and minor, so {0, 8, 1} selects V07.
typedef struct dc_version_t {
    unsigned int major;
    unsigned int minor;
    unsigned int micro;
} dc_version_t;

typedef struct dc_datetime_t {
    int year;
    int month;
    int day;
    int hour;
    int minute;
    int second;
    int timezone;
} dc_datetime_t;

// The larger (0.9) layout; the older one is its first 24 bytes, and the library writes the
// whole record of its own layout.
typedef struct dc_gasmix_t {
    // The older layout is the three doubles (24 bytes); usage exists only in the larger one. Three
    // doubles plus the int come to 28 bytes, padded to 32 by double alignment.
    double helium;
    double oxygen;
    double nitrogen;
    int usage;
} dc_gasmix_t;

// With double alignment, 4 bytes of padding follow type, which makes the record 16 bytes.
typedef struct dc_salinity_t {
    int type;
    double density;
} dc_salinity_t;

// Sample value as delivered by 0.7/0.8: a 16-byte union passed by value.
typedef union dc_sample_value_v7_t {
    // The largest members here (pressure, event, vendor and deco) are each 16 bytes with 8-byte
    // pointers, which gives the asserted 16.
    unsigned int time;  // seconds
    double depth;
    struct {
        unsigned int tank;
        double value;
    } pressure;
    double temperature;
    struct {
        unsigned int type;
        unsigned int time;
        unsigned int flags;
        unsigned int value;
    } event;
    unsigned int rbt;
    unsigned int heartbeat;
    unsigned int bearing;
    struct {
        unsigned int type;
        unsigned int size;
        const void* data;
    } vendor;
    double setpoint;
    double ppo2;
    double cns;
    struct {
        unsigned int type;
        unsigned int time;
        double depth;
    } deco;
    unsigned int gasmix;
} dc_sample_value_v7_t;

// Sample value as delivered by 0.9 and later: a 24-byte union passed by pointer.
typedef union dc_sample_value_v9_t {
    unsigned int time;  // milliseconds
    double depth;
    struct {
        unsigned int tank;
        double value;
    } pressure;
    double temperature;
    struct {
        unsigned int type;
        unsigned int time;
        unsigned int flags;
        unsigned int value;
    } event;
    unsigned int rbt;
    unsigned int heartbeat;
    unsigned int bearing;
    struct {
        unsigned int type;
        unsigned int size;
        const void* data;
    } vendor;
    double setpoint;
    struct {
        unsigned int sensor;
        double value;
    } ppo2;
    double cns;
    struct {
        unsigned int type;
        unsigned int time;
        double depth;
        // tts lengthens deco to 20 bytes, which is padded to 24. This is the cause of the size
        // difference between the two unions.
        unsigned int tts;
    } deco;
    unsigned int gasmix;
} dc_sample_value_v9_t;

// These asserts compile only where pointers and doubles are 8 bytes, for example 15 callbacks × 8
// bytes = 120. A mismatch with the library's layout therefore fails at build time instead of
// corrupting memory.
static_assert(sizeof(dc_sample_value_v7_t) == 16, "0.7/0.8 sample value is 16 bytes");
static_assert(sizeof(dc_sample_value_v9_t) == 24, "0.9 sample value is 24 bytes");
static_assert(sizeof(dc_gasmix_t) == 32, "room for the larger gas mix layout");
static_assert(sizeof(dc_datetime_t) == 28, "date and time record");
static_assert(sizeof(dc_custom_cbs_t) == 120, "fifteen callbacks");
static_assert(sizeof(dc_usb_desc_t) == 4, "VID and PID");

// This is the payload that the data pointer of an event callback points to for DC_EVENT_PROGRESS.
typedef struct dc_event_progress_t {
    unsigned int current;
    unsigned int maximum;
} dc_event_progress_t;

// This is the payload for DC_EVENT_DEVINFO.
typedef struct dc_event_devinfo_t {
    unsigned int model;
    unsigned int firmware;
    unsigned int serial;
} dc_event_devinfo_t;

// This is the payload for DC_EVENT_CLOCK. devtime and systime are paired readings of the device
// clock and the host clock.
typedef struct dc_event_clock_t {
    unsigned int devtime;
    long long systime;
} dc_event_clock_t;

// This is the payload for DC_EVENT_VENDOR. It points to size bytes owned by the library.
typedef struct dc_event_vendor_t {
    const unsigned char* data;
    unsigned int size;
} dc_event_vendor_t;

// Callbacks.
typedef void (*dc_logfunc_t)(dc_context_t* context, dc_loglevel_t loglevel, const char* file,
                             unsigned int line, const char* function, const char* message,
                             void* userdata);
// data points to the payload struct that matches the event type, or to nothing for events without
// a payload.
typedef void (*dc_event_callback_t)(dc_device_t* device, dc_event_type_t event, const void* data,
                                    void* userdata);
typedef int (*dc_cancel_callback_t)(void* userdata);
// It is called once per dive, with the dive's bytes and its fingerprint, during dc_device_foreach.
typedef int (*dc_dive_callback_t)(const unsigned char* data, unsigned int size,
                                  const unsigned char* fingerprint, unsigned int fsize,
                                  void* userdata);
// 0.7/0.8 passes the 16-byte union by value. A callback of the other shape would read its value
// from the wrong place, which is why there are two callback types.
typedef void (*dc_sample_callback_v7_t)(dc_sample_type_t type, dc_sample_value_v7_t value,
                                        void* userdata);
// 0.9 and later passes a pointer to the 24-byte union instead of a copy.
typedef void (*dc_sample_callback_v9_t)(dc_sample_type_t type, const dc_sample_value_v9_t* value,
                                        void* userdata);

// Entry points.
typedef const char* (*dc_version_fn)(dc_version_t* version);
// This returns an int, unlike most entry points, which return a dc_status_t.
typedef int (*dc_buffer_append_fn)(dc_buffer_t* buffer, const unsigned char data[], size_t size);
typedef void (*dc_buffer_free_fn)(dc_buffer_t* buffer);
typedef dc_buffer_t* (*dc_buffer_new_fn)(size_t capacity);
typedef unsigned char* (*dc_buffer_get_data_fn)(dc_buffer_t* buffer);
typedef size_t (*dc_buffer_get_size_fn)(dc_buffer_t* buffer);
typedef dc_status_t (*dc_context_free_fn)(dc_context_t* context);
typedef dc_status_t (*dc_context_new_fn)(dc_context_t** out);
typedef dc_status_t (*dc_context_set_logfunc_fn)(dc_context_t* context, dc_logfunc_t logfunc,
                                                 void* userdata);
typedef dc_status_t (*dc_context_set_loglevel_fn)(dc_context_t* context, dc_loglevel_t loglevel);
typedef void (*dc_descriptor_free_fn)(dc_descriptor_t* descriptor);
typedef unsigned int (*dc_descriptor_get_model_fn)(dc_descriptor_t* descriptor);
typedef const char* (*dc_descriptor_get_product_fn)(dc_descriptor_t* descriptor);
typedef dc_family_t (*dc_descriptor_get_type_fn)(dc_descriptor_t* descriptor);
typedef const char* (*dc_descriptor_get_vendor_fn)(dc_descriptor_t* descriptor);
typedef unsigned int (*dc_descriptor_get_transports_fn)(dc_descriptor_t* descriptor);
typedef dc_status_t (*dc_descriptor_iterator_fn)(dc_iterator_t** out);
typedef dc_status_t (*dc_device_close_fn)(dc_device_t* device);
typedef dc_status_t (*dc_device_dump_fn)(dc_device_t* device, dc_buffer_t* buffer);
typedef dc_status_t (*dc_device_foreach_fn)(dc_device_t* device, dc_dive_callback_t callback,
                                            void* userdata);
typedef dc_status_t (*dc_device_open_fn)(dc_device_t** out, dc_context_t* context,
                                         dc_descriptor_t* descriptor, dc_iostream_t* iostream);
typedef dc_status_t (*dc_device_set_cancel_fn)(dc_device_t* device, dc_cancel_callback_t callback,
                                               void* userdata);
typedef dc_status_t (*dc_device_set_events_fn)(dc_device_t* device, unsigned int events,
                                               dc_event_callback_t callback, void* userdata);
typedef dc_status_t (*dc_device_set_fingerprint_fn)(dc_device_t* device, const unsigned char data[],
                                                    unsigned int size);
typedef dc_status_t (*dc_iterator_free_fn)(dc_iterator_t* iterator);
// What item receives depends on the iterator. By the library's convention, DC_STATUS_DONE marks
// the end.
typedef dc_status_t (*dc_iterator_next_fn)(dc_iterator_t* iterator, void* item);
typedef dc_status_t (*dc_serial_open_fn)(dc_iostream_t** out, dc_context_t* context,
                                         const char* name);
typedef dc_status_t (*dc_iostream_close_fn)(dc_iostream_t* iostream);
typedef unsigned int (*dc_context_get_transports_fn)(dc_context_t* context);
typedef dc_status_t (*dc_descriptor_iterator_new_fn)(dc_iterator_t** out, dc_context_t* context);
typedef int (*dc_descriptor_filter_fn)(dc_descriptor_t* descriptor, dc_transport_t transport,
                                       const void* userdata);
typedef dc_status_t (*dc_custom_open_fn)(dc_iostream_t** out, dc_context_t* context,
                                         dc_transport_t transport, const dc_custom_cbs_t* callbacks,
                                         void* userdata);
// The descriptor narrows the listing to devices of that model.
typedef dc_status_t (*dc_transport_iterator_new_fn)(dc_iterator_t** out, dc_context_t* context,
                                                    dc_descriptor_t* descriptor);
typedef unsigned int (*dc_usbhid_device_get_id_fn)(dc_usbhid_device_t* device);
typedef void (*dc_usbhid_device_free_fn)(dc_usbhid_device_t* device);
typedef dc_status_t (*dc_usbhid_open_fn)(dc_iostream_t** out, dc_context_t* context,
                                         dc_usbhid_device_t* device);
typedef unsigned int (*dc_usb_device_get_id_fn)(dc_usb_device_t* device);
typedef void (*dc_usb_device_free_fn)(dc_usb_device_t* device);
typedef dc_status_t (*dc_usb_open_fn)(dc_iostream_t** out, dc_context_t* context,
                                      dc_usb_device_t* device);
typedef unsigned int (*dc_irda_device_get_address_fn)(dc_irda_device_t* device);
typedef const char* (*dc_irda_device_get_name_fn)(dc_irda_device_t* device);
typedef void (*dc_irda_device_free_fn)(dc_irda_device_t* device);
// IrDA needs both the device address and an LSAP to open a stream.
typedef dc_status_t (*dc_irda_open_fn)(dc_iostream_t** out, dc_context_t* context,
                                       unsigned int address, unsigned int lsap);
typedef dc_bluetooth_address_t (*dc_bluetooth_device_get_address_fn)(dc_bluetooth_device_t* device);
typedef const char* (*dc_bluetooth_device_get_name_fn)(dc_bluetooth_device_t* device);
typedef void (*dc_bluetooth_device_free_fn)(dc_bluetooth_device_t* device);
// Bluetooth serial opens by address plus a port number.
typedef dc_status_t (*dc_bluetooth_open_fn)(dc_iostream_t** out, dc_context_t* context,
                                            dc_bluetooth_address_t address, unsigned int port);
typedef dc_status_t (*dc_parser_destroy_fn)(dc_parser_t* parser);
typedef dc_status_t (*dc_parser_get_datetime_fn)(dc_parser_t* parser, dc_datetime_t* datetime);
typedef dc_status_t (*dc_parser_get_field_fn)(dc_parser_t* parser, dc_field_type_t type,
                                              unsigned int flags, void* value);
// In 0.7/0.8 the parser is created from the device alone, and each dive's bytes are supplied
// afterwards through dc_parser_set_data.
typedef dc_status_t (*dc_parser_new_v7_fn)(dc_parser_t** out, dc_device_t* device);
// In 0.9 and later, the dive's bytes are given at creation, with a size_t length.
typedef dc_status_t (*dc_parser_new_v9_fn)(dc_parser_t** out, dc_device_t* device,
                                           const unsigned char data[], size_t size);
typedef dc_status_t (*dc_parser_samples_foreach_v7_fn)(dc_parser_t* parser,
                                                       dc_sample_callback_v7_t callback,
                                                       void* userdata);
typedef dc_status_t (*dc_parser_samples_foreach_v9_fn)(dc_parser_t* parser,
                                                       dc_sample_callback_v9_t callback,
                                                       void* userdata);
// This exists only in 0.7/0.8, and its size is an unsigned int rather than a size_t.
typedef dc_status_t (*dc_parser_set_data_fn)(dc_parser_t* parser, const unsigned char* data,
                                             unsigned int size);

}  // extern "C"
