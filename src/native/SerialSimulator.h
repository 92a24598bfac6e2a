#pragma once
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "native/Device.h"

// How the simulated line delivers an answer: as fast as the terminal takes it (the default), or
// at a computer's line speed after its reply delay.
struct LinePacing {
    double bytes_per_second = 0;  // 0: no pacing
    int reply_delay_ms = 0;       // from the end of a command to the answer's first byte

    // 2400 baud 8O1 (11 bits a byte); the computer answers about 600 ms after the command.
    static LinePacing suunto() { return {2400.0 / 11, 600}; }
    // 9600 baud 8N1 (10 bits a byte).
    static LinePacing mares() { return {9600.0 / 10, 0}; }
};

// Serves an emulated dive computer (any Device that answers from memory) on a pseudo-terminal,
// so the real serial classes can be driven end to end without hardware. A command is what the
// driver writes in one go: the bytes that arrive until the line has been quiet for a moment.
class SerialSimulator {
public:
    // Takes ownership of the emulator.
    explicit SerialSimulator(Device* emulator, int quiet_ms = 20, LinePacing pacing = {});
    ~SerialSimulator();
    SerialSimulator(const SerialSimulator&) = delete;
    SerialSimulator& operator=(const SerialSimulator&) = delete;

    // Opens the pseudo-terminal and serves it on a thread; returns the terminal's path.
    std::string start();
    // Serves on the calling thread until stop() (from another thread or a signal handler).
    void run();
    void stop();
    // Asks the serving loop to end; safe from a signal handler.
    void request_stop() { stopping = true; }
    bool stop_requested() const { return stopping.load(); }

    // Runs f while no command is being answered, e.g. to log a dive in the emulator's memory.
    void with_emulator_locked(const std::function<void()>& f);

    const std::string& path() const { return slavePath; }
    int commands_served() const { return served.load(); }
    // Bytes the emulated computer has put on the line.
    size_t bytes_sent() const { return sent.load(); }

private:
    void openTerminal();
    void serve();
    void deliver(std::string& command);
    bool writeAll(const unsigned char* bytes, size_t count);
    // Writes the answer at the pacing's speed; false when stopped or the terminal failed.
    bool writePaced(const unsigned char* bytes, size_t count);

    std::unique_ptr<Device> emulator;
    std::mutex emulatorLock;
    int quietMs;
    LinePacing pacing;
    int master = -1;
    int slaveKeeper = -1;  // keeps the terminal alive between the driver's openings
    std::string slavePath;
    std::atomic<bool> stopping{false};
    std::atomic<int> served{0};
    std::atomic<size_t> sent{0};
    std::thread worker;
};
