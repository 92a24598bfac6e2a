#pragma once
#include <algorithm>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/Logger.h"
#include "native/Device.h"

typedef std::vector<unsigned char> Bytes;

// A device that answers each command (picked by its first byte) with scripted bytes, one script
// entry per command in order, and records what the driver wrote. An empty queue reads as
// `empty_result`: -1 like the emulators, or -3 like a silent serial port.
class ScriptedDevice : public Device {
public:
    std::map<unsigned char, std::deque<Bytes>> answers;
    std::vector<Bytes> written;
    std::deque<unsigned char> queue;
    int empty_result = -1;
    int closes = 0;
    // Called with each command before it is answered, e.g. to look at the driver meanwhile.
    std::function<void(const Bytes&)> on_write;

    void answer(unsigned char command, const Bytes& bytes) { answers[command].push_back(bytes); }

    int open() override { return 0; }
    void close() override { ++closes; }
    int write_serial(const unsigned char* bytes, int length) override {
        written.emplace_back(bytes, bytes + length);
        if (on_write) on_write(written.back());
        auto it = answers.find(length > 0 ? bytes[0] : 0);
        if (it != answers.end() && !it->second.empty()) {
            queue.insert(queue.end(), it->second.front().begin(), it->second.front().end());
            it->second.pop_front();
        }
        return length;
    }
    int read_serial(unsigned char* buffer, unsigned int length, int) override {
        if (queue.empty()) return empty_result;
        unsigned int n = std::min<size_t>(length, queue.size());
        std::copy_n(queue.begin(), n, buffer);
        queue.erase(queue.begin(), queue.begin() + n);
        return static_cast<int>(n);
    }
};

// One dive packet: command, length, data, XOR of all of them.
inline Bytes packet(unsigned char command, const Bytes& data) {
    Bytes out{command, static_cast<unsigned char>(data.size())};
    for (unsigned char b : data) out.push_back(b);
    unsigned char crc = 0;
    for (unsigned char b : out) crc ^= b;
    out.push_back(crc);
    return out;
}

// A dive answer as the computer sends it: the data in packets of 32 bytes, the last one
// shorter unless the size is a multiple of 32, and nothing after it.
inline Bytes diveAnswer(unsigned char command, const Bytes& dive) {
    Bytes out;
    for (size_t at = 0; at < dive.size(); at += 32) {
        size_t n = std::min<size_t>(32, dive.size() - at);
        Bytes p = packet(command, Bytes(dive.begin() + at, dive.begin() + at + n));
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

// A minimal dive in the Vyper layout: header fields as given, profile bytes laid down from just
// below the header, then the end marker. 19 bytes plus the profile.
inline Bytes makeDive(const Bytes& profile, unsigned char year = 10, unsigned char interval = 20,
                      unsigned char o2 = 0, unsigned char pressure = 100,
                      unsigned char siHours = 0, unsigned char siMinutes = 0) {
    Bytes dive(4 + profile.size() + 1 + 14, 0);
    const size_t L = dive.size() - 1;
    dive[L] = siMinutes;
    dive[L - 1] = siHours;
    dive[L - 3] = interval;
    dive[L - 5] = pressure;
    dive[L - 6] = o2;
    dive[L - 8] = 30;
    dive[L - 9] = year;
    dive[L - 10] = 7;
    dive[L - 11] = 31;
    dive[L - 12] = 14;
    dive[L - 13] = 34;
    size_t pos = L - 14;
    for (unsigned char b : profile) dive[pos--] = b;
    dive[pos] = 0x80;
    dive[3] = 22;
    dive[2] = 23;
    return dive;
}

inline Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Whether a log line holds the text, at the level when one is given.
inline bool logHas(const std::string& text, const std::string& level = "") {
    for (const std::string& line : Logger::logs)
        if (line.find(text) != std::string::npos &&
            (level.empty() || line.find(" - " + level + " ") != std::string::npos))
            return true;
    return false;
}
