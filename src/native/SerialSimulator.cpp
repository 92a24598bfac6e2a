/*
 * Serves an emulated device on the master side of a pseudo-terminal. serve() polls the master and
 * gathers incoming bytes into a pending command; once the line has been quiet for quietMs, it
 * hands that command to deliver(). deliver() writes the command into the emulator and drains the
 * whole answer under emulatorLock. It then sends the answer either as fast as the terminal takes
 * it or paced by writePaced(). Every loop checks the stopping flag, so stop() ends the worker
 * within about one poll or sleep slice. openTerminal() must run before serve(), and both start()
 * and run() call it first.
 */
#include "native/SerialSimulator.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "core/Logger.h"

SerialSimulator::SerialSimulator(Device* emulator_, int quiet_ms, LinePacing pacing_)
    : emulator(emulator_), quietMs(quiet_ms), pacing(pacing_) {}

SerialSimulator::~SerialSimulator() {
    stop();
    if (slaveKeeper >= 0) ::close(slaveKeeper);
    if (master >= 0) ::close(master);
}

// Returns at once when a master already exists, so a later start() or run() reuses the same
// terminal and path.
void SerialSimulator::openTerminal() {
    if (master >= 0) return;
    master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
        throw NRException(std::string("Cannot create a pseudo-terminal : ") + std::strerror(errno));
    char name[128];
    if (ptsname_r(master, name, sizeof name) != 0)
        throw NRException(std::string("Cannot name the pseudo-terminal : ") + std::strerror(errno));
    slavePath = name;
    slaveKeeper = ::open(name, O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (slaveKeeper < 0)
        throw NRException(std::string("Cannot open the pseudo-terminal : ") + std::strerror(errno));
    // Raw until the driver sets its own line format, so nothing is echoed or translated.
    termios tio{};
    if (tcgetattr(slaveKeeper, &tio) == 0) {
        cfmakeraw(&tio);
        tcsetattr(slaveKeeper, TCSANOW, &tio);
    }
}

std::string SerialSimulator::start() {
    openTerminal();
    stopping = false;
    // The thread captures this, so the simulator must outlive it; the destructor's stop() joins
    // the thread before the descriptors are closed.
    worker = std::thread([this] { serve(); });
    return slavePath;
}

void SerialSimulator::run() {
    openTerminal();
    stopping = false;
    serve();
}

void SerialSimulator::stop() {
    stopping = true;
    if (worker.joinable()) worker.join();
}

// When the non-blocking master is full (EAGAIN) or a write is interrupted, it waits up to 50 ms
// for POLLOUT and retries. Any other error returns false, and so does a stop request before all
// bytes are out. sent counts only bytes the terminal accepted.
bool SerialSimulator::writeAll(const unsigned char* bytes, size_t count) {
    while (count > 0 && !stopping) {
        ssize_t n = ::write(master, bytes, count);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            bytes += n;
            count -= static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
        pollfd p{master, POLLOUT, 0};
        poll(&p, 1, 50);
    }
    return count == 0;
}

bool SerialSimulator::writePaced(const unsigned char* bytes, size_t count) {
    using Clock = std::chrono::steady_clock;
    auto due = Clock::now() + std::chrono::milliseconds(pacing.reply_delay_ms);
    // The reply delay in slices, so stop() is not held up by it.
    while (!stopping && Clock::now() < due)
        std::this_thread::sleep_until(std::min(due, Clock::now() + std::chrono::milliseconds(20)));
    // For the suunto pacing, 2400/11 ≈ 218 bytes a second gives about 4.58 ms a byte. A 35-byte
    // packet (command, length, 32 data bytes, checksum) therefore has its last byte due about 156
    // ms after the first.
    const auto perByte = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(1.0 / pacing.bytes_per_second));
    const auto start = Clock::now();
    for (size_t i = 0; i < count; ++i) {
        if (stopping) return false;
        // Against the start, so the sleeps' own overshoot does not add up over an answer.
        std::this_thread::sleep_until(start + perByte * static_cast<long>(i));
        if (!writeAll(bytes + i, 1)) return false;
    }
    return true;
}

void SerialSimulator::with_emulator_locked(const std::function<void()>& f) {
    std::lock_guard<std::mutex> lock(emulatorLock);
    f();
}

// The command is cleared inside the lock so serve() starts a fresh one. The answer is written
// after the lock is released, so with_emulator_locked() callers wait only for the emulator and not
// for a paced write.
void SerialSimulator::deliver(std::string& command) {
    std::vector<unsigned char> answer;
    {
        std::lock_guard<std::mutex> lock(emulatorLock);
        emulator->write_serial(reinterpret_cast<const unsigned char*>(command.data()),
                               static_cast<int>(command.size()));
        command.clear();
        ++served;
        unsigned char chunk[4096];
        for (;;) {
            // Timeout 0 and a loop until n <= 0: an emulator such as DeviceSuuntoEmu returns -1
            // once its queue is empty.
            int n = emulator->read_serial(chunk, sizeof chunk, 0);
            if (n <= 0) break;
            answer.insert(answer.end(), chunk, chunk + n);
        }
    }
    if (answer.empty()) return;
    if (pacing.bytes_per_second > 0)
        writePaced(answer.data(), answer.size());
    else
        writeAll(answer.data(), answer.size());
}

void SerialSimulator::serve() {
    std::string pending;
    while (!stopping) {
        pollfd p{master, POLLIN, 0};
        // With nothing pending, poll wakes every 50 ms only to check stopping. With bytes pending,
        // quietMs without a new byte means the command is complete: with quiet_ms 20, five bytes
        // arriving together and then 20 ms of silence are delivered as one 5-byte command.
        int ready = poll(&p, 1, pending.empty() ? 50 : quietMs);
        // Any poll failure other than a signal ends the serving loop for good.
        if (ready < 0 && errno != EINTR) break;
        if (ready > 0) {
            if (p.revents & POLLIN) {
                unsigned char chunk[1024];
                ssize_t n = ::read(master, chunk, sizeof chunk);
                if (n > 0) {
                    pending.append(reinterpret_cast<const char*>(chunk), static_cast<size_t>(n));
                    // Restarting the quiet wait after each chunk keeps a command that is still
                    // arriving from being cut in two.
                    continue;
                }
            }
            // A hang-up or error with nothing to read: do not spin on it.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // Reached after a timeout or after a hang-up pause; either way, whatever is pending is
        // answered as one command.
        if (!pending.empty()) deliver(pending);
    }
}
