/*
 * Tests for BleStream, the BLE transport behind the dive-computer library's I/O callbacks, each
 * run against a fake bluetoothd on a private D-Bus. The fixture creates a fake adapter and dive
 * computer, then opens a stream whose cancel flag, PIN prompt and secret store feed back into
 * fixture fields the tests inspect. Most tests drive the stream only through BleStream::callbacks,
 * as the library would. They then check results against the fake's record of D-Bus calls for each
 * object path. Cases that need a fake of their own build a local FakeBluez, which repoints the
 * system bus address until it is destroyed.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include <unistd.h>

#include "FakeBluez.h"
#include "libdc/BleStream.h"
#include "platform/BluezClient.h"
#include "platform/BluezError.h"
#include "platform/GattLink.h"

namespace {

const std::string address = "D4:CA:6E:00:12:34";
const std::string deviceName = "Perdix 2";

class BleStreamTest : public ::testing::Test {
protected:
    // Options go to the fake as a JSON string, so each test chooses failures, flags or
    // characteristics for its device; start must run before connect.
    void start(const std::string& options = "{}") {
        fake.addAdapter();
        fake.addDiveComputer(address, deviceName, options);
    }

    // The lambdas capture this, so the stream's cancel, PIN and secret requests read and write the
    // fixture's fields while the test runs.
    std::unique_ptr<BleStream> connect(int attemptMs = 12000) {
        BleStream::Options o;
        o.address = address;
        o.product = "Perdix 2";
        o.cancelled = [this] { return cancelled.load(); };
        o.secrets.askPin = [this](const std::string& device) {
            pinsAsked.push_back(device);
            return pin;
        };
        o.secrets.readSecret = [this](const std::string& key) { return secrets[key]; };
        o.secrets.storeSecret = [this](const std::string& key, const std::string& value) {
            secrets[key] = value;
        };
        o.scanMs = 3000;
        o.connectAttemptMs = attemptMs;
        return BleStream::connect(o);
    }

    // out is prefilled with 0xEE and actual with 99 so that bytes or a count the callback never
    // set show up in comparisons; on any failure out comes back empty.
    static dc_status_t read(BleStream& s, std::vector<uint8_t>& out, size_t size) {
        out.assign(size, 0xEE);
        size_t actual = 99;
        const dc_status_t rc = BleStream::callbacks.read(&s, out.data(), size, &actual);
        out.resize(rc == DC_STATUS_SUCCESS ? actual : 0);
        return rc;
    }

    // On success the callback must report the whole buffer as written, since these tests expect
    // one GATT write per call.
    static dc_status_t write(BleStream& s, const std::vector<uint8_t>& bytes) {
        size_t actual = 0;
        const dc_status_t rc = BleStream::callbacks.write(&s, bytes.data(), bytes.size(), &actual);
        if (rc == DC_STATUS_SUCCESS) {
            EXPECT_EQ(actual, bytes.size());
        }
        return rc;
    }

    std::string writePath() const {
        return FakeBluez::devicePath(address) + "/service0020/char0021";
    }

    FakeBluez fake;
    std::atomic<bool> cancelled{false};
    std::string pin = "123456";
    std::vector<std::string> pinsAsked;
    std::map<std::string, std::string> secrets;
};

// The stop predicate ends the scan as soon as one device is listed, well before the 3000 ms limit.
TEST_F(BleStreamTest, DiscoveryFindsTheDeviceByNameOnceScanning) {
    start();
    BluezClient client;
    EXPECT_TRUE(client.devices().empty()) << "the device shows up only while scanning";
    auto seen = client.scan(3000, nullptr, [](const std::vector<BluezDevice>& devices) {
        return !devices.empty();
    });
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].name, deviceName);
    EXPECT_EQ(seen[0].address, address);
    // The filter must be set before discovery starts, so the order of the first two adapter calls
    // is checked, not just their presence.
    const auto calls = fake.calls("/org/bluez/hci0");
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls[0].method, "SetDiscoveryFilter");
    EXPECT_EQ(calls[1].method, "StartDiscovery");
}

// Eight notifications are queued before any read, so the reads test the order they are kept in as
// well as their boundaries.
TEST_F(BleStreamTest, ConnectsAndHearsNotificationsInOrder) {
    start();
    auto stream = connect();
    EXPECT_EQ(stream->name(), deviceName);
    for (uint8_t i = 0; i < 8; ++i) fake.notify(address, {i, static_cast<uint8_t>(i * 2)});
    std::vector<uint8_t> packet;
    // A 244-byte buffer is larger than each 2-byte packet, yet every read must return exactly one
    // notification.
    for (uint8_t i = 0; i < 8; ++i) {
        ASSERT_EQ(read(*stream, packet, 244), DC_STATUS_SUCCESS);
        EXPECT_EQ(packet, (std::vector<uint8_t>{i, static_cast<uint8_t>(i * 2)})) << "packet " << int(i);
    }
    const auto device = fake.calls(FakeBluez::devicePath(address));
    ASSERT_FALSE(device.empty());
    EXPECT_EQ(device[0].method, "Connect");
    // StartNotify is expected once only, on the notify characteristic.
    const auto notify = fake.calls(FakeBluez::devicePath(address) + "/service0020/char0023");
    ASSERT_EQ(notify.size(), 1u);
    EXPECT_EQ(notify[0].method, "StartNotify");
}

// The 30-byte packet read through a 20-byte buffer yields 20 then 10 bytes; the 10 leftover bytes
// are not topped up with the next packet's 2.
TEST_F(BleStreamTest, ANotificationLargerThanTheReadIsSplitNeverJoined) {
    start();
    auto stream = connect();
    std::vector<uint8_t> big(30);
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i);
    fake.notify(address, big);
    fake.notify(address, {0xF0, 0xF1});
    // poll first so that both notifications can be queued before the first read.
    ASSERT_EQ(BleStream::callbacks.poll(stream.get(), 2000), DC_STATUS_SUCCESS);
    std::vector<uint8_t> packet;
    ASSERT_EQ(read(*stream, packet, 20), DC_STATUS_SUCCESS);
    EXPECT_EQ(packet, std::vector<uint8_t>(big.begin(), big.begin() + 20));
    ASSERT_EQ(read(*stream, packet, 20), DC_STATUS_SUCCESS);
    EXPECT_EQ(packet, std::vector<uint8_t>(big.begin() + 20, big.end()));
    ASSERT_EQ(read(*stream, packet, 20), DC_STATUS_SUCCESS);
    EXPECT_EQ(packet, (std::vector<uint8_t>{0xF0, 0xF1}));
}

TEST_F(BleStreamTest, ReadAndPollTimeOutPurgeDropsWhatIsQueued) {
    start();
    auto stream = connect();
    std::vector<uint8_t> packet;
    // With a 100 ms timeout and nothing queued, read gives TIMEOUT instead of blocking.
    ASSERT_EQ(BleStream::callbacks.set_timeout(stream.get(), 100), DC_STATUS_SUCCESS);
    EXPECT_EQ(read(*stream, packet, 244), DC_STATUS_TIMEOUT);
    EXPECT_EQ(BleStream::callbacks.poll(stream.get(), 50), DC_STATUS_TIMEOUT);

    fake.notify(address, {1, 2, 3});
    fake.notify(address, {4});
    ASSERT_EQ(BleStream::callbacks.poll(stream.get(), 2000), DC_STATUS_SUCCESS);
    // Both are in once the second arrived; poll only promises the first.
    for (int i = 0; i < 100; ++i) {
        size_t available = 0;
        BleStream::callbacks.get_available(stream.get(), &available);
        // get_available counts queued bytes, not packets: 3 + 1 = 4.
        if (available == 4) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    size_t available = 0;
    EXPECT_EQ(BleStream::callbacks.get_available(stream.get(), &available), DC_STATUS_SUCCESS);
    EXPECT_EQ(available, 4u);
    // Purging input drops both queued packets, so the following read times out again.
    EXPECT_EQ(BleStream::callbacks.purge(stream.get(), DC_DIRECTION_INPUT), DC_STATUS_SUCCESS);
    EXPECT_EQ(read(*stream, packet, 244), DC_STATUS_TIMEOUT);
}

// Each case removes the device in another way; all must end the pending read and every later call
// with NODEVICE, and mark the stream lost.
TEST_F(BleStreamTest, TheDeviceVanishingEndsAPendingAndEveryLaterReadAtOnce) {
    struct Case {
        const char* what;
        std::function<void(FakeBluez&)> vanish;
    } cases[] = {
        {"device disconnects and goes", [](FakeBluez& f) { f.vanish(address); }},
        {"adapter removed", [](FakeBluez& f) { f.removeAdapter(); }},
        {"bluetoothd exits", [](FakeBluez& f) { f.stopBluez(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // own's constructor points DBUS_SYSTEM_BUS_ADDRESS at its own bus and its destructor
        // restores the fixture's, so each case starts from a fresh fake.
        FakeBluez own;
        own.addAdapter();
        own.addDiveComputer(address, deviceName);
        auto stream = connect();
        // A read with a long timeout: only the lost link can end it with NODEVICE.
        BleStream::callbacks.set_timeout(stream.get(), 60000);
        // The device is removed 200 ms in, while the read below is already waiting.
        std::thread vanish([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            c.vanish(own);
        });
        std::vector<uint8_t> packet;
        EXPECT_EQ(read(*stream, packet, 244), DC_STATUS_NODEVICE);
        vanish.join();
        EXPECT_TRUE(stream->lost());
        // Once lost, read, poll and write return NODEVICE immediately despite the 60 s timeout.
        EXPECT_EQ(read(*stream, packet, 244), DC_STATUS_NODEVICE);
        EXPECT_EQ(BleStream::callbacks.poll(stream.get(), 60000), DC_STATUS_NODEVICE);
        EXPECT_EQ(write(*stream, {'D', 0}), DC_STATUS_NODEVICE);
    }
}

// Overflowing the queue must fail the stream with IO, unlike a lost device: the link stays, lost()
// is false, but the data can no longer be trusted.
TEST_F(BleStreamTest, NotificationsPastTheBoundFailTheLinkInsteadOfFillingMemory) {
    struct Case {
        const char* what;
        size_t size;  // of each notification
        size_t count;  // exactly the bound
    } cases[] = {
        {"many small ones", 1, GattLink::maxQueuedPackets},
        {"fewer large ones", 65536, GattLink::maxQueuedBytes / 65536},
    };
    // The first case hits the packet bound with one-byte packets, the second hits the byte bound
    // with 64 KiB packets.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeBluez own;
        own.addAdapter();
        own.addDiveComputer(address, deviceName);
        auto stream = connect();
        // Signals and the fake's answers reach us on different connections: wait for them.
        auto availableBecomes = [&](size_t expected) {
            size_t available = 0;
            for (int i = 0; i < 500; ++i) {
                BleStream::callbacks.get_available(stream.get(), &available);
                if (available == expected) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            return available;
        };
        // Up to the bound everything is kept, in order.
        own.notify(address, std::vector<uint8_t>(c.size, 0x5A), unsigned(c.count));
        // Exactly the bound is accepted, so every byte of every packet is still available.
        ASSERT_EQ(availableBecomes(c.size * c.count), c.size * c.count);
        std::vector<uint8_t> packet;
        // Reading one packet frees room for one more.
        ASSERT_EQ(read(*stream, packet, c.size), DC_STATUS_SUCCESS);
        EXPECT_EQ(packet, std::vector<uint8_t>(c.size, 0x5A));
        // The freed room takes one more; the next one is past the bound.
        own.notify(address, std::vector<uint8_t>(c.size, 0x5B), 2);
        EXPECT_EQ(availableBecomes(0), 0u);
        // Every later wait fails at once, never returning a stream with a hole in it.
        BleStream::callbacks.set_timeout(stream.get(), 60000);
        EXPECT_EQ(read(*stream, packet, c.size), DC_STATUS_IO);
        EXPECT_EQ(BleStream::callbacks.poll(stream.get(), 60000), DC_STATUS_IO);
        // Even a new, small notification after the failure is not delivered.
        own.notify(address, {1, 2, 3});
        EXPECT_EQ(read(*stream, packet, c.size), DC_STATUS_IO);
        EXPECT_FALSE(stream->lost());
    }
}

// The fake fails the first two Connect calls; the stream succeeds on its third, so three Connect
// calls are recorded.
TEST_F(BleStreamTest, ConnectIsTriedThreeTimes) {
    start(R"({"connect_failures": 2})");
    auto stream = connect();
    int connects = 0;
    for (const auto& c : fake.calls(FakeBluez::devicePath(address))) connects += c.method == "Connect";
    EXPECT_EQ(connects, 3);

    FakeBluez own;
    own.addAdapter();
    // Three failures exhaust the tries and the error carries the fake's own failure reason.
    own.addDiveComputer(address, deviceName, R"({"connect_failures": 3})");
    try {
        connect();
        ADD_FAILURE() << "connected";
    } catch (const BluezError& e) {
        EXPECT_EQ(e.kind(), BluezError::Kind::ConnectFailed) << e.what();
        EXPECT_NE(std::string(e.what()).find("le-connection-abort-by-local"), std::string::npos) << e.what();
    }
}

TEST_F(BleStreamTest, CancelEndsAConnectThatHangs) {
    // The pid in the file name keeps parallel test processes apart, and the remove clears a file
    // left by an earlier run.
    const std::string over = ::testing::TempDir() + "ble-connect-over-" + std::to_string(getpid());
    std::remove(over.c_str());
    // The fake's Connect hangs, and the path is handed to it through the options; the test expects
    // the file to be absent once connect() has returned.
    start(R"({"connect_hangs": ")" + over + R"("})");
    std::thread cancel([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        cancelled = true;
    });
    // An attempt may outlast the device's wait: only the cancel ends the call early.
    EXPECT_THROW(connect(40000), DownloadCancelled);
    cancel.join();
    // If the file exists, connect() returned only after the fake's hanging Connect had finished,
    // not at the cancel.
    EXPECT_FALSE(std::ifstream(over).good()) << "the cancel waited for bluetoothd's Connect";
    std::remove(over.c_str());
}

// A write characteristic that allows only reads leaves no usable data service; connect must throw,
// and the device's last call must be Disconnect.
TEST_F(BleStreamTest, ADeviceWithoutAUsableServiceIsLeftDisconnected) {
    start(R"({"write_flags": ["read"]})");
    try {
        connect();
        ADD_FAILURE() << "connected";
    } catch (const BluezError& e) {
        EXPECT_NE(std::string(e.what()).find("offers no data service"), std::string::npos) << e.what();
    }
    const auto device = fake.calls(FakeBluez::devicePath(address));
    ASSERT_FALSE(device.empty());
    EXPECT_EQ(device.back().method, "Disconnect");
}

TEST_F(BleStreamTest, CancelEndsAWaitWithoutTimeout) {
    start();
    auto stream = connect();
    // A timeout of -1 waits without limit, so only the cancel flag set 150 ms later can end the
    // read, with CANCELLED.
    BleStream::callbacks.set_timeout(stream.get(), -1);
    std::thread cancel([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        cancelled = true;
    });
    std::vector<uint8_t> packet;
    EXPECT_EQ(read(*stream, packet, 244), DC_STATUS_CANCELLED);
    cancel.join();
}

// With write-without-response offered the write goes as a command; with only write it goes as a
// request. Either way 40 bytes make one WriteValue.
TEST_F(BleStreamTest, WritesAreOneGattWriteEachOfTheWritableKind) {
    struct Case {
        const char* flags;
        const char* type;
    } cases[] = {{R"(["write", "write-without-response"])", "command"}, {R"(["write"])", "request"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        FakeBluez own;
        own.addAdapter();
        // echo makes the fake send back what was written, so the read proves the write reached the
        // device unchanged.
        own.addDiveComputer(address, deviceName, std::string(R"({"echo": true, "write_flags": )") + c.flags + "}");
        auto stream = connect();
        const std::vector<uint8_t> request(40, 0x5A);
        ASSERT_EQ(write(*stream, request), DC_STATUS_SUCCESS);
        std::vector<uint8_t> packet;
        ASSERT_EQ(read(*stream, packet, 244), DC_STATUS_SUCCESS);
        EXPECT_EQ(packet, request);
        const auto calls = own.calls(writePath());
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].method, "WriteValue");
        EXPECT_EQ(calls[0].bytes, request);
        EXPECT_EQ(calls[0].type, c.type);
    }
}

TEST_F(BleStreamTest, CloseStopsNotifyAndDisconnects) {
    start();
    auto stream = connect();
    // close must stop notifications before it disconnects: the notify characteristic's second call
    // is StopNotify, and the device's last call is Disconnect.
    stream->close();
    const auto notify = fake.calls(FakeBluez::devicePath(address) + "/service0020/char0023");
    ASSERT_EQ(notify.size(), 2u);
    EXPECT_EQ(notify[1].method, "StopNotify");
    const auto device = fake.calls(FakeBluez::devicePath(address));
    ASSERT_FALSE(device.empty());
    EXPECT_EQ(device.back().method, "Disconnect");
}

TEST_F(BleStreamTest, NameIoctlFitsOrTruncatesSafely) {
    start();
    auto stream = connect();
    // 32 bytes hold the 8-character name and its terminating NUL.
    char name[32];
    ASSERT_EQ(BleStream::callbacks.ioctl(stream.get(), DC_IOCTL_BLE_GET_NAME, name, sizeof name),
              DC_STATUS_SUCCESS);
    EXPECT_STREQ(name, "Perdix 2");
    // A 5-byte buffer fails with INVALIDARGS yet still holds a NUL-terminated prefix: 4 characters
    // plus the zero.
    char small[5];
    EXPECT_EQ(BleStream::callbacks.ioctl(stream.get(), DC_IOCTL_BLE_GET_NAME, small, sizeof small),
              DC_STATUS_INVALIDARGS);
    EXPECT_STREQ(small, "Perd");
    // Serial ioctls don't apply to a BLE stream and are refused as UNSUPPORTED.
    unsigned int latency = 1;
    EXPECT_EQ(BleStream::callbacks.ioctl(stream.get(), DC_IOCTL_SERIAL_SET_LATENCY, &latency,
                                         sizeof latency),
              DC_STATUS_UNSUPPORTED);
}

// The PIN and access code as the library asks for them; the exchange with a computer that wants
// them is BleDownload's.
TEST_F(BleStreamTest, PinIoctlAsksTheDiverAndFitsTheBuffer) {
    // Every case asks the diver exactly once, with the device's name, not its address.
    struct Case {
        const char* name;
        std::string typed;  // empty: the diver declines
        size_t size;
        dc_status_t status;
    };
    const Case cases[] = {
        {"typed", "123456", 7, DC_STATUS_SUCCESS},
        {"declined", "", 7, DC_STATUS_CANCELLED},
        {"no room for the ending zero", "123456", 6, DC_STATUS_INVALIDARGS},
    };
    start();
    auto stream = connect();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        pin = c.typed;
        pinsAsked.clear();
        // Filling with 'x' means an unterminated copy would fail the string comparison.
        std::vector<char> typed(c.size, 'x');
        EXPECT_EQ(BleStream::callbacks.ioctl(stream.get(), DC_IOCTL_BLE_GET_PINCODE, typed.data(), c.size), c.status);
        EXPECT_EQ(pinsAsked, std::vector<std::string>{deviceName});
        if (c.status == DC_STATUS_SUCCESS) {
            EXPECT_STREQ(typed.data(), c.typed.c_str());
        }
    }
}

TEST_F(BleStreamTest, AccessCodeIsKeptPerDeviceAndReadBackOnTheNextConnection) {
    // Access codes are stored under a key with the device's address, so each device keeps its own.
    const std::string key = "ble_access_code " + address;
    struct Case {
        const char* name;
        const char* kept;  // in the secret store before the connection
        std::vector<uint8_t> read;
    };
    // Missing, non-hex or short stored values are all read back as 16 zero bytes instead of
    // failing the ioctl.
    const Case cases[] = {
        {"nothing kept", nullptr, std::vector<uint8_t>(16, 0)},
        {"not hex", "zz112233445566778899aabbccddeeff", std::vector<uint8_t>(16, 0)},
        {"too short", "00112233", std::vector<uint8_t>(16, 0)},
        {"kept", "00112233445566778899AABBCCDDEEFF",
         {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}},
    };
    start();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.kept) secrets[key] = c.kept;
        else secrets.erase(key);
        auto stream = connect();
        std::vector<uint8_t> code(16, 0xEE);
        ASSERT_EQ(BleStream::callbacks.ioctl(stream.get(), DC_IOCTL_BLE_GET_ACCESSCODE, code.data(), 16),
                  DC_STATUS_SUCCESS);
        EXPECT_EQ(code, c.read);
        EXPECT_EQ(BleStream::callbacks.ioctl(stream.get(), DC_IOCTL_BLE_GET_ACCESSCODE, code.data(), 8),
                  DC_STATUS_INVALIDARGS);
        // release() gives up the unique_ptr's hold before the close callback gets the raw pointer,
        // so each case opens a new connection.
        BleStream::callbacks.close(stream.release());
    }

    // What the computer gives is kept under the device's address and comes back next time.
    std::vector<uint8_t> given{0xB1, 0xE0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13};
    {
        auto stream = connect();
        // Setting needs the full 16 bytes; 15 fails with INVALIDARGS.
        EXPECT_EQ(BleStream::callbacks.ioctl(stream.get(), DC_IOCTL_BLE_SET_ACCESSCODE, given.data(), 15),
                  DC_STATUS_INVALIDARGS);
        ASSERT_EQ(BleStream::callbacks.ioctl(stream.get(), DC_IOCTL_BLE_SET_ACCESSCODE, given.data(), 16),
                  DC_STATUS_SUCCESS);
        BleStream::callbacks.close(stream.release());
    }
    // 16 bytes are stored as 32 hex characters.
    EXPECT_EQ(secrets[key].size(), 32u);
    auto stream = connect();
    std::vector<uint8_t> code(16);
    ASSERT_EQ(BleStream::callbacks.ioctl(stream.get(), DC_IOCTL_BLE_GET_ACCESSCODE, code.data(), 16),
              DC_STATUS_SUCCESS);
    EXPECT_EQ(code, given);
    // No access-code path asks for a PIN.
    EXPECT_TRUE(pinsAsked.empty());
}

TEST_F(BleStreamTest, CharacteristicReadOfTheChosenService) {
    const std::string cressi3 = "6e400003-b5a3-f393-e0a9-e50e24dc10b8";
    start(R"({"service": "6e400001-b5a3-f393-e0a9-e50e24dc10b8",
              "write_uuid": "6e400002-b5a3-f393-e0a9-e50e24dc10b8",
              "notify_uuid": "6e400006-b5a3-f393-e0a9-e50e24dc10b8",
              "extra": [["6e400003-b5a3-f393-e0a9-e50e24dc10b8", ["read"], "0102030405"]]})");
    auto stream = connect();
    // The request buffer is the 16-byte characteristic UUID, its hex digits read in order with
    // dashes dropped, followed by n bytes of room for the value.
    auto request = [](const char* uuid, size_t n) {
        std::vector<uint8_t> r(16 + n, 0);
        std::string hex;
        for (const char* p = uuid; *p; ++p) {
            if (*p != '-') hex += *p;
        }
        for (size_t i = 0; i < 16; ++i) r[i] = static_cast<uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
        return r;
    };
    // 5 bytes of room exactly fit the fake's 5-byte value, which is copied in after the UUID.
    auto data = request(cressi3.c_str(), 5);
    ASSERT_EQ(BleStream::callbacks.ioctl(stream.get(), DC_IOCTL_BLE_CHARACTERISTIC_READ, data.data(),
                                         data.size()),
              DC_STATUS_SUCCESS);
    EXPECT_EQ(std::vector<uint8_t>(data.begin() + 16, data.end()), (std::vector<uint8_t>{1, 2, 3, 4, 5}));
    // 2 bytes are too few for a 5-byte value, so the read fails with DATAFORMAT.
    data = request(cressi3.c_str(), 2);
    EXPECT_EQ(BleStream::callbacks.ioctl(stream.get(), DC_IOCTL_BLE_CHARACTERISTIC_READ, data.data(),
                                         data.size()),
              DC_STATUS_DATAFORMAT);
    // A UUID the chosen service doesn't offer gives NOACCESS.
    data = request("6e400004-b5a3-f393-e0a9-e50e24dc10b8", 2);
    EXPECT_EQ(BleStream::callbacks.ioctl(stream.get(), DC_IOCTL_BLE_CHARACTERISTIC_READ, data.data(),
                                         data.size()),
              DC_STATUS_NOACCESS);
}

TEST_F(BleStreamTest, CreditsOfTheHwModulesAreGrantedAsPacketsAreRead) {
    const std::string t = "-0000-1000-8000-008025000000";
    start(R"({"service": "0000fefb-0000-1000-8000-00805f9b34fb",
              "write_uuid": "00000001)" + t + R"(", "write_flags": ["write"],
              "notify_uuid": "00000002)" + t + R"(",
              "extra": [["00000003)" + t + R"(", ["write"], ""],
                        ["00000004)" + t + R"(", ["indicate"], ""]]})");
    auto stream = connect();
    const std::string service = FakeBluez::devicePath(address) + "/service0020";
    // Single-byte writes to char0030 are read as credit grants, in the order they were made.
    auto credits = [&] {
        std::vector<int> granted;
        for (const auto& c : fake.calls(service + "/char0030")) {
            if (c.method == "WriteValue" && c.bytes.size() == 1) granted.push_back(c.bytes[0]);
        }
        return granted;
    };
    // 254 credits are granted once at connect, and notifications on char0032 are started.
    EXPECT_EQ(credits(), std::vector<int>{254});
    EXPECT_EQ(fake.calls(service + "/char0032").at(0).method, "StartNotify");
    std::vector<uint8_t> packet;
    // 221 packets read leave 254 - 221 = 33 credits.
    for (int i = 0; i < 221; ++i) {
        fake.notify(address, {static_cast<uint8_t>(i)});
        ASSERT_EQ(read(*stream, packet, 244), DC_STATUS_SUCCESS);
    }
    EXPECT_EQ(credits(), std::vector<int>{254}) << "33 credits left: nothing granted yet";
    // The 222nd packet leaves 32, and the stream then grants the 222 used, back to 254.
    fake.notify(address, {0});
    ASSERT_EQ(read(*stream, packet, 244), DC_STATUS_SUCCESS);
    EXPECT_EQ(credits(), (std::vector<int>{254, 222}));
}

// Failures before any stream exists, each with its own message.
TEST(BleSetup, AdapterAndDeviceFailuresTellTheDiverWhatToDo) {
    // Each case builds a fake missing one piece, and connect must throw a BluezError of the
    // matching kind with a message the diver can act on.
    struct Case {
        const char* what;
        FakeBluez::Config config;
        bool adapter;
        bool powered;
        BluezError::Kind kind;
        const char* message;
    } cases[] = {
        {"no bluetoothd", {false, false}, false, false, BluezError::Kind::NoService, "not running"},
        {"no adapter", {}, false, false, BluezError::Kind::NoAdapter, "No Bluetooth adapter was found."},
        {"adapter off", {}, true, false, BluezError::Kind::PoweredOff,
         "Bluetooth is off. Turn it on in the system settings and try again."},
        {"bus refuses", {true, true}, true, true, BluezError::Kind::AccessDenied,
         "sudo adduser $USER bluetooth"},
        {"device absent", {}, true, true, BluezError::Kind::NotFound,
         "The Perdix 2 was not found. Wake it up, put it in Bluetooth mode and keep it close to "
         "this computer."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeBluez fake(c.config);
        if (c.adapter) fake.addAdapter();
        if (c.adapter && !c.powered) fake.setPowered("hci0", false);
        BleStream::Options o;
        o.address = address;
        o.product = "Perdix 2";
        // A short 300 ms scan lets the absent-device case fail quickly.
        o.scanMs = 300;
        try {
            BleStream::connect(o);
            ADD_FAILURE() << "connected";
        } catch (const BluezError& e) {
            EXPECT_EQ(e.kind(), c.kind) << e.what();
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
}

}  // namespace
