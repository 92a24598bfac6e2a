/* What the stand-in's source files share; nothing here is exported from the library. */
#ifndef STANDIN_INTERNAL_H
#define STANDIN_INTERNAL_H

#include <stddef.h>

#include "standin_control.h"

#define STANDIN_HIDDEN __attribute__((visibility("hidden")))

/* Success values are zero or positive and errors are negative, so callers can test for failure
   with < 0 or compare against OK exactly. */
typedef int dc_status_t;
enum {
    OK = 0, DONE = 1, UNSUPPORTED = -1, INVALIDARGS = -2, NOMEMORY = -3, NODEVICE = -4,
    NOACCESS = -5, IO = -6, TIMEOUT = -7, PROTOCOL = -8, DATAFORMAT = -9, CANCELLED = -10
};
/* Transports are single bits so they can be combined into masks; the script's default
   SERIAL|USB|USBHID|IRDA|BLUETOOTH is 1|2|4|8|16 = 31. */
enum { T_SERIAL = 1, T_USB = 2, T_USBHID = 4, T_IRDA = 8, T_BLUETOOTH = 16, T_BLE = 32 };

typedef struct dc_custom_cbs_t {
    dc_status_t (*set_timeout)(void *ud, int timeout);
    dc_status_t (*set_break)(void *ud, unsigned int value);
    dc_status_t (*set_dtr)(void *ud, unsigned int value);
    dc_status_t (*set_rts)(void *ud, unsigned int value);
    dc_status_t (*get_lines)(void *ud, unsigned int *value);
    dc_status_t (*get_available)(void *ud, size_t *value);
    dc_status_t (*configure)(void *ud, unsigned int baud, unsigned int databits, int parity,
                             int stopbits, int flowcontrol);
    dc_status_t (*poll)(void *ud, int timeout);
    dc_status_t (*read)(void *ud, void *data, size_t size, size_t *actual);
    dc_status_t (*write)(void *ud, const void *data, size_t size, size_t *actual);
    dc_status_t (*ioctl)(void *ud, unsigned int request, void *data, size_t size);
    dc_status_t (*flush)(void *ud);
    dc_status_t (*purge)(void *ud, int direction);
    dc_status_t (*sleep)(void *ud, unsigned int ms);
    dc_status_t (*close)(void *ud);
} dc_custom_cbs_t;
/* Fifteen function pointers at 8 bytes each give 120, so this assertion only passes where function
   pointers are 8 bytes wide. */
_Static_assert(sizeof(dc_custom_cbs_t) == 120, "fifteen callbacks");

/* device_open marks a device still using the stream, so closing the stream in that state is
   counted; custom streams forward their calls to cbs with userdata. */
typedef struct dc_iostream_t {
    int device_open;
    int transport;
    int custom;               /* the application's callbacks run the stream */
    dc_custom_cbs_t cbs;
    void *userdata;
} dc_iostream_t;

/* The request codes carry a direction in their top two bits and a size in bits 16 to 29; all four
   here have size 0 and a non-zero direction, so dc_iostream_ioctl accepts them with any buffer
   size. */
enum {
    IOCTL_BLE_GET_NAME = 0x40006200u,
    IOCTL_BLE_GET_PINCODE = 0x40006201u,
    IOCTL_BLE_GET_ACCESSCODE = 0x40006202u,
    IOCTL_BLE_SET_ACCESSCODE = 0x80006202u,
};

STANDIN_HIDDEN standin_script *standin_script_ref(void);
STANDIN_HIDDEN standin_record *standin_record_ref(void);
/* Returns a zeroed stream of that transport and counts it as opened, or NULL when allocation
   fails. */
STANDIN_HIDDEN dc_iostream_t *standin_stream_new(int transport);

/* The device side of the BLE protocol, over the stream's calls. */
STANDIN_HIDDEN dc_status_t standin_ble_open(dc_iostream_t *s, const standin_descriptor *d);
/* A short write counts as IO even though the write call itself succeeded. */
STANDIN_HIDDEN dc_status_t standin_ble_request(dc_iostream_t *s, const unsigned char *data, size_t size);
/* One whole reply frame: its type and payload (malloc'ed, freed by the caller). */
STANDIN_HIDDEN dc_status_t standin_ble_reply(dc_iostream_t *s, unsigned char *type,
                                             unsigned char **payload, size_t *size);

/* The stream calls the stand-in exports, used by the protocol too. */
dc_status_t dc_iostream_set_timeout(dc_iostream_t *s, int timeout);
dc_status_t dc_iostream_read(dc_iostream_t *s, void *data, size_t size, size_t *actual);
dc_status_t dc_iostream_write(dc_iostream_t *s, const void *data, size_t size, size_t *actual);
dc_status_t dc_iostream_ioctl(dc_iostream_t *s, unsigned int request, void *data, size_t size);

#endif
