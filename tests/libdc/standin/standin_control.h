/* Scripting interface of the stand-in dive computer library used by the bridge's tests. The
 * test fills the script (pointing into memory it keeps alive), runs the bridge, and reads back
 * what the library saw in the record. */
#ifndef STANDIN_CONTROL_H
#define STANDIN_CONTROL_H

#ifdef __cplusplus
extern "C" {
/* Members added after the first release of this interface default to zero in C++, so the
 * tests' shorter brace lists stay warning-free. */
#define STANDIN_ZERO = {}
#else
#define STANDIN_ZERO
#endif

typedef struct standin_sample {
    int kind;                    /* sample kind as the library numbers it */
    unsigned int time_ms;        /* time samples; the 0.7/0.8 build delivers whole seconds */
    double real;                 /* depth, temperature, pressure, set-point, ppO2, CNS, deco depth */
    unsigned int n[4];           /* tank; event type/time/flags/value; rbt, heartbeat, bearing,
                                    gas mix; vendor type; deco type/time */
    const unsigned char *bytes;  /* vendor data */
    unsigned int size;
} standin_sample;

typedef struct standin_gasmix {
    double helium, oxygen, nitrogen;
} standin_gasmix;

typedef struct standin_dive {
    const unsigned char *data;
    unsigned int size;
    const unsigned char *fingerprint;
    unsigned int fsize;
    int parser_new_status;
    int set_data_status;
    int datetime_status;
    int year, month, day, hour, minute, second;
    int gasmix_count_status;
    unsigned int gasmix_count;
    int gasmix_status;
    const standin_gasmix *gasmixes;
    int salinity_status;
    int salinity_type;
    double density;
    int atmospheric_status;
    double atmospheric;
    const standin_sample *samples;
    unsigned int nsamples;
    int samples_status;
    int destroy_status;
} standin_dive;

typedef struct standin_event {
    int type;                    /* event bit */
    unsigned int a, b, c;        /* progress current/maximum; devinfo model/firmware/serial;
                                    clock devtime in a */
    long long systime;
    const unsigned char *bytes;  /* vendor data */
    unsigned int size;
    unsigned int before_dive;    /* sent before this dive; past the last dive: after them all */
} standin_event;

typedef struct standin_descriptor {
    const char *vendor;
    const char *product;
    unsigned int family;
    unsigned int model;
    unsigned int transports;
    /* The model's filter: USB and USB HID devices by VID:PID ((vid << 16) | pid, up to four,
     * zero ends the list), IrDA, Bluetooth and BLE devices by name prefixes ignoring case
     * ('|' between rules; "=Name" passes that name only, "DS*" the prefix followed by digits
     * only). An empty filter passes every device. As the library's own filters, a list may
     * cover a whole family: give every model of the family the same one. */
    unsigned int usb_ids[4] STANDIN_ZERO;
    const char *names STANDIN_ZERO;
    unsigned int ble_pin STANDIN_ZERO;  /* on BLE the device wants a PIN or an access code */
} standin_descriptor;

typedef struct standin_usb_device {
    unsigned int vid, pid;
} standin_usb_device;

typedef struct standin_named_device {
    unsigned long long address;  /* IrDA address or Bluetooth address (first octet on top) */
    const char *name;            /* NULL: the device gave no name */
} standin_named_device;

typedef struct standin_script {
    unsigned int version[3];
    const standin_descriptor *descriptors;
    unsigned int ndescriptors;
    int iterator_status;
    int next_fail_at;            /* index at which dc_iterator_next fails; -1: never */
    int next_fail_status;
    int context_new_status;
    int serial_open_status;
    int device_open_status;
    int set_events_status;
    int set_cancel_status;
    int foreach_status;          /* returned after every dive was delivered */
    int dump_status;
    const unsigned char *dump;
    unsigned int dump_size;
    int close_status;
    const standin_dive *dives;
    unsigned int ndives;
    const standin_event *events;
    unsigned int nevents;
    int log_at_open;             /* the library logs one message when the device opens */
    void (*before_dive)(unsigned int index, void *context);
    void *hook_context;
    unsigned int serial;         /* non-zero: a device-information event with it opens foreach */
    unsigned int fingerprint_size; /* the family's fingerprint size; 0: no fingerprint support */
    /* Transports built in (dc_context_get_transports); the others' iterators and opens answer
     * UNSUPPORTED. Default SERIAL|USB|USBHID|IRDA|BLUETOOTH. */
    unsigned int transports;
    const standin_usb_device *usbhid_devices;
    unsigned int nusbhid_devices;
    const standin_usb_device *usb_devices;
    unsigned int nusb_devices;
    const standin_named_device *irda_devices;
    unsigned int nirda_devices;
    const standin_named_device *bluetooth_devices;
    unsigned int nbluetooth_devices;
    int device_iterator_status;  /* returned by the transports' iterator_new calls */
    int transport_open_status;   /* returned by usbhid/usb/irda/bluetooth open, after recording */
    /* BLE: a device opened on a stream of the BLE transport is spoken to over the stream (see
     * standin_stream.c): its name is asked at open, then its PIN or access code when the model
     * has ble_pin, and foreach asks the dives one by one, with a progress event {i, i + 1} and a
     * cancel check before each; the parser reports script.dives[i % ndives] (a plain dive when
     * none are scripted). */
    int ble_timeout_ms;          /* default 3000 */
    unsigned int ble_read_size;  /* default 244 */
    /* Non-zero: the device-information event reports this model, as a computer of another
     * model of the family does; foreach then answers wrong_model_status (when not 0) right
     * after the event on a device opened with another model's descriptor. */
    unsigned int reported_model;
    int wrong_model_status;
} standin_script;

typedef struct standin_record {
    unsigned int descriptors_given, descriptors_freed;
    unsigned int iterators_made, iterators_freed;
    unsigned int contexts_made, contexts_freed;
    int loglevel;
    int logfunc_set;
    char serial_name[256];
    unsigned int streams_opened, streams_closed;
    unsigned int devices_opened, devices_closed;
    unsigned int stream_closed_while_device_open;
    unsigned int device_model;   /* model of the descriptor the device was opened with */
    unsigned int events_mask;
    unsigned int parsers_made, parsers_destroyed;
    unsigned int data_mismatches; /* parser given bytes other than the dive's */
    unsigned int dives_delivered;
    unsigned int buffers_made, buffers_freed;
    unsigned int fingerprints_set;  /* dc_device_set_fingerprint calls that succeeded */
    unsigned char fingerprint[32];  /* the fingerprint in force at the last foreach */
    unsigned int fingerprint_size;
    /* The last transport stream opened. */
    int opened_transport;
    unsigned int opened_vid, opened_pid;
    unsigned long long opened_address;
    unsigned int opened_lsap, opened_port;
    unsigned int devices_given, devices_freed;  /* transport device records */
    unsigned int custom_opened, custom_closed;  /* custom streams, and close callbacks run */
    /* BLE. */
    char ble_name[32];
    unsigned int pins_asked;     /* BLE_GET_PINCODE requests that succeeded */
    char pin[8];                 /* the last PIN given */
    unsigned int accesscodes_set; /* BLE_SET_ACCESSCODE requests that succeeded */
    unsigned char accesscode[16]; /* the last access code set */
    unsigned int ble_requests;   /* requests written */
} standin_record;

/* Resets the script to the build's defaults (no descriptors, no dives, every call succeeds)
 * and clears the record. */
void standin_reset(void);
standin_script *standin_script_get(void);
standin_record *standin_record_get(void);

#ifdef __cplusplus
}
#endif

#endif
