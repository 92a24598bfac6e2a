#include "native/DeviceMares.h"

#include <poll.h>
#include <unistd.h>

#include "core/Logger.h"

DeviceMares::DeviceMares(const std::string& path) : ComDevice(path) {
    LOG_DEBUG("Creating DeviceMares on %s", path.c_str());
    open();
}

DeviceMares::~DeviceMares() { close(); }

int DeviceMares::open() {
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
    // Whatever the computer sent before we listened is stale; the read raises once it is quiet.
    unsigned char byte;
    try {
        while (read_serial(&byte, 1, 2) > 0) {
        }
    } catch (const NRException&) {
    }
    return 0;
}

int DeviceMares::read_serial(unsigned char* buffer, unsigned int length, int) {
    if (handle < 0) NR_THROW("Error while reading Mares device");
    pollfd p{handle, POLLIN, 0};
    int ready = poll(&p, 1, 500);
    if (ready < 0) NR_THROW("Error while reading Mares device");
    if (ready == 0) NR_THROW("Timeout while reading Mares device");
    return static_cast<int>(::read(handle, buffer, length));
}

int DeviceMares::write_serial(const unsigned char* bytes, int length) {
    check_opened();
    set_rts(RTS_ON);
    tcflush(handle, TCIFLUSH);
    int n = static_cast<int>(::write(handle, bytes, static_cast<size_t>(length)));
    tcdrain(handle);
    pause_ms(300);
    set_rts(RTS_OFF);
    return n;
}
