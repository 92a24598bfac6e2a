/* A stand-in for the dive computer library: the same exported entry points, driven by a script
 * instead of a device. Built once per binary interface: STANDIN_API 7 gives the 0.7/0.8 shapes
 * (dc_parser_set_data, samples by value, times in seconds), STANDIN_API 9 the 0.9 shapes
 * (dc_parser_new takes the data, samples by pointer, times in milliseconds). STANDIN_NO_GET_MODEL
 * leaves out dc_descriptor_get_model. The streams and the BLE protocol are in standin_stream.c. */
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "standin_internal.h"

#ifndef STANDIN_API
#error "STANDIN_API must be 7 or 9"
#endif

typedef struct { unsigned int major, minor, micro; } dc_version_t;
typedef struct { int year, month, day, hour, minute, second, timezone; } dc_datetime_t;
typedef struct {
    double helium, oxygen, nitrogen;
#if STANDIN_API >= 9
    int usage;
#endif
} dc_gasmix_t;
typedef struct { int type; double density; } dc_salinity_t;

typedef union {
    unsigned int time;
    double depth;
    struct { unsigned int tank; double value; } pressure;
    double temperature;
    struct { unsigned int type, time, flags, value; } event;
    unsigned int rbt, heartbeat, bearing;
    struct { unsigned int type, size; const void *data; } vendor;
    double setpoint;
#if STANDIN_API >= 9
    struct { unsigned int sensor; double value; } ppo2;
#else
    double ppo2;
#endif
    double cns;
    struct {
        unsigned int type, time;
        double depth;
#if STANDIN_API >= 9
        unsigned int tts;
#endif
    } deco;
    unsigned int gasmix;
} dc_sample_value_t;

#if STANDIN_API >= 9
typedef void (*dc_sample_callback_t)(int type, const dc_sample_value_t *value, void *userdata);
_Static_assert(sizeof(dc_sample_value_t) == 24, "0.9 sample union");
#else
typedef void (*dc_sample_callback_t)(int type, dc_sample_value_t value, void *userdata);
_Static_assert(sizeof(dc_sample_value_t) == 16, "0.7 sample union");
#endif

typedef void (*dc_logfunc_t)(void *context, int level, const char *file, unsigned int line,
                             const char *function, const char *message, void *userdata);
typedef void (*dc_event_callback_t)(void *device, int event, const void *data, void *userdata);
typedef int (*dc_cancel_callback_t)(void *userdata);
typedef int (*dc_dive_callback_t)(const unsigned char *data, unsigned int size,
                                  const unsigned char *fingerprint, unsigned int fsize,
                                  void *userdata);

typedef struct { unsigned int current, maximum; } progress_t;
typedef struct { unsigned int model, firmware, serial; } devinfo_t;
typedef struct { unsigned int devtime; long long systime; } devclock_t;
typedef struct { const unsigned char *data; unsigned int size; } vendor_t;

typedef struct dc_context_t { dc_logfunc_t logfunc; void *userdata; int loglevel; } dc_context_t;
typedef struct dc_descriptor_t { standin_descriptor d; } dc_descriptor_t;
/* One iterator type for the descriptors and the devices of every transport. */
typedef struct dc_iterator_t {
    unsigned int next;
    int transport;                 /* 0: the descriptors */
    int filtered;
    standin_descriptor descriptor; /* the model whose filter the devices pass */
} dc_iterator_t;
typedef struct dc_usbhid_device_t { unsigned int vid, pid; } dc_usbhid_device_t;
typedef struct dc_usb_device_t { unsigned int vid, pid; } dc_usb_device_t;
typedef struct dc_irda_device_t { unsigned int address; char name[32]; } dc_irda_device_t;
typedef struct dc_bluetooth_device_t { unsigned long long address; char name[64]; } dc_bluetooth_device_t;
typedef struct { unsigned short vid, pid; } dc_usb_desc_t;
typedef struct dc_device_t {
    dc_context_t *context;
    dc_iostream_t *stream;
    unsigned int events;
    dc_event_callback_t event_cb;
    void *event_ud;
    dc_cancel_callback_t cancel_cb;
    void *cancel_ud;
    unsigned char fingerprint[32];
    unsigned int fsize;
} dc_device_t;
typedef struct dc_parser_t { const standin_dive *dive; } dc_parser_t;
typedef struct dc_buffer_t { unsigned char *data; size_t size, capacity; } dc_buffer_t;

static standin_script script;
static standin_record record;
static const standin_dive *current_dive;
static int current_data_unchecked; /* BLE dives carry the device's bytes, not the script's */

standin_script *standin_script_ref(void) { return &script; }
standin_record *standin_record_ref(void) { return &record; }

void standin_reset(void) {
    memset(&script, 0, sizeof script);
    memset(&record, 0, sizeof record);
    script.version[0] = 0;
#if STANDIN_API >= 9
    script.version[1] = 9;
    script.version[2] = 0;
#else
    script.version[1] = 8;
    script.version[2] = 2;
#endif
    script.next_fail_at = -1;
    script.transports = T_SERIAL | T_USB | T_USBHID | T_IRDA | T_BLUETOOTH;
    script.ble_timeout_ms = 3000;
    script.ble_read_size = 244;
    current_dive = NULL;
    current_data_unchecked = 0;
}

/* What a program that loads the stand-in without scripting it sees: models on every transport,
 * one device present on each of the library's own transports, and two short dives, newest
 * first. */
#define D(vendor, product, family, model, transports, id, names, pin) \
    {vendor, product, family, model, transports, {id, 0, 0, 0}, names, pin}
static const standin_descriptor default_descriptors[] = {
    D("Suunto", "Vyper", 0x10002, 1, T_SERIAL, 0, NULL, 0),
    D("Mares", "Puck Pro", 0x50001, 2, T_SERIAL | T_BLE, 0, NULL, 0),
    D("Uwatec", "Aladin Tec", 0x30002, 3, T_USBHID, 0xc2512006u, NULL, 0),
    D("Shearwater", "Perdix 2", 0x80001, 4, T_BLE, 0, "=Perdix|=Perdix 2|=Petrel|=Tern", 0),
    D("Aqualung", "i330R", 0x4000a, 0x4651, T_BLE, 0, "FQ", 1),
    D("Suunto", "EON Steel", 0x10005, 5, T_USBHID | T_BLE, 0x14930030u, "EON Steel", 0),
    D("Atomic Aquatics", "Cobalt", 0x70000, 6, T_USB, 0x04710888u, NULL, 0),
    D("Uwatec", "Galileo Sol", 0x30002, 7, T_IRDA, 0, "UWATEC Galileo Sol", 0),
    D("Heinrichs Weikamp", "OSTC 4", 0x90001, 8, T_SERIAL | T_BLUETOOTH | T_BLE, 0, "OSTC", 0),
};
#undef D
static const standin_usb_device default_usbhid[] = {{0x1493, 0x0030}};
static const standin_usb_device default_usb[] = {{0x0471, 0x0888}};
static const standin_named_device default_irda[] = {{0x1234abcdu, "UWATEC Galileo Sol"}};
static const standin_named_device default_bluetooth[] = {{0x0080254A0B1Cull, "OSTC 4-12345"}};
static const unsigned char default_bytes[] = {0x01, 0x02, 0x03, 0x04};
static const unsigned char default_fingerprints[2][4] = {{0xC0, 0xFF, 0xEE, 0x02}, {0xC0, 0xFF, 0xEE, 0x01}};
static const standin_gasmix default_mix = {0.0, 0.32, 0.68};
static const standin_sample default_samples[] = {
    {0, 0, 0.0, {0, 0, 0, 0}, NULL, 0},      {1, 0, 0.0, {0, 0, 0, 0}, NULL, 0},
    {3, 0, 26.0, {0, 0, 0, 0}, NULL, 0},     {0, 30000, 0.0, {0, 0, 0, 0}, NULL, 0},
    {1, 0, 14.2, {0, 0, 0, 0}, NULL, 0},     {2, 0, 198.5, {0, 0, 0, 0}, NULL, 0},
    {0, 60000, 0.0, {0, 0, 0, 0}, NULL, 0},  {1, 0, 18.75, {0, 0, 0, 0}, NULL, 0},
    {3, 0, 23.5, {0, 0, 0, 0}, NULL, 0},     {4, 0, 0.0, {8, 60, 0, 0}, NULL, 0},
    {0, 90000, 0.0, {0, 0, 0, 0}, NULL, 0},  {1, 0, 0.0, {0, 0, 0, 0}, NULL, 0},
};
static standin_dive default_dives[2];

__attribute__((constructor)) static void standin_default_script(void) {
    standin_reset();
    script.descriptors = default_descriptors;
    script.ndescriptors = sizeof default_descriptors / sizeof default_descriptors[0];
    script.usbhid_devices = default_usbhid;
    script.nusbhid_devices = 1;
    script.usb_devices = default_usb;
    script.nusb_devices = 1;
    script.irda_devices = default_irda;
    script.nirda_devices = 1;
    script.bluetooth_devices = default_bluetooth;
    script.nbluetooth_devices = 1;
    for (int i = 0; i < 2; ++i) {
        standin_dive *d = &default_dives[i];
        d->data = default_bytes;
        d->size = sizeof default_bytes;
        d->fingerprint = default_fingerprints[i];
        d->fsize = 4;
        d->year = 2025;
        d->month = 7;
        d->day = 12 - i;
        d->hour = 10 + i;
        d->minute = 15;
        d->second = 0;
        d->gasmix_count = 1;
        d->gasmixes = &default_mix;
        d->salinity_type = 1;
        d->density = 1025.0;
        d->atmospheric = 1.013;
        d->samples = default_samples;
        d->nsamples = sizeof default_samples / sizeof default_samples[0];
    }
    script.dives = default_dives;
    script.ndives = 2;
}

standin_script *standin_script_get(void) { return &script; }
standin_record *standin_record_get(void) { return &record; }

const char *dc_version(dc_version_t *v) {
    if (v) {
        v->major = script.version[0];
        v->minor = script.version[1];
        v->micro = script.version[2];
    }
    return "stand-in";
}

/* Buffers. */
dc_buffer_t *dc_buffer_new(size_t capacity) {
    dc_buffer_t *b = calloc(1, sizeof *b);
    if (!b) return NULL;
    if (capacity) {
        b->data = malloc(capacity);
        b->capacity = capacity;
    }
    record.buffers_made++;
    return b;
}

void dc_buffer_free(dc_buffer_t *b) {
    if (!b) return;
    free(b->data);
    free(b);
    record.buffers_freed++;
}

int dc_buffer_append(dc_buffer_t *b, const unsigned char data[], size_t size) {
    if (!b) return 0;
    if (b->size + size > b->capacity) {
        size_t capacity = (b->size + size) * 2;
        unsigned char *grown = realloc(b->data, capacity);
        if (!grown) return 0;
        b->data = grown;
        b->capacity = capacity;
    }
    if (size) memcpy(b->data + b->size, data, size);
    b->size += size;
    return 1;
}

unsigned char *dc_buffer_get_data(dc_buffer_t *b) { return b ? b->data : NULL; }
size_t dc_buffer_get_size(dc_buffer_t *b) { return b ? b->size : 0; }

/* Context. */
dc_status_t dc_context_new(dc_context_t **out) {
    if (script.context_new_status != OK) return script.context_new_status;
    *out = calloc(1, sizeof **out);
    record.contexts_made++;
    return OK;
}

dc_status_t dc_context_free(dc_context_t *c) {
    if (c) record.contexts_freed++;
    free(c);
    return OK;
}

dc_status_t dc_context_set_loglevel(dc_context_t *c, int level) {
    c->loglevel = level;
    record.loglevel = level;
    return OK;
}

dc_status_t dc_context_set_logfunc(dc_context_t *c, dc_logfunc_t f, void *userdata) {
    c->logfunc = f;
    c->userdata = userdata;
    record.logfunc_set = f != NULL;
    return OK;
}

/* Descriptors. */
dc_status_t dc_descriptor_iterator(dc_iterator_t **out) {
    if (script.iterator_status != OK) return script.iterator_status;
    *out = calloc(1, sizeof **out);
    record.iterators_made++;
    return OK;
}

#if STANDIN_API >= 9
dc_status_t dc_descriptor_iterator_new(dc_iterator_t **out, dc_context_t *c) {
    (void)c;
    return dc_descriptor_iterator(out);
}
#endif

/* One rule of a filter: "Perdix" passes names starting so, "=Perdix" only that name, "DS*"
 * names starting so followed by digits only (a serial number); case is ignored. */
static int rule_passes(const char *rule, size_t n, const char *name) {
    int exact = n && rule[0] == '=';
    int digits = n && rule[n - 1] == '*';
    if (exact) ++rule, --n;
    if (digits) --n;
    if (!n || strncasecmp(name, rule, n) != 0) return 0;
    if (exact) return name[n] == '\0';
    if (!digits) return 1;
    if (name[n] == '\0') return 0;
    for (const char *c = name + n; *c; ++c)
        if (*c < '0' || *c > '9') return 0;
    return 1;
}

static int name_passes(const char *names, const char *name) {
    if (!names || !name) return 1;
    for (const char *p = names; *p;) {
        size_t n = strcspn(p, "|");
        if (rule_passes(p, n, name)) return 1;
        p += n;
        if (*p == '|') ++p;
    }
    return 0;
}

static int usb_passes(const standin_descriptor *d, unsigned int vid, unsigned int pid) {
    if (d->usb_ids[0] == 0) return 1;
    for (int i = 0; i < 4 && d->usb_ids[i]; ++i)
        if (d->usb_ids[i] == ((vid << 16) | pid)) return 1;
    return 0;
}

/* The library's filter: the model's transports first, then its own rule; a transport its rule
 * does not look at passes. */
static int filter(const standin_descriptor *d, int transport, const void *userdata) {
    if (!d) return 1;
    if (!(d->transports & (unsigned int)transport)) return 0;
    if (!userdata) return 1;
    switch (transport) {
        case T_USB:
        case T_USBHID: {
            const dc_usb_desc_t *u = userdata;
            return usb_passes(d, u->vid, u->pid);
        }
        case T_IRDA:
        case T_BLUETOOTH:
        case T_BLE: return name_passes(d->names, userdata);
        default: return 1;
    }
}

#if STANDIN_API >= 9
int dc_descriptor_filter(dc_descriptor_t *d, int transport, const void *userdata) {
    return filter(d ? &d->d : NULL, transport, userdata);
}
#endif

static dc_status_t next_device(dc_iterator_t *it, void *item) {
    const standin_descriptor *d = it->filtered ? &it->descriptor : NULL;
    for (;;) {
        unsigned int i = it->next++;
        switch (it->transport) {
            case T_USBHID:
            case T_USB: {
                int hid = it->transport == T_USBHID;
                if (i >= (hid ? script.nusbhid_devices : script.nusb_devices)) return DONE;
                const standin_usb_device *u = hid ? &script.usbhid_devices[i] : &script.usb_devices[i];
                dc_usb_desc_t desc = {(unsigned short)u->vid, (unsigned short)u->pid};
                if (!filter(d, it->transport, &desc)) continue;
                dc_usb_device_t *dev = malloc(sizeof *dev);
                dev->vid = u->vid;
                dev->pid = u->pid;
                *(void **)item = dev;
                break;
            }
            case T_IRDA: {
                if (i >= script.nirda_devices) return DONE;
                const standin_named_device *n = &script.irda_devices[i];
                if (!filter(d, T_IRDA, n->name)) continue;
                dc_irda_device_t *dev = calloc(1, sizeof *dev);
                dev->address = (unsigned int)n->address;
                if (n->name) strncpy(dev->name, n->name, sizeof dev->name - 1);
                *(void **)item = dev;
                break;
            }
            default: {
                if (i >= script.nbluetooth_devices) return DONE;
                const standin_named_device *n = &script.bluetooth_devices[i];
                if (!filter(d, T_BLUETOOTH, n->name)) continue;
                dc_bluetooth_device_t *dev = calloc(1, sizeof *dev);
                dev->address = n->address;
                if (n->name) strncpy(dev->name, n->name, sizeof dev->name - 1);
                *(void **)item = dev;
                break;
            }
        }
        record.devices_given++;
        return OK;
    }
}

dc_status_t dc_iterator_next(dc_iterator_t *it, void *item) {
    if (it->transport) return next_device(it, item);
    if (script.next_fail_at >= 0 && it->next == (unsigned int)script.next_fail_at)
        return script.next_fail_status;
    if (it->next >= script.ndescriptors) return DONE;
    dc_descriptor_t *d = malloc(sizeof *d);
    d->d = script.descriptors[it->next++];
    *(dc_descriptor_t **)item = d;
    record.descriptors_given++;
    return OK;
}

dc_status_t dc_iterator_free(dc_iterator_t *it) {
    if (it) record.iterators_freed++;
    free(it);
    return OK;
}

void dc_descriptor_free(dc_descriptor_t *d) {
    if (d) record.descriptors_freed++;
    free(d);
}

const char *dc_descriptor_get_vendor(dc_descriptor_t *d) { return d->d.vendor; }
const char *dc_descriptor_get_product(dc_descriptor_t *d) { return d->d.product; }
int dc_descriptor_get_type(dc_descriptor_t *d) { return (int)d->d.family; }
unsigned int dc_descriptor_get_transports(dc_descriptor_t *d) { return d->d.transports; }
#ifndef STANDIN_NO_GET_MODEL
unsigned int dc_descriptor_get_model(dc_descriptor_t *d) { return d->d.model; }
#endif

/* The transports: the ones not built in answer UNSUPPORTED, as in the library. */
unsigned int dc_context_get_transports(dc_context_t *c) {
    (void)c;
    return script.transports & ~(unsigned int)T_BLE;  /* the library never has BLE of its own */
}

static dc_status_t device_iterator(dc_iterator_t **out, int transport, dc_descriptor_t *d) {
    if (!(script.transports & (unsigned int)transport)) return UNSUPPORTED;
    if (script.device_iterator_status != OK) return script.device_iterator_status;
    dc_iterator_t *it = calloc(1, sizeof *it);
    it->transport = transport;
    if (d) {
        it->filtered = 1;
        it->descriptor = d->d;
    }
    record.iterators_made++;
    *out = it;
    return OK;
}

dc_status_t dc_usbhid_iterator_new(dc_iterator_t **out, dc_context_t *c, dc_descriptor_t *d) {
    (void)c;
    return device_iterator(out, T_USBHID, d);
}
dc_status_t dc_usb_iterator_new(dc_iterator_t **out, dc_context_t *c, dc_descriptor_t *d) {
    (void)c;
    return device_iterator(out, T_USB, d);
}
dc_status_t dc_irda_iterator_new(dc_iterator_t **out, dc_context_t *c, dc_descriptor_t *d) {
    (void)c;
    return device_iterator(out, T_IRDA, d);
}
dc_status_t dc_bluetooth_iterator_new(dc_iterator_t **out, dc_context_t *c, dc_descriptor_t *d) {
    (void)c;
    return device_iterator(out, T_BLUETOOTH, d);
}

static void device_free(void *dev) {
    if (dev) record.devices_freed++;
    free(dev);
}
unsigned int dc_usbhid_device_get_vid(dc_usbhid_device_t *dev) { return dev->vid; }
unsigned int dc_usbhid_device_get_pid(dc_usbhid_device_t *dev) { return dev->pid; }
void dc_usbhid_device_free(dc_usbhid_device_t *dev) { device_free(dev); }
unsigned int dc_usb_device_get_vid(dc_usb_device_t *dev) { return dev->vid; }
unsigned int dc_usb_device_get_pid(dc_usb_device_t *dev) { return dev->pid; }
void dc_usb_device_free(dc_usb_device_t *dev) { device_free(dev); }
unsigned int dc_irda_device_get_address(dc_irda_device_t *dev) { return dev->address; }
const char *dc_irda_device_get_name(dc_irda_device_t *dev) { return dev->name; }
void dc_irda_device_free(dc_irda_device_t *dev) { device_free(dev); }
unsigned long long dc_bluetooth_device_get_address(dc_bluetooth_device_t *dev) { return dev->address; }
const char *dc_bluetooth_device_get_name(dc_bluetooth_device_t *dev) {
    return dev->name[0] ? dev->name : NULL;
}
void dc_bluetooth_device_free(dc_bluetooth_device_t *dev) { device_free(dev); }

/* Records what is opened, then answers as scripted. */
static dc_status_t transport_open(dc_iostream_t **out, int transport) {
    record.opened_transport = transport;
    if (!(script.transports & (unsigned int)transport)) return UNSUPPORTED;
    if (script.transport_open_status != OK) return script.transport_open_status;
    *out = standin_stream_new(transport);
    return *out ? OK : NOMEMORY;
}

dc_status_t dc_usbhid_open(dc_iostream_t **out, dc_context_t *c, dc_usbhid_device_t *dev) {
    (void)c;
    if (!dev) return INVALIDARGS;
    record.opened_vid = dev->vid;
    record.opened_pid = dev->pid;
    return transport_open(out, T_USBHID);
}

dc_status_t dc_usb_open(dc_iostream_t **out, dc_context_t *c, dc_usb_device_t *dev) {
    (void)c;
    if (!dev) return INVALIDARGS;
    record.opened_vid = dev->vid;
    record.opened_pid = dev->pid;
    return transport_open(out, T_USB);
}

dc_status_t dc_irda_open(dc_iostream_t **out, dc_context_t *c, unsigned int address, unsigned int lsap) {
    (void)c;
    record.opened_address = address;
    record.opened_lsap = lsap;
    return transport_open(out, T_IRDA);
}

dc_status_t dc_bluetooth_open(dc_iostream_t **out, dc_context_t *c, unsigned long long address,
                              unsigned int port) {
    (void)c;
    record.opened_address = address;
    record.opened_port = port;
    return transport_open(out, T_BLUETOOTH);
}

/* Streams and devices. */
dc_status_t dc_serial_open(dc_iostream_t **out, dc_context_t *c, const char *name) {
    (void)c;
    strncpy(record.serial_name, name ? name : "(null)", sizeof record.serial_name - 1);
    if (script.serial_open_status != OK) return script.serial_open_status;
    *out = standin_stream_new(T_SERIAL);
    return *out ? OK : NOMEMORY;
}

dc_status_t dc_device_open(dc_device_t **out, dc_context_t *c, dc_descriptor_t *d, dc_iostream_t *s) {
    if (script.device_open_status != OK) return script.device_open_status;
    if (!s || !d) return INVALIDARGS;
    if (s->transport == T_BLE) {
        dc_status_t status = standin_ble_open(s, &d->d);
        if (status != OK) return status;
    }
    dc_device_t *dev = calloc(1, sizeof *dev);
    dev->context = c;
    dev->stream = s;
    s->device_open = 1;
    record.devices_opened++;
    record.device_model = d->d.model;
    if (script.log_at_open && c && c->logfunc)
        c->logfunc(c, 3, "src/suunto_vyper.c", 42, "suunto_vyper_device_open", "Opening the port",
                   c->userdata);
    *out = dev;
    return OK;
}

dc_status_t dc_device_close(dc_device_t *dev) {
    if (!dev) return INVALIDARGS;
    dev->stream->device_open = 0;
    record.devices_closed++;
    free(dev);
    return script.close_status;
}

dc_status_t dc_device_set_events(dc_device_t *dev, unsigned int events, dc_event_callback_t cb,
                                 void *userdata) {
    if (script.set_events_status != OK) return script.set_events_status;
    dev->events = events;
    dev->event_cb = cb;
    dev->event_ud = userdata;
    record.events_mask = events;
    return OK;
}

dc_status_t dc_device_set_cancel(dc_device_t *dev, dc_cancel_callback_t cb, void *userdata) {
    if (script.set_cancel_status != OK) return script.set_cancel_status;
    dev->cancel_cb = cb;
    dev->cancel_ud = userdata;
    return OK;
}

static void send_event(dc_device_t *dev, const standin_event *e) {
    if (!dev->event_cb || !(dev->events & (unsigned int)e->type)) return;
    progress_t p;
    devinfo_t di;
    devclock_t ck;
    vendor_t v;
    const void *data = NULL;
    switch (e->type) {
        case 2: p.current = e->a; p.maximum = e->b; data = &p; break;
        case 4: di.model = e->a; di.firmware = e->b; di.serial = e->c; data = &di; break;
        case 8: ck.devtime = e->a; ck.systime = e->systime; data = &ck; break;
        case 16: v.data = e->bytes; v.size = e->size; data = &v; break;
        default: break;
    }
    dev->event_cb(dev, e->type, data, dev->event_ud);
}

static void send_events_before(dc_device_t *dev, unsigned int index, int after_all) {
    for (unsigned int i = 0; i < script.nevents; ++i) {
        const standin_event *e = &script.events[i];
        if (after_all ? e->before_dive >= script.ndives : e->before_dive == index) send_event(dev, e);
    }
}

static int cancelled(dc_device_t *dev) { return dev->cancel_cb && dev->cancel_cb(dev->cancel_ud); }

dc_status_t dc_device_dump(dc_device_t *dev, dc_buffer_t *buffer) {
    send_events_before(dev, 0, 1);
    if (cancelled(dev)) return CANCELLED;
    if (script.dump_status != OK) return script.dump_status;
    if (!dc_buffer_append(buffer, script.dump, script.dump_size)) return NOMEMORY;
    return OK;
}

/* As the library: a size 0 clears, any other size must be the family's. */
dc_status_t dc_device_set_fingerprint(dc_device_t *dev, const unsigned char data[], unsigned int size) {
    if (!dev) return INVALIDARGS;
    if (script.fingerprint_size == 0) return UNSUPPORTED;
    if (size != 0 && (size != script.fingerprint_size || !data || size > sizeof dev->fingerprint))
        return INVALIDARGS;
    dev->fsize = size;
    if (size) memcpy(dev->fingerprint, data, size);
    record.fingerprints_set++;
    return OK;
}

/* The parser's fields of a BLE dive when no dive is scripted. */
static const standin_dive ble_plain_dive = {
    .year = 2025, .month = 1, .day = 2, .hour = 3, .minute = 4, .second = 5,
    .salinity_status = UNSUPPORTED, .atmospheric_status = UNSUPPORTED};

/* Dives asked one by one over the BLE protocol: 'D' + index, answered 'd' + 4 fingerprint bytes
 * + the dive, or 'e' past the last one. */
static dc_status_t ble_foreach(dc_device_t *dev, dc_dive_callback_t cb, void *userdata) {
    for (unsigned int i = 0;; ++i) {
        standin_event progress = {2, i, i + 1, 0, 0, NULL, 0, 0};
        send_event(dev, &progress);
        if (script.before_dive) script.before_dive(i, script.hook_context);
        if (cancelled(dev)) return CANCELLED;
        unsigned char request[2] = {'D', (unsigned char)i};
        dc_status_t status = standin_ble_request(dev->stream, request, sizeof request);
        if (status != OK) return status;
        unsigned char type = 0, *payload = NULL;
        size_t size = 0;
        status = standin_ble_reply(dev->stream, &type, &payload, &size);
        if (status != OK) return status;
        if (type == 'e') {
            free(payload);
            return script.foreach_status;
        }
        if (type != 'd' || size < 4) {
            free(payload);
            return type == 'x' ? NOACCESS : PROTOCOL;
        }
        /* The known dive and every older one stay on the computer. */
        if (dev->fsize == 4 && memcmp(payload, dev->fingerprint, 4) == 0) {
            free(payload);
            return OK;
        }
        record.dives_delivered++;
        current_dive = script.ndives ? &script.dives[i % script.ndives] : &ble_plain_dive;
        current_data_unchecked = 1;
        int more = cb(payload, (unsigned int)size, payload, 4, userdata);
        current_dive = NULL;
        current_data_unchecked = 0;
        free(payload);
        if (!more) return OK;
    }
}

dc_status_t dc_device_foreach(dc_device_t *dev, dc_dive_callback_t cb, void *userdata) {
    if (script.serial) {
        unsigned int model = script.reported_model ? script.reported_model : record.device_model;
        standin_event info = {4, model, 0, script.serial, 0, NULL, 0, 0};
        send_event(dev, &info);
        if (model != record.device_model && script.wrong_model_status != OK) return script.wrong_model_status;
    }
    record.fingerprint_size = dev->fsize;
    memcpy(record.fingerprint, dev->fingerprint, dev->fsize);
    if (dev->stream->transport == T_BLE) return ble_foreach(dev, cb, userdata);
    for (unsigned int i = 0; i < script.ndives; ++i) {
        send_events_before(dev, i, 0);
        if (script.before_dive) script.before_dive(i, script.hook_context);
        if (cancelled(dev)) return CANCELLED;
        const standin_dive *dive = &script.dives[i];
        /* The known dive and every older one stay on the computer. */
        if (dev->fsize && dive->fsize == dev->fsize && dive->fingerprint &&
            memcmp(dive->fingerprint, dev->fingerprint, dev->fsize) == 0)
            return OK;
        record.dives_delivered++;
        current_dive = dive;
        int more = cb(dive->data, dive->size, dive->fingerprint, dive->fsize, userdata);
        current_dive = NULL;
        if (!more) return OK;
    }
    send_events_before(dev, 0, 1);
    if (cancelled(dev)) return CANCELLED;
    return script.foreach_status;
}

/* Parsers. */
static void check_data(const standin_dive *dive, const unsigned char *data, size_t size) {
    if (current_data_unchecked) return;
    if (size != dive->size || (size && memcmp(data, dive->data, size) != 0)) record.data_mismatches++;
}

#if STANDIN_API >= 9
dc_status_t dc_parser_new(dc_parser_t **out, dc_device_t *dev, const unsigned char data[], size_t size) {
#else
dc_status_t dc_parser_new(dc_parser_t **out, dc_device_t *dev) {
#endif
    (void)dev;
    if (!current_dive) return INVALIDARGS;
    if (current_dive->parser_new_status != OK) return current_dive->parser_new_status;
#if STANDIN_API >= 9
    check_data(current_dive, data, size);
#endif
    dc_parser_t *p = calloc(1, sizeof *p);
    p->dive = current_dive;
    record.parsers_made++;
    *out = p;
    return OK;
}

#if STANDIN_API < 9
dc_status_t dc_parser_set_data(dc_parser_t *p, const unsigned char *data, unsigned int size) {
    check_data(p->dive, data, size);
    return p->dive->set_data_status;
}
#endif

dc_status_t dc_parser_destroy(dc_parser_t *p) {
    if (!p) return INVALIDARGS;
    dc_status_t status = p->dive->destroy_status;
    record.parsers_destroyed++;
    free(p);
    return status;
}

dc_status_t dc_parser_get_datetime(dc_parser_t *p, dc_datetime_t *dt) {
    const standin_dive *d = p->dive;
    if (d->datetime_status != OK) return d->datetime_status;
    dt->year = d->year;
    dt->month = d->month;
    dt->day = d->day;
    dt->hour = d->hour;
    dt->minute = d->minute;
    dt->second = d->second;
    dt->timezone = (int)0x80000000u;
    return OK;
}

dc_status_t dc_parser_get_field(dc_parser_t *p, int type, unsigned int flags, void *value) {
    const standin_dive *d = p->dive;
    switch (type) {
        case 3:
            if (d->gasmix_count_status != OK) return d->gasmix_count_status;
            *(unsigned int *)value = d->gasmix_count;
            return OK;
        case 4: {
            if (d->gasmix_status != OK) return d->gasmix_status;
            if (flags >= d->gasmix_count) return INVALIDARGS;
            dc_gasmix_t mix;
            memset(&mix, 0, sizeof mix);
            mix.helium = d->gasmixes[flags].helium;
            mix.oxygen = d->gasmixes[flags].oxygen;
            mix.nitrogen = d->gasmixes[flags].nitrogen;
#if STANDIN_API >= 9
            mix.usage = 3;
#endif
            memcpy(value, &mix, sizeof mix);
            return OK;
        }
        case 5: {
            if (d->salinity_status != OK) return d->salinity_status;
            dc_salinity_t s;
            s.type = d->salinity_type;
            s.density = d->density;
            memcpy(value, &s, sizeof s);
            return OK;
        }
        case 6:
            if (d->atmospheric_status != OK) return d->atmospheric_status;
            *(double *)value = d->atmospheric;
            return OK;
        default:
            return UNSUPPORTED;
    }
}

dc_status_t dc_parser_samples_foreach(dc_parser_t *p, dc_sample_callback_t cb, void *userdata) {
    const standin_dive *d = p->dive;
    for (unsigned int i = 0; i < d->nsamples; ++i) {
        const standin_sample *s = &d->samples[i];
        dc_sample_value_t v;
        memset(&v, 0, sizeof v);
        switch (s->kind) {
#if STANDIN_API >= 9
            case 0: v.time = s->time_ms; break;
            case 10: v.ppo2.sensor = s->n[0]; v.ppo2.value = s->real; break;
#else
            case 0: v.time = s->time_ms / 1000; break;
            case 10: v.ppo2 = s->real; break;
#endif
            case 1: v.depth = s->real; break;
            case 2: v.pressure.tank = s->n[0]; v.pressure.value = s->real; break;
            case 3: v.temperature = s->real; break;
            case 4:
                v.event.type = s->n[0];
                v.event.time = s->n[1];
                v.event.flags = s->n[2];
                v.event.value = s->n[3];
                break;
            case 5: v.rbt = s->n[0]; break;
            case 6: v.heartbeat = s->n[0]; break;
            case 7: v.bearing = s->n[0]; break;
            case 8: v.vendor.type = s->n[0]; v.vendor.size = s->size; v.vendor.data = s->bytes; break;
            case 9: v.setpoint = s->real; break;
            case 11: v.cns = s->real; break;
            case 12:
                v.deco.type = s->n[0];
                v.deco.time = s->n[1];
                v.deco.depth = s->real;
#if STANDIN_API >= 9
                v.deco.tts = s->n[2];
#endif
                break;
            default: v.gasmix = s->n[0]; break;
        }
#if STANDIN_API >= 9
        cb(s->kind, &v, userdata);
#else
        cb(s->kind, v, userdata);
#endif
    }
    return d->samples_status;
}
