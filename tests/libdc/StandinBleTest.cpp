#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "LibdcTestSupport.h"
#include "libdc/ComputerLibdc.h"

// The stand-in's side of the BLE protocol that the Bluetooth LE stream is tested against: here
// it talks to a small emulated device behind the application's stream callbacks.
namespace {

using Bytes = std::vector<unsigned char>;

// One instance is shared by the test and every callback: run passes &device as userdata, and of
// casts it back.
struct FakeBle {
    // The device.
    std::string name = "Perdix 2";
    // Notification size. A 'd' reply for dive(k) has a 154-byte payload, so the frame is 4 + 154 +
    // 1 = 159 bytes: at 20 that is eight notifications (7 × 20 + 19), and at 244 it is one.
    size_t chunk = 20;
    // dives[i] answers the request for index i.
    std::vector<Bytes> dives;       // fingerprint + body, newest first
    int corruptAt = -1;             // the reply to this dive's request has a bad check byte
    int silentAt = -1;              // this dive's request gets no reply
    // What happened.
    int timeout = -99;
    std::vector<std::string> requests;
    std::deque<Bytes> packets;
    int closed = 0;

    // The check byte XORs the header and payload bytes; corrupt flips all of its bits, so it can
    // never match.
    void reply(unsigned char type, const Bytes& payload, bool corrupt = false) {
        Bytes frame = {0xA5, type, static_cast<unsigned char>(payload.size() & 0xFF),
                       static_cast<unsigned char>(payload.size() >> 8)};
        frame.insert(frame.end(), payload.begin(), payload.end());
        unsigned char x = 0;
        for (unsigned char b : frame) x ^= b;
        frame.push_back(corrupt ? x ^ 0xFF : x);
        for (size_t at = 0; at < frame.size(); at += chunk)
            packets.emplace_back(frame.begin() + at, frame.begin() + std::min(frame.size(), at + chunk));
    }

    // Each request is kept as raw bytes in a string, embedded NULs included. Only 'D' gets an
    // answer; any other first byte is recorded and left unanswered.
    void request(const unsigned char* data, size_t size) {
        requests.emplace_back(reinterpret_cast<const char*>(data), size);
        switch (data[0]) {
            case 'D': {
                const int i = size > 1 ? data[1] : -1;
                if (i == silentAt) return;
                // An index past the last dive gets an empty 'e' reply, which ends the download.
                if (i >= 0 && i < static_cast<int>(dives.size())) return reply('d', dives[i], i == corruptAt);
                return reply('e', {});
            }
        }
    }

    static FakeBle& of(void* ud) { return *static_cast<FakeBle*>(ud); }
    static dc_status_t setTimeout(void* ud, int ms) {
        of(ud).timeout = ms;
        return DC_STATUS_SUCCESS;
    }
    // One notification per read; one larger than the buffer is cut and reported, as our
    // stream does.
    static dc_status_t read(void* ud, void* data, size_t size, size_t* actual) {
        FakeBle& f = of(ud);
        // An empty queue reads as a timeout, which is how silentAt surfaces as DC_STATUS_TIMEOUT.
        if (f.packets.empty()) return DC_STATUS_TIMEOUT;
        Bytes p = f.packets.front();
        f.packets.pop_front();
        *actual = std::min(size, p.size());
        std::memcpy(data, p.data(), *actual);
        // The truncated bytes are still copied; the "notification larger than the buffer" case (64
        // into 20) expects DC_STATUS_IO and no dives.
        return p.size() > size ? DC_STATUS_IO : DC_STATUS_SUCCESS;
    }
    static dc_status_t write(void* ud, const void* data, size_t size, size_t* actual) {
        // A request must fit one 20-byte write; the two-byte 'D' requests always do.
        if (size > 20) return DC_STATUS_INVALIDARGS;
        of(ud).request(static_cast<const unsigned char*>(data), size);
        *actual = size;
        return DC_STATUS_SUCCESS;
    }
    static dc_status_t ioctl(void* ud, unsigned int request, void* data, size_t size) {
        FakeBle& f = of(ud);
        switch (request) {
            case DC_IOCTL_BLE_GET_NAME:
                // The name and its terminator must both fit the caller's buffer.
                if (f.name.size() + 1 > size) return DC_STATUS_INVALIDARGS;
                std::memcpy(data, f.name.c_str(), f.name.size() + 1);
                return DC_STATUS_SUCCESS;
            default:
                return DC_STATUS_UNSUPPORTED;
        }
    }
    // run expects exactly one close per run.
    static dc_status_t close(void* ud) {
        of(ud).closed++;
        return DC_STATUS_SUCCESS;
    }
};

struct Delivered {
    std::vector<Bytes> data;
    std::vector<Bytes> fingerprints;
};

// Copies each dive and its fingerprint, and returns 1 so the download goes on.
extern "C" int collect(const unsigned char* data, unsigned int size, const unsigned char* fingerprint,
                       unsigned int fsize, void* ud) {
    auto* d = static_cast<Delivered*>(ud);
    d->data.emplace_back(data, data + size);
    d->fingerprints.emplace_back(fingerprint, fingerprint + fsize);
    return 1;
}

// The first four bytes are the fingerprint B1 E0 00 (3 - k): dive(1) ends 02, dive(2) 01, dive(3)
// 00. Body byte j is (31k + j) mod 256, so every dive differs.
Bytes dive(unsigned char k) {
    Bytes d = {0xB1, 0xE0, 0x00, static_cast<unsigned char>(3 - k)};
    for (int j = 0; j < 150; ++j) d.push_back(static_cast<unsigned char>((k * 31 + j) & 0xFF));
    return d;
}

class StandinBleTest : public LibdcTest {
protected:
    // The fingerprint size of 4 is what lets set_fingerprint accept a four-byte known dive; the
    // device is rebuilt so nothing carries over between cases.
    void SetUp() override {
        LibdcTest::SetUp();
        descriptors = {
            {"Shearwater", "Perdix 2", 0x80001, 1, BLE, {}, "Perdix 2"},
            {"Aqualung", "i330R", 0x4000a, 0x4651, BLE, {}, "FQ", 1},
        };
        script().descriptors = descriptors.data();
        script().ndescriptors = 2;
        script().fingerprint_size = 4;
        device = FakeBle();
        device.dives = {dive(1), dive(2), dive(3)};
    }

    // Opens the device over the emulated one and, when that works, downloads; returns the
    // open's status and the download's.
    std::pair<dc_status_t, dc_status_t> run(const char* type, const Bytes& known = {}) {
        ComputerLibdc computer(type, "");
        const libdivecomputer_t& dc = computer.libdc;
        dc_custom_cbs_t cbs{};
        cbs.set_timeout = FakeBle::setTimeout;
        cbs.read = FakeBle::read;
        cbs.write = FakeBle::write;
        cbs.ioctl = FakeBle::ioctl;
        cbs.close = FakeBle::close;
        dc_iostream_t* stream = nullptr;
        // &device is the userdata, so every callback reaches this fixture's FakeBle.
        EXPECT_EQ(dc.dc_custom_open(&stream, computer.context.get(), DC_TRANSPORT_BLE, &cbs, &device), 0);
        dc_device_t* dev = nullptr;
        // The download status stays success when the open fails, so callers read first before
        // second.
        std::pair<dc_status_t, dc_status_t> result{dc.dc_device_open(&dev, computer.context.get(), computer.descriptor.get(), stream),
                                                   DC_STATUS_SUCCESS};
        if (result.first == DC_STATUS_SUCCESS) {
            // prepare runs between the open and the download, where events and cancel can be set.
            if (prepare) prepare(dc, dev);
            if (!known.empty()) {
                EXPECT_EQ(dc.dc_device_set_fingerprint(dev, known.data(), static_cast<unsigned int>(known.size())), 0);
            }
            result.second = dc.dc_device_foreach(dev, collect, &delivered);
            // The device is closed before its stream.
            dc.dc_device_close(dev);
        }
        dc.dc_iostream_close(stream);
        EXPECT_EQ(device.closed, 1);
        return result;
    }

    FakeBle device;
    Delivered delivered;
    std::function<void(const libdivecomputer_t&, dc_device_t*)> prepare;
};

struct Seen {
    std::vector<std::pair<unsigned int, unsigned int>> progress;
    unsigned int serial = 0;
    size_t* dives = nullptr;
    size_t cancelAfter = 0;
};

extern "C" void seeEvent(dc_device_t*, dc_event_type_t kind, const void* data, void* ud) {
    auto* seen = static_cast<Seen*>(ud);
    if (kind == DC_EVENT_PROGRESS) {
        auto* p = static_cast<const dc_event_progress_t*>(data);
        seen->progress.emplace_back(p->current, p->maximum);
    }
    if (kind == DC_EVENT_DEVINFO) seen->serial = static_cast<const dc_event_devinfo_t*>(data)->serial;
}

// Cancels once the count, which the before_dive hook sets to the current index, reaches
// cancelAfter.
extern "C" int cancelAfter(void* ud) {
    auto* seen = static_cast<Seen*>(ud);
    return *seen->dives >= seen->cancelAfter;
}

}  // namespace

TEST_P(StandinBleTest, DivesArriveWhateverTheNotificationSize) {
    struct Case {
        const char* what;
        size_t chunk;
        unsigned int readSize;
        std::function<void(FakeBle&)> setup;
        dc_status_t status;
        size_t dives;
    };
    const Case cases[] = {
        {"20-byte notifications", 20, 244, nullptr, DC_STATUS_SUCCESS, 3},
        {"1-byte notifications", 1, 244, nullptr, DC_STATUS_SUCCESS, 3},
        {"a frame in one notification", 244, 244, nullptr, DC_STATUS_SUCCESS, 3},
        {"buffer of one notification", 20, 20, nullptr, DC_STATUS_SUCCESS, 3},
        {"notification larger than the buffer", 64, 20, nullptr, DC_STATUS_IO, 0},
        {"bad check byte", 20, 244, [](FakeBle& f) { f.corruptAt = 1; }, DC_STATUS_PROTOCOL, 1},
        {"no reply", 20, 244, [](FakeBle& f) { f.silentAt = 2; }, DC_STATUS_TIMEOUT, 2},
        {"no dives", 20, 244, [](FakeBle& f) { f.dives.clear(); }, DC_STATUS_SUCCESS, 0},
    };
    for (const Case& c : cases) {
        // The reset clears the whole script, so SetUp is run again to restore descriptors,
        // fingerprint size and dives.
        lib->reset();
        SetUp();
        delivered = {};
        device.chunk = c.chunk;
        // A read size of 20 with 20-byte notifications fits exactly, while 20 with 64 truncates.
        script().ble_read_size = c.readSize;
        script().ble_timeout_ms = 1500;
        // corruptAt = 1 delivers dive 0 and then fails with PROTOCOL. silentAt = 2 delivers two
        // dives and then times out. With no dives, the first request gets 'e', so the run succeeds
        // with none.
        if (c.setup) c.setup(device);
        auto status = run("LDC Perdix 2");
        EXPECT_EQ(status.first, DC_STATUS_SUCCESS) << c.what;
        EXPECT_EQ(status.second, c.status) << c.what;
        ASSERT_EQ(delivered.data.size(), c.dives) << c.what;
        for (size_t i = 0; i < c.dives; ++i) {
            // Dives arrive in the order asked, so delivered[i] is dive(i + 1), and its fingerprint
            // is its own first four bytes.
            EXPECT_EQ(delivered.data[i], dive(static_cast<unsigned char>(i + 1))) << c.what;
            EXPECT_EQ(delivered.fingerprints[i], Bytes(device.dives[i].begin(), device.dives[i].begin() + 4));
        }
        EXPECT_STREQ(record().ble_name, "Perdix 2");
        EXPECT_EQ(device.timeout, 1500);
        // The first request is 'D' with index 0, compared against a two-byte string holding the
        // NUL.
        EXPECT_EQ(device.requests.front(), std::string("D\0", 2)) << c.what;
        EXPECT_EQ(record().pins_asked, 0u);
    }
}

TEST_P(StandinBleTest, StopsAtTheKnownDive) {
    // {B1,E0,00,01} is dive(2)'s fingerprint: dive(1) is delivered, the second reply matches and
    // the download stops with success, after two requests and one dive.
    auto status = run("LDC Perdix 2", Bytes{0xB1, 0xE0, 0x00, 0x01});
    EXPECT_EQ(status.second, DC_STATUS_SUCCESS);
    EXPECT_EQ(delivered.data.size(), 1u);
    EXPECT_EQ(device.requests.size(), 2u);
}

TEST_P(StandinBleTest, IdentityProgressAndCancelBetweenDives) {
    script().serial = 424242;
    Seen seen;
    size_t count = 0;
    seen.dives = &count;
    seen.cancelAfter = 2;
    prepare = [&](const libdivecomputer_t& dc, dc_device_t* dev) {
        dc.dc_device_set_events(dev, DC_EVENT_PROGRESS | DC_EVENT_DEVINFO, seeEvent, &seen);
        dc.dc_device_set_cancel(dev, cancelAfter, &seen);
    };
    // The hook writes the index before the cancel check. Trace: at i = 0 and i = 1 the count is
    // below 2 and the dive is delivered; at i = 2 the count reaches 2, giving CANCELLED. Progress
    // goes out before the hook, so all three pairs appear.
    script().before_dive = [](unsigned int index, void* c) { *static_cast<size_t*>(c) = index; };
    script().hook_context = &count;
    auto status = run("LDC Perdix 2");
    EXPECT_EQ(status.second, DC_STATUS_CANCELLED);
    EXPECT_EQ(delivered.data.size(), 2u);
    EXPECT_EQ(seen.serial, 424242u);
    EXPECT_EQ(seen.progress, (std::vector<std::pair<unsigned int, unsigned int>>{{0, 1}, {1, 2}, {2, 3}}));
    EXPECT_EQ(device.requests.size(), 2u);  // nothing asked once cancelled
}

// The 0.9 filter as the facts describe it: the model's transports first, then its rule.
TEST_P(StandinBleTest, DescriptorFilterOfTheNewerInterface) {
    ComputerLibdc perdix("LDC Perdix 2", "");
    // The 0.7 interface has neither entry, so the table leaves both null.
    if (perdix.libdc.api == LibdcInterface::V07) {
        EXPECT_EQ(perdix.libdc.dc_descriptor_filter, nullptr);
        EXPECT_EQ(perdix.libdc.dc_descriptor_iterator_new, nullptr);
        return;
    }
    const auto filter = perdix.libdc.dc_descriptor_filter;
    ASSERT_NE(filter, nullptr);
    // A null descriptor passes any transport.
    EXPECT_EQ(filter(nullptr, DC_TRANSPORT_USB, nullptr), 1);
    // The Perdix 2 descriptor's rule "Perdix 2" passes names starting so, ignoring case, rejects
    // "Petrel", and lets a null name through; BLUETOOTH fails because the model lists only BLE.
    EXPECT_EQ(filter(perdix.descriptor.get(), DC_TRANSPORT_BLE, "perdix 2 (x)"), 1);
    EXPECT_EQ(filter(perdix.descriptor.get(), DC_TRANSPORT_BLE, "Petrel"), 0);
    EXPECT_EQ(filter(perdix.descriptor.get(), DC_TRANSPORT_BLE, nullptr), 1);
    EXPECT_EQ(filter(perdix.descriptor.get(), DC_TRANSPORT_BLUETOOTH, "Perdix 2"), 0);
}

NR_BOTH_INTERFACES(StandinBleTest);
