/* The stand-in's streams: the generic stream calls, the application's own (custom) streams, and
 * the device side of the BLE protocol the tests' emulated devices speak:
 * requests are single writes (type byte, payload); replies are frames 0xA5, type, length (u16
 * little endian), payload, XOR of every earlier byte. */
#include <stdlib.h>
#include <string.h>

#include "standin_internal.h"

/* Because calloc zeroes custom and cbs, every forwarding call on a stream made here without
   dc_custom_open succeeds without doing anything. */
dc_iostream_t *standin_stream_new(int transport) {
    dc_iostream_t *s = calloc(1, sizeof *s);
    if (!s) return NULL;
    s->transport = transport;
    standin_record_ref()->streams_opened++;
    return s;
}

dc_status_t dc_custom_open(dc_iostream_t **out, void *context, int transport,
                           const dc_custom_cbs_t *callbacks, void *userdata) {
    (void)context;
    if (!out || !callbacks) return INVALIDARGS;
    dc_iostream_t *s = standin_stream_new(transport);
    if (!s) return NOMEMORY;
    s->custom = 1;
    s->cbs = *callbacks;  /* copied, as the library does */
    s->userdata = userdata;
    standin_record_ref()->custom_opened++;
    *out = s;
    return OK;
}

/* The stream is freed even when the close callback fails; that callback's status becomes the
   result. */
dc_status_t dc_iostream_close(dc_iostream_t *s) {
    if (!s) return INVALIDARGS;
    standin_record *record = standin_record_ref();
    if (s->device_open) record->stream_closed_while_device_open++;
    record->streams_closed++;
    dc_status_t status = OK;
    if (s->custom) {
        if (s->cbs.close) status = s->cbs.close(s->userdata);
        record->custom_closed++;
    }
    free(s);
    return status;
}

/* A NULL stream gives 0, which matches no transport bit. */
int dc_iostream_get_transport(dc_iostream_t *s) { return s ? s->transport : 0; }

/* A missing stream or a missing callback is a no-op that succeeds, as in the library. */
#define CALL(member, ...) \
    ((s && s->custom && s->cbs.member) ? s->cbs.member(s->userdata, __VA_ARGS__) : OK)
/* Callbacks that take only userdata need their own macro because CALL always passes at least one
   extra argument. */
#define CALL0(member) ((s && s->custom && s->cbs.member) ? s->cbs.member(s->userdata) : OK)

dc_status_t dc_iostream_set_timeout(dc_iostream_t *s, int timeout) { return CALL(set_timeout, timeout); }
dc_status_t dc_iostream_set_break(dc_iostream_t *s, unsigned int v) { return CALL(set_break, v); }
dc_status_t dc_iostream_set_dtr(dc_iostream_t *s, unsigned int v) { return CALL(set_dtr, v); }
dc_status_t dc_iostream_set_rts(dc_iostream_t *s, unsigned int v) { return CALL(set_rts, v); }
dc_status_t dc_iostream_get_lines(dc_iostream_t *s, unsigned int *v) { return CALL(get_lines, v); }
dc_status_t dc_iostream_get_available(dc_iostream_t *s, size_t *v) { return CALL(get_available, v); }
dc_status_t dc_iostream_configure(dc_iostream_t *s, unsigned int baud, unsigned int databits,
                                  int parity, int stopbits, int flowcontrol) {
    return CALL(configure, baud, databits, parity, stopbits, flowcontrol);
}
dc_status_t dc_iostream_poll(dc_iostream_t *s, int timeout) { return CALL(poll, timeout); }
dc_status_t dc_iostream_flush(dc_iostream_t *s) { return CALL0(flush); }
dc_status_t dc_iostream_purge(dc_iostream_t *s, int direction) { return CALL(purge, direction); }
dc_status_t dc_iostream_sleep(dc_iostream_t *s, unsigned int ms) { return CALL(sleep, ms); }

/* n starts at 0, so a missing callback, or one that never sets its count, reports 0 bytes read. */
dc_status_t dc_iostream_read(dc_iostream_t *s, void *data, size_t size, size_t *actual) {
    size_t n = 0;
    dc_status_t status = CALL(read, data, size, &n);
    if (actual) *actual = n;
    return status;
}

dc_status_t dc_iostream_write(dc_iostream_t *s, const void *data, size_t size, size_t *actual) {
    size_t n = 0;
    dc_status_t status = CALL(write, data, size, &n);
    if (actual) *actual = n;
    return status;
}

/* Example: GET_NAME 0x40006200 gives fixed 0 and direction 1, so any size passes. A request with
   direction 0 and size 8 needs exactly 8, and one with direction 0 and size 0 needs size 0. */
dc_status_t dc_iostream_ioctl(dc_iostream_t *s, unsigned int request, void *data, size_t size) {
    /* A request with a fixed size takes exactly that size. */
    size_t fixed = (request >> 16) & 0x3FFF;
    unsigned int direction = request >> 30;
    if (size != fixed && !(fixed == 0 && direction != 0)) return INVALIDARGS;
    return CALL(ioctl, request, data, size);
}

/* The BLE protocol. */

dc_status_t standin_ble_request(dc_iostream_t *s, const unsigned char *data, size_t size) {
    size_t actual = 0;
    dc_status_t status = dc_iostream_write(s, data, size, &actual);
    if (status != OK) return status;
    standin_record_ref()->ble_requests++;
    /* Only writes the stream accepted are counted in ble_requests; a failed write returns its
       status uncounted. */
    return actual == size ? OK : IO;
}

dc_status_t standin_ble_reply(dc_iostream_t *s, unsigned char *type, unsigned char **payload,
                              size_t *size) {
    const standin_script *script = standin_script_ref();
    /* A ble_read_size of 0 means the default of 244 bytes per read. */
    size_t chunk = script->ble_read_size ? script->ble_read_size : 244;
    unsigned char *frame = NULL, *packet = malloc(chunk);
    size_t have = 0, need = 0;
    dc_status_t status = packet ? OK : NOMEMORY;
    *payload = NULL;
    /* need stays 0 until the 4-byte header has arrived; then it becomes header plus payload length
       plus one checksum byte. For example, a 16-byte payload gives 4 + 16 + 1 = 21. */
    while (status == OK && (need == 0 || have < need)) {
        size_t actual = 0;
        status = dc_iostream_read(s, packet, chunk, &actual);
        if (status != OK) break;
        /* The stream never answers an empty success; taking one as data would spin. */
        if (actual == 0 || actual > chunk) {
            status = IO;
            break;
        }
        unsigned char *grown = realloc(frame, have + actual);
        if (!grown) {
            status = NOMEMORY;
            break;
        }
        frame = grown;
        memcpy(frame + have, packet, actual);
        have += actual;
        /* Only frame[0] is checked, so a wrong start byte in the first packet ends the loop with
           PROTOCOL. */
        if (frame[0] != 0xA5) status = PROTOCOL;
        else if (need == 0 && have >= 4) need = 4 + (size_t)(frame[2] | (frame[3] << 8)) + 1;
    }
    /* A frame never shares a packet with the next one. */
    if (status == OK && have != need) status = PROTOCOL;
    /* The last byte must equal the XOR of every byte before it, header included. */
    if (status == OK) {
        unsigned char x = 0;
        for (size_t i = 0; i + 1 < need; ++i) x ^= frame[i];
        if (x != frame[need - 1]) status = PROTOCOL;
    }
    if (status == OK) {
        *type = frame[1];
        *size = need - 5;
        *payload = malloc(*size ? *size : 1);
        if (!*payload) status = NOMEMORY;
        else memcpy(*payload, frame + 4, *size);
    }
    /* Both buffers are freed on every path; only *payload leaves this function. */
    free(packet);
    free(frame);
    return status;
}

/* Sends a request and waits for 'ok' (with the access code, if any); 'x' is a refusal. */
static dc_status_t exchange(dc_iostream_t *s, const unsigned char *request, size_t size,
                            unsigned char ok, unsigned char *code) {
    dc_status_t status = standin_ble_request(s, request, size);
    if (status != OK) return status;
    unsigned char type = 0, *payload = NULL;
    size_t length = 0;
    status = standin_ble_reply(s, &type, &payload, &length);
    if (status == OK) {
        /* A refusal is checked before the type match. When code is wanted, the 'ok' reply must
           carry exactly 16 bytes. */
        if (type == 'x') status = NOACCESS;
        else if (type != ok || (code && length != 16)) status = PROTOCOL;
        else if (code) memcpy(code, payload, 16);
    }
    free(payload);
    return status;
}

/* Any failure reading the name, an empty name, or a name without a terminator inside 32 bytes is
   reported as PROTOCOL, whatever status the ioctl gave. Models without ble_pin stop after the
   timeout is set. */
dc_status_t standin_ble_open(dc_iostream_t *s, const standin_descriptor *d) {
    standin_record *record = standin_record_ref();
    char name[32];
    memset(name, 0, sizeof name);
    dc_status_t status = dc_iostream_ioctl(s, IOCTL_BLE_GET_NAME, name, sizeof name);
    if (status != OK || name[0] == '\0' || memchr(name, '\0', sizeof name) == NULL) return PROTOCOL;
    memcpy(record->ble_name, name, sizeof name);
    status = dc_iostream_set_timeout(s, standin_script_ref()->ble_timeout_ms);
    if (status != OK) return status;
    if (!d->ble_pin) return OK;

    unsigned char code[16], zero[16];
    memset(code, 0, sizeof code);
    memset(zero, 0, sizeof zero);
    /* A stored code is tried first, as 'C' followed by 16 bytes, and must be answered with 'k'.
       UNSUPPORTED or an all-zero code falls through to asking for a PIN. */
    status = dc_iostream_ioctl(s, IOCTL_BLE_GET_ACCESSCODE, code, sizeof code);
    if (status != OK && status != UNSUPPORTED) return status;
    if (status == OK && memcmp(code, zero, sizeof code) != 0) {
        unsigned char request[17] = {'C'};
        memcpy(request + 1, code, 16);
        return exchange(s, request, sizeof request, 'k', NULL);
    }

    /* A 7-byte buffer with length capped at 6 keeps the request ('P' plus at most 6 bytes) within
       8 bytes, and the recorded pin with its terminator within record->pin. */
    char pin[7];
    memset(pin, 0, sizeof pin);
    status = dc_iostream_ioctl(s, IOCTL_BLE_GET_PINCODE, pin, sizeof pin);
    if (status != OK) return status;
    record->pins_asked++;
    size_t length = strnlen(pin, sizeof pin - 1);
    memcpy(record->pin, pin, length);
    record->pin[length] = '\0';
    unsigned char request[8] = {'P'};
    memcpy(request + 1, pin, length);
    status = exchange(s, request, 1 + length, 'a', code);
    if (status != OK) return status;
    /* The 'a' reply's 16-byte code is handed back to the application to keep. If storing it fails,
       the open still succeeds but the code is not recorded. */
    if (dc_iostream_ioctl(s, IOCTL_BLE_SET_ACCESSCODE, code, sizeof code) == OK) {
        record->accesscodes_set++;
        memcpy(record->accesscode, code, sizeof code);
    }
    return OK;
}
