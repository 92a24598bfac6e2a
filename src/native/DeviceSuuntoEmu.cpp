#include "native/DeviceSuuntoEmu.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "core/Logger.h"

namespace {

// The canned dive's depth profile, in feet per 20-second sample, as (samples, change) runs with
// the markers placed between them: a multilevel dive to about 30 m, a fast-ascent warning, a
// safety stop with its ceiling warning, and the surfacing. It ends 3 ft down, as the
// computer stops logging just under the surface.
struct Run {
    int samples;
    int feet;           // depth change per sample
    unsigned char mark;  // marker written after the run, 0 for none
};

const Run kProfile[] = {
    {7, 14, 0},      // descent to 98 ft (29.9 m)
    {14, 0, 0},      // bottom
    {6, 1, 0},       // drifting down to 104 ft (31.7 m)
    {6, -1, 0},
    {8, 0, 0},
    {4, -8, 0x7A},   // too fast up to 66 ft: ASCENT
    {3, -4, 0},      // 54 ft (16.5 m)
    {38, 0, 0},      // second level
    {10, -2, 0},     // 34 ft (10.4 m)
    {52, 0, 0},      // third level
    {19, -1, 0x7E},  // slowly up to 15 ft (4.6 m); the ceiling warning at the stop: DECO
    {21, 0, 0},      // safety stop
    {4, -3, 0},      // surfacing
    {6, 0, 0x7D},    // the last metre, where logging stops: SURFACE
};

typedef std::vector<unsigned char> Bytes;

// A dive as the computer stores it (header first): the fields the drivers read, the samples,
// the end marker and the 4 trailer bytes. No byte but the marker is 0x80, and none is 0x82 (the
// end of the ring), so the ring walk finds the dive's bounds.
Bytes record(int year, int month, int day, int hour, int minute, const Bytes& samples,
             unsigned char waterTemp, unsigned char pressureHalf, unsigned char siHours,
             unsigned char siMinutes, unsigned char airTemp, unsigned char endTemp) {
    const unsigned char header[] = {siMinutes, siHours, 0, 20, 0, pressureHalf, 0, 0, airTemp,
                                    static_cast<unsigned char>(year % 100),
                                    static_cast<unsigned char>(month),
                                    static_cast<unsigned char>(day),
                                    static_cast<unsigned char>(hour),
                                    static_cast<unsigned char>(minute)};
    Bytes r;
    r.reserve(sizeof header + samples.size() + 5);
    for (unsigned char b : header) r.push_back(b);
    for (unsigned char b : samples) r.push_back(b);
    r.push_back(0x80);
    r.push_back(waterTemp);
    r.push_back(endTemp);
    r.push_back(0);  // end pressure
    r.push_back(0);
    return r;
}

// Down to maxFeet at 10 ft a sample, bottomSamples there, up at 3 ft a sample with a 3-minute
// stop at 15 ft, surfacing.
Bytes simpleProfile(int maxFeet, int bottomSamples) {
    Bytes s;
    int depth = 0;
    while (depth + 10 <= maxFeet) {
        s.push_back(10);
        depth += 10;
    }
    for (int i = 0; i < bottomSamples; ++i) s.push_back(0);
    while (depth - 3 >= 15) {
        s.push_back(static_cast<unsigned char>(-3));
        depth -= 3;
    }
    for (int i = 0; i < 9; ++i) s.push_back(0);
    while (depth > 3) {
        s.push_back(static_cast<unsigned char>(-3));
        depth -= 3;
    }
    s.push_back(0x7D);
    return s;
}

Bytes cannedRecord() {
    Bytes samples;
    for (const Run& r : kProfile) {
        for (int i = 0; i < r.samples; ++i) samples.push_back(static_cast<unsigned char>(r.feet));
        if (r.mark) samples.push_back(r.mark);
    }
    return record(2010, 7, 31, 14, 34, samples, 24, 100, 2, 15, 27, 25);
}

// The computer's dives before the canned one, oldest first; the 2010-07-30 15:30 dive is 64
// bytes, so it ends on a full packet.
std::vector<Bytes> olderRecords() {
    return {
        record(2010, 7, 29, 9, 40, simpleProfile(80, 40), 23, 100, 0, 0, 26, 24),
        record(2010, 7, 29, 14, 15, simpleProfile(60, 60), 24, 105, 2, 5, 28, 25),
        record(2010, 7, 30, 10, 5, simpleProfile(110, 20), 22, 110, 19, 20, 25, 23),
        record(2010, 7, 30, 15, 30, simpleProfile(40, 18), 25, 95, 3, 40, 27, 26),
    };
}

int ringNext(int at) { return at + 1 >= DeviceSuuntoEmu::MEMORY_SIZE ? DeviceSuuntoEmu::RING_START : at + 1; }
int ringPrev(int at) { return at <= DeviceSuuntoEmu::RING_START ? DeviceSuuntoEmu::MEMORY_SIZE - 1 : at - 1; }

const unsigned char END_OF_PROFILE = 0x82;
const unsigned char END_OF_DIVE = 0x80;

}  // namespace

const std::vector<unsigned char>& DeviceSuuntoEmu::canned_dive() {
    static const Bytes dive = [] {
        Bytes r = cannedRecord();
        std::reverse(r.begin(), r.end());
        return r;
    }();
    return dive;
}

DeviceSuuntoEmu::DeviceSuuntoEmu(unsigned serial) : mem(MEMORY_SIZE, 0) {
    mem[MODEL_ADDRESS] = 0x0A;  // Vyper
    mem[MODEL_ADDRESS + 1] = 15;  // firmware
    for (int i = 3; i >= 0; --i) {
        mem[SERIAL_ADDRESS + i] = static_cast<unsigned char>(serial % 100);
        serial /= 100;
    }
    // A ring that has never wrapped reads as end-of-profile bytes where nothing was logged.
    std::fill(mem.begin() + RING_START, mem.end(), END_OF_PROFILE);
    mem[END_POINTER_ADDRESS] = RING_START >> 8;
    mem[END_POINTER_ADDRESS + 1] = RING_START & 0xFF;
    for (const Bytes& r : olderRecords()) log_dive(r);
    log_dive(cannedRecord());
}

int DeviceSuuntoEmu::end_pointer() const { return mem[END_POINTER_ADDRESS] << 8 | mem[END_POINTER_ADDRESS + 1]; }

void DeviceSuuntoEmu::log_dive(const std::vector<unsigned char>& r) {
    int at = end_pointer();
    for (unsigned char b : r) {
        mem[at] = b;
        at = ringNext(at);
    }
    mem[at] = END_OF_PROFILE;
    mem[END_POINTER_ADDRESS] = static_cast<unsigned char>(at >> 8);
    mem[END_POINTER_ADDRESS + 1] = static_cast<unsigned char>(at & 0xFF);
}

std::string DeviceSuuntoEmu::add_dive() {
    // Every six hours from 2010-08-01 09:30 on, each dive a little different.
    ++added;
    const std::tm t = addedDiveTime(7, added);
    log_dive(record(t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min,
                    simpleProfile(50 + 10 * (added % 6), 15 + added % 20), 24, 100, 1, 30, 27, 25));
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d", t.tm_year + 1900, t.tm_mon + 1,
                  t.tm_mday, t.tm_hour, t.tm_min);
    return text;
}

int DeviceSuuntoEmu::open() { return 0; }

void DeviceSuuntoEmu::close() {}

void DeviceSuuntoEmu::queue_packet(unsigned char command, const unsigned char* data, int length) {
    unsigned char crc = command ^ static_cast<unsigned char>(length);
    answer_queue.push_back(command);
    answer_queue.push_back(static_cast<unsigned char>(length));
    for (int i = 0; i < length; ++i) {
        answer_queue.push_back(data[i]);
        crc ^= data[i];
    }
    answer_queue.push_back(crc);
}

void DeviceSuuntoEmu::answer_dive(unsigned char command) {
    // The walk goes down the ring from the end-of-profile pointer: newest dive first, each dive
    // last byte first. A dive starts where the byte five places down is the previous dive's end
    // marker, or where nothing older was logged; the walk ends back at the pointer's marker.
    const int pointer = end_pointer();
    if (command == 0x08 || walk < 0) {
        walk = ringPrev(pointer);
        walked = 0;
        walk_ended = pointer < RING_START || pointer >= MEMORY_SIZE;
    }
    Bytes dive;
    bool partial = false;
    while (!walk_ended) {
        if (mem[walk] == END_OF_PROFILE || walked >= RING_SIZE) {
            walk_ended = true;
            partial = !dive.empty();
            break;
        }
        dive.push_back(mem[walk]);
        ++walked;
        const int prev = ringPrev(walk);
        int fiveDown = walk;
        for (int i = 0; i < 5; ++i) fiveDown = ringPrev(fiveDown);
        walk = prev;
        if (mem[fiveDown] == END_OF_DIVE) break;
        if (mem[prev] == END_OF_PROFILE && prev != pointer) break;
    }
    for (size_t at = 0; at < dive.size(); at += 32)
        queue_packet(command, dive.data() + at, static_cast<int>(std::min<size_t>(32, dive.size() - at)));
    // The end of the ring: what was sent of a dive cut by it belongs to an overwritten dive.
    if (walk_ended && (dive.empty() || partial)) queue_packet(command, nullptr, 0);
}

int DeviceSuuntoEmu::write_serial(const unsigned char* bytes, int length) {
    if (length < 1) return length;
    unsigned char crc = 0;
    for (int i = 0; i + 1 < length; ++i) crc ^= bytes[i];
    const bool checked = bytes[length - 1] == crc;
    const unsigned char command = bytes[0];
    if ((command == 0x08 || command == 0x09) && length == 3 && bytes[1] == 0xA5 && checked) {
        LOG_INFO("Choosing answer 0x%02X", command);
        answer_dive(command);
    } else if (command == 0x05 && length == 5 && checked) {
        const int address = bytes[1] << 8 | bytes[2];
        const int count = bytes[3];
        if (count > 32 || address + count > MEMORY_SIZE) return length;
        LOG_INFO("Choosing answer 0x05");
        Bytes answer(bytes, bytes + 4);
        answer.insert(answer.end(), mem.begin() + address, mem.begin() + address + count);
        unsigned char sum = 0;
        for (unsigned char b : answer) sum ^= b;
        answer.push_back(sum);
        answer_queue.insert(answer_queue.end(), answer.begin(), answer.end());
    } else if (command == 0x07 && length == 3 && bytes[1] == 0xA5 && checked) {
        write_enabled = true;
        answer_queue.insert(answer_queue.end(), bytes, bytes + 3);
    } else if (command == 0x06 && length >= 5 && checked && write_enabled) {
        const int address = bytes[1] << 8 | bytes[2];
        const int count = bytes[3];
        write_enabled = false;
        if (count > 32 || length != count + 5 || address + count > MEMORY_SIZE) return length;
        std::copy(bytes + 4, bytes + 4 + count, mem.begin() + address);
        const unsigned char head[4] = {bytes[0], bytes[1], bytes[2], bytes[3]};
        answer_queue.insert(answer_queue.end(), head, head + 4);
        answer_queue.push_back(static_cast<unsigned char>(head[0] ^ head[1] ^ head[2] ^ head[3]));
    }
    return length;
}

int DeviceSuuntoEmu::read_serial(unsigned char* buffer, unsigned int length, int) {
    if (answer_queue.empty()) return -1;
    unsigned int n = std::min<size_t>(length, answer_queue.size());
    std::copy_n(answer_queue.begin(), n, buffer);
    answer_queue.erase(answer_queue.begin(), answer_queue.begin() + n);
    return static_cast<int>(n);
}
