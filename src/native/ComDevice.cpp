#include "native/ComDevice.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <thread>
#include <unistd.h>

#include "core/Logger.h"

ComDevice::ComDevice(const std::string& path) : port(path) {}

void ComDevice::pause_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

void ComDevice::set_rts(RTSStatus status) {
    LOG_DEBUG("Changing RTS status to %d", static_cast<int>(status));
    int bits = TIOCM_RTS;
    if (ioctl(handle, status == RTS_ON ? TIOCMBIS : TIOCMBIC, &bits) != 0)
        throw NRException("Error setting RTS on COM Port");
}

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

void ComDevice::close() {
    if (handle == 0) return;
    LOG_INFO("Closing handle");
    try {
        set_dtr(DTR_OFF);
    } catch (const std::exception& e) {
        LOG_WARNING("Error caught while closing the COM port : %s", e.what());
    }
    // Close even when the line could not be dropped, so the port is not held until exit.
    if (handle > 0) ::close(handle);
    handle = 0;
}

int ComDevice::open_port(speed_t speed, const std::function<void(termios&)>& build) {
    openError.clear();
    handle = ::open(port.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (handle < 0) {
        int err = errno;
        openError = "Cannot open the serial port " + port + " : " + std::strerror(err);
        if (err == EACCES || err == EPERM)
            openError +=
                ". Your user may not use serial ports: add it to the 'dialout' group "
                "(sudo usermod -a -G dialout $USER), then log out and in again.";
        LOG_ERROR("%s", openError.c_str());
    }
    fcntl(handle, F_SETFL, 0);

    termios tio{};
    tcgetattr(handle, &tio);
    build(tio);
    // Speed last: on Linux the speed lives in the control flags that build() may replace.
    cfsetispeed(&tio, speed);
    cfsetospeed(&tio, speed);
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;

    tcflush(handle, TCIFLUSH);
    if (tcsetattr(handle, TCSANOW, &tio) != 0) {
        LOG_INFO("Error while setting properties of Com port");
        return -1;
    }
    set_dtr(DTR_ON);
    set_rts(RTS_OFF);
    pause_ms(100);
    return 0;
}

void ComDevice::check_opened() const {
    if (!openError.empty()) throw NRException(openError);
}
