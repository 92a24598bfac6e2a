#include "native/DeviceSuuntoEmu.h"

#include <algorithm>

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

const int kDiveSize = 220;
const int kInterval = 20;

std::vector<unsigned char> buildDive() {
    // The profile as the computer stores it is read backwards from just before the header, so
    // build it in time order and lay it down from the top.
    std::vector<unsigned char> timeline;
    for (const Run& r : kProfile) {
        for (int i = 0; i < r.samples; ++i) timeline.push_back(static_cast<unsigned char>(r.feet));
        if (r.mark) timeline.push_back(r.mark);
    }
    timeline.push_back(0x80);  // end of the profile

    std::vector<unsigned char> dive(kDiveSize, 0);
    const int L = kDiveSize - 1;
    dive[L] = 15;        // surface interval: minutes
    dive[L - 1] = 2;     // hours
    dive[L - 3] = kInterval;
    dive[L - 4] = 0;     // altitude setting
    dive[L - 5] = 100;   // start pressure / 2
    dive[L - 6] = 0;     // air
    dive[L - 8] = 27;    // air temperature
    dive[L - 9] = 10;    // 2010
    dive[L - 10] = 7;
    dive[L - 11] = 31;
    dive[L - 12] = 14;
    dive[L - 13] = 34;
    int pos = L - 14;
    for (unsigned char b : timeline) dive[pos--] = b;
    // The temperatures sit below the profile's end marker.
    dive[3] = 24;  // water
    dive[2] = 25;  // at the end
    return dive;
}

void appendPacket(std::vector<unsigned char>& out, unsigned char command,
                  const unsigned char* data, int length) {
    unsigned char crc = command ^ static_cast<unsigned char>(length);
    out.push_back(command);
    out.push_back(static_cast<unsigned char>(length));
    for (int i = 0; i < length; ++i) {
        out.push_back(data[i]);
        crc ^= data[i];
    }
    out.push_back(crc);
}

std::vector<unsigned char> buildFirstDiveAnswer() {
    const std::vector<unsigned char>& dive = DeviceSuuntoEmu::canned_dive();
    std::vector<unsigned char> out;
    int size = static_cast<int>(dive.size());
    for (int at = 0; at < size; at += 32)
        appendPacket(out, 0x08, dive.data() + at, std::min(32, size - at));
    appendPacket(out, 0x09, nullptr, 0);
    return out;
}

}  // namespace

const std::vector<unsigned char>& DeviceSuuntoEmu::canned_dive() {
    static const std::vector<unsigned char> dive = buildDive();
    return dive;
}

const std::vector<unsigned char>& DeviceSuuntoEmu::first_dive_answer() {
    static const std::vector<unsigned char> answer = buildFirstDiveAnswer();
    return answer;
}

DeviceSuuntoEmu::DeviceSuuntoEmu() {}

int DeviceSuuntoEmu::open() { return 0; }

void DeviceSuuntoEmu::close() {}

int DeviceSuuntoEmu::write_serial(const unsigned char* bytes, int length) {
    if (length < 1) return length;
    static const unsigned char kModelAnswer[] = {0x05, 0x00, 0x24, 0x01, 0x0A, 0x2A};
    static const unsigned char kNoMoreDives[] = {0x09, 0x00, 0x09};
    if (bytes[0] == 0x05 && length >= 3 && bytes[2] == 0x24) {
        LOG_INFO("Choosing answer 0x05");
        answer_queue.insert(answer_queue.end(), std::begin(kModelAnswer), std::end(kModelAnswer));
    } else if (bytes[0] == 0x08) {
        LOG_INFO("Choosing answer 0x08");
        const std::vector<unsigned char>& answer = first_dive_answer();
        answer_queue.insert(answer_queue.end(), answer.begin(), answer.end());
    } else if (bytes[0] == 0x09) {
        LOG_INFO("Choosing answer 0x09");
        answer_queue.insert(answer_queue.end(), std::begin(kNoMoreDives), std::end(kNoMoreDives));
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
