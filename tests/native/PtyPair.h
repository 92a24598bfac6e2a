#pragma once
#include <cstdlib>
#include <fcntl.h>
#include <stdexcept>
#include <string>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

// A pseudo-terminal for serial tests: the test plays the computer on the master side, the
// class under test opens the path. A second descriptor keeps the terminal alive and lets the
// test read the modem lines (with the preload library in place).
struct PtyPair {
    int master = -1;
    int keeper = -1;
    std::string path;

    PtyPair() {
        master = posix_openpt(O_RDWR | O_NOCTTY);
        char name[128];
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0 ||
            ptsname_r(master, name, sizeof name) != 0)
            throw std::runtime_error("no pseudo-terminal");
        path = name;
        keeper = ::open(name, O_RDWR | O_NOCTTY | O_NONBLOCK);
        termios tio{};
        tcgetattr(keeper, &tio);
        cfmakeraw(&tio);
        tcsetattr(keeper, TCSANOW, &tio);
    }
    ~PtyPair() {
        ::close(keeper);
        ::close(master);
    }
    void send(const std::string& bytes) const {
        if (::write(master, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
            throw std::runtime_error("short write");
    }
    int lines() const {
        int bits = 0;
        if (ioctl(keeper, TIOCMGET, &bits) != 0) return -1;
        return bits;
    }
    // Bytes waiting on the class's side.
    int pending() const {
        int n = 0;
        ioctl(keeper, FIONREAD, &n);
        return n;
    }
};
