/*
 * Drives the Mares cable over a serial port at 9600 baud, 8 data bits, no parity, one stop bit and
 * no flow control. The constructor opens the port at once and the destructor closes it. Writes
 * raise RTS around the transmission and drop pending input first, so the next read starts with the
 * answer; reads gather bytes under one shared deadline.
 */
#include "native/DeviceMares.h"

#include <chrono>
#include <poll.h>
#include <unistd.h>

#include "core/InstallSettings.h"
#include "core/Logger.h"

DeviceMares::DeviceMares(const std::string& path) : ComDevice(path) {
    LOG_DEBUG("Creating DeviceMares on %s", path.c_str());
    open();
}

DeviceMares::~DeviceMares() { close(); }

int DeviceMares::open() {
    // Raw mode with no break, CR/LF or echo handling and parity errors ignored, so binary answers
    // pass through unchanged.
    int rc = open_port(B9600, [](termios& tio) {
        tio.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | ISTRIP | INLCR | IGNCR | ICRNL);
        tio.c_oflag &= ~static_cast<tcflag_t>(OPOST);
        tio.c_lflag &= ~static_cast<tcflag_t>(ECHO | ISIG | ICANON | IEXTEN);
        tio.c_cflag &= ~static_cast<tcflag_t>(PARENB | PARODD);
        tio.c_iflag &= ~static_cast<tcflag_t>(IGNPAR | PARMRK | INPCK);
        tio.c_iflag |= IGNPAR;
        tio.c_cflag &= ~static_cast<tcflag_t>(CSTOPB);
        tio.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
        tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
        tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE);
        tio.c_cflag |= CS8 | CREAD | CLOCAL;
    });
    if (rc != 0) return rc;
    // Waits out whatever the computer is still sending until the line stays quiet for
    // STALE_QUIET_MS.
    discard_stale_input(STALE_QUIET_MS, false);
    return 0;
}

int DeviceMares::read_serial(unsigned char* buffer, unsigned int length, int) {
    if (!handle.valid()) NR_THROW("Error while reading Mares device");
    using Clock = std::chrono::steady_clock;
    // At 9600 baud an answer trickles in over many reads; one deadline covers all of it.
    const auto deadline = Clock::now() + std::chrono::milliseconds(READ_DEADLINE_MS);
    unsigned int got = 0;
    while (got < length) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) break;
        pollfd p{handle, POLLIN, 0};
        int ready = poll(&p, 1, static_cast<int>(left));
        if (ready < 0) NR_THROW("Error while reading Mares device");
        // If no byte arrives before the deadline, the loop stops and returns what came so far.
        if (ready == 0) break;
        ssize_t n = ::read(handle, buffer + got, length - got);
        if (n < 0) NR_THROW("Error while reading Mares device");
        // Ready but nothing to read: the other end hung up.
        if (n == 0) break;
        got += static_cast<unsigned int>(n);
    }
    // A partial answer is returned as it is; only a read that got nothing raises.
    if (got == 0 && length > 0) NR_THROW("Timeout while reading Mares device");
    return static_cast<int>(got);
}

void DeviceMares::flush_input() {
    if (handle.valid()) tcflush(handle, TCIFLUSH);
}

int DeviceMares::write_serial(const unsigned char* bytes, int length) {
    check_opened();
    set_rts_for_write(RTS_ON);
    // Drops leftover input so the next read sees only the answer to this command.
    tcflush(handle, TCIFLUSH);
    int n = static_cast<int>(::write(handle, bytes, static_cast<size_t>(length)));
    tcdrain(handle);
    // The pause after draining defaults to 300 ms and can be set with MARES_WRITE_PAUSE_MS; RTS
    // stays on until it ends.
    const int pause = static_cast<int>(InstallSettings::number("MARES_WRITE_PAUSE_MS", 300));
    pause_ms(pause);
    set_rts_for_write(RTS_OFF);
    return n;
}
