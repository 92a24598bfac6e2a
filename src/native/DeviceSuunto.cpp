/*
 * Drives the Suunto interface at 2400 baud with 8 data bits and odd parity, opening the port on
 * construction and closing it on destruction.
 */
#include "native/DeviceSuunto.h"

#include <poll.h>
#include <unistd.h>

#include "core/Logger.h"

DeviceSuunto::DeviceSuunto(const std::string& path) : ComDevice(path) { open(); }

DeviceSuunto::~DeviceSuunto() { close(); }

int DeviceSuunto::open() {
    int rc = open_port(B2400, [](termios& tio) {
        tio.c_cflag = CS8 | CREAD | PARENB | PARODD | CLOCAL;
        tio.c_iflag = IGNBRK;
        tio.c_oflag = 0;
        tio.c_lflag = 0;
    });
    if (rc != 0) return rc;
    discard_stale_input(STALE_QUIET_MS, true);
    return 0;
}

// Returns at most one byte per call, whatever the length; returns -3 when the port is closed or
// nothing arrives within timeout seconds plus half a second.
int DeviceSuunto::read_serial(unsigned char* buffer, unsigned int, int timeout) {
    if (!handle.valid()) return -3;
    pollfd p{handle, POLLIN, 0};
    if (poll(&p, 1, timeout * 1000 + 500) != 1) return -3;
    int n = static_cast<int>(::read(handle, buffer, 1));
    if (n > 0) Logger::binary("READ", buffer, 1);
    return n;
}

// RTS is held on through the write, its drain and a 200 ms pause.
int DeviceSuunto::write_serial(const unsigned char* bytes, int length) {
    check_opened();
    set_rts_for_write(RTS_ON);
    int n = static_cast<int>(::write(handle, bytes, static_cast<size_t>(length)));
    Logger::binary("WRITE", bytes, static_cast<unsigned int>(length));
    tcdrain(handle);
    pause_ms(200);
    set_rts_for_write(RTS_OFF);
    return n;
}
