/*
 * Drives a serial port's descriptor and modem lines for the dive-computer drivers. open_port()
 * opens the port, applies the termios settings built by a caller's function, raises DTR, drops RTS
 * and lets the line settle. When the open fails it keeps the reason in openError, so
 * check_opened() can raise it later. port_failure() logs a line-control failure and rethrows it
 * with advice for the user. close() tries to drop DTR before releasing the descriptor, and
 * discard_stale_input() drains leftover input within a time limit and a byte limit.
 */
#include "native/ComDevice.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <thread>
#include <unistd.h>

#include "core/Logger.h"

ComDevice::ComDevice(const std::string& path) : port(path) {}

void ComDevice::pause_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Sets or clears only the RTS bit with TIOCMBIS or TIOCMBIC, so the other modem lines stay as they
// are.
void ComDevice::set_rts(RTSStatus status) {
    LOG_DEBUG("Changing RTS status to %d", static_cast<int>(status));
    int bits = TIOCM_RTS;
    if (ioctl(handle, status == RTS_ON ? TIOCMBIS : TIOCMBIC, &bits) != 0)
        throw NRException("Error setting RTS on COM Port");
}

// Reads all the modem bits, changes DTR alone and writes them all back; a failure of either ioctl
// throws the same message.
void ComDevice::set_dtr(DTRStatus status) {
    LOG_DEBUG("Changing DTR status to %d", static_cast<int>(status));
    int bits = 0;
    if (ioctl(handle, TIOCMGET, &bits) != 0) throw NRException("Error setting DTR on COM Port");
    if (status == DTR_ON)
        bits |= TIOCM_DTR;
    else
        bits &= ~TIOCM_DTR;
    if (ioctl(handle, TIOCMSET, &bits) != 0) throw NRException("Error setting DTR on COM Port");
}

// Does nothing on a port that is not open, so it may be called twice or after a failed open.
void ComDevice::close() {
    if (!handle.valid()) return;
    LOG_INFO("Closing handle");
    try {
        set_dtr(DTR_OFF);
    } catch (const std::exception& e) {
        LOG_WARNING("Error caught while closing the COM port : %s", e.what());
    }
    // Close even when the line could not be dropped, so the port is not held until exit.
    handle.reset();
}

void ComDevice::port_failure(const std::string& what) const {
    LOG_ERROR("%s", what.c_str());
    throw NRException(what + " (" + port +
                      "). Check the port: choose the port of the dive computer's cable, and "
                      "check that the cable is plugged in.");
}

int ComDevice::open_port(speed_t speed, const std::function<void(termios&)>& build) {
    openError.clear();
    // O_NONBLOCK keeps open() from waiting on the modem's carrier, and O_NOCTTY keeps the port
    // from becoming the process's controlling terminal.
    handle.reset(::open(port.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK));
    if (!handle.valid()) {
        int err = errno;
        openError = "Cannot open the serial port " + port + " : " + std::strerror(err);
        if (err == EACCES || err == EPERM)
            openError +=
                ". Your user may not use serial ports: add it to the 'dialout' group "
                "(sudo usermod -a -G dialout $USER), then log out and in again.";
        LOG_ERROR("%s", openError.c_str());
        return -1;
    }
    // Clears O_NONBLOCK once the port is open, so reads follow the termios timing set below.
    fcntl(handle, F_SETFL, 0);

    termios tio{};
    tcgetattr(handle, &tio);
    build(tio);
    // Speed last: on Linux the speed lives in the control flags that build() may replace.
    cfsetispeed(&tio, speed);
    cfsetospeed(&tio, speed);
    // With VMIN and VTIME both 0, a read returns at once with whatever is waiting, which may be
    // nothing; any waiting is left to the callers.
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;

    // Drops input that arrived before the new settings take effect.
    tcflush(handle, TCIFLUSH);
    if (tcsetattr(handle, TCSANOW, &tio) != 0) {
        LOG_INFO("Error while setting properties of Com port");
        return -1;
    }
    try {
        set_dtr(DTR_ON);
        set_rts(RTS_OFF);
    } catch (const NRException& e) {
        // A port that refuses the modem lines cannot power the interface: do not hold it.
        handle.reset();
        port_failure(e.what());
    }
    pause_ms(100);
    return 0;
}

void ComDevice::check_opened() const {
    if (!openError.empty()) throw NRException(openError);
}

void ComDevice::set_rts_for_write(RTSStatus status) {
    try {
        set_rts(status);
    } catch (const NRException& e) {
        port_failure(e.what());
    }
}

void ComDevice::discard_stale_input(int quiet_ms, bool record) {
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    int dropped = 0;
    for (;;) {
        pollfd p{handle, POLLIN, 0};
        // Ends when nothing arrives for quiet_ms, or when poll fails or reports something other
        // than input.
        if (poll(&p, 1, quiet_ms) != 1 || !(p.revents & POLLIN)) return;
        unsigned char chunk[256];
        // When recording, reads one byte at a time so each dropped byte is logged on its own;
        // otherwise it reads up to 256 bytes at once.
        ssize_t n = ::read(handle, chunk, record ? 1 : sizeof chunk);
        if (n <= 0) return;
        if (record) Logger::binary("READ", chunk, static_cast<unsigned int>(n));
        dropped += static_cast<int>(n);
        const auto spent =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
        // A line that never goes quiet would hold the caller here for good; whatever still
        // comes is refused later by the protocol's own framing.
        if (dropped >= DISCARD_MAX_BYTES || spent >= DISCARD_MAX_MS) {
            LOG_WARNING("The line on %s kept sending (%d bytes in %lld ms) while stale input was "
                        "discarded; going on",
                        port.c_str(), dropped, static_cast<long long>(spent));
            return;
        }
    }
}
