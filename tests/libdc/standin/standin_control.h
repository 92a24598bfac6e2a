/* Scripting interface of the stand-in dive computer library used by the bridge's tests. The
 * test fills the script (pointing into memory it keeps alive), runs the bridge, and reads back
 * what the library saw in the record. */
#ifndef STANDIN_CONTROL_H
#define STANDIN_CONTROL_H

#ifdef __cplusplus
extern "C" {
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
} standin_descriptor;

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
