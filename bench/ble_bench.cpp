// Cost of one Bluetooth LE notification on its way from bluetoothd's PropertiesChanged signal,
// through the bus daemon and our connection's filter, to the library stream's read returning
// it. Runs on a private system bus; this process also plays bluetoothd (it owns org.bluez and
// emits the signals), so the figure is the agent's side of the path. Compare with the BLE
// connection interval (7.5 ms at the shortest), which bounds how often packets arrive.
#include <benchmark/benchmark.h>
#include <gio/gio.h>

#include <memory>
#include <vector>

#include "FakeBluez.h"
#include "libdc/BleStream.h"
#include "platform/BluezClient.h"
#include "platform/GattLink.h"

namespace {

const char* const devicePath = "/org/bluez/hci0/dev_D4_CA_6E_00_12_34";
const char* const notifyPath = "/org/bluez/hci0/dev_D4_CA_6E_00_12_34/service0020/char0023";

struct Bench {
    Bench() : bus(FakeBluez::Config{false, false}) {
        GError* error = nullptr;
        gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
        bluez = g_dbus_connection_new_for_address_sync(
            address,
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        g_free(address);
        GVariant* r = g_dbus_connection_call_sync(
            bluez, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "RequestName", g_variant_new("(su)", "org.bluez", 0u), nullptr, G_DBUS_CALL_FLAGS_NONE,
            5000, nullptr, &error);
        g_variant_unref(r);

        auto client = std::make_unique<BluezClient>();
        GattChoice choice;
        choice.write = {std::string(devicePath) + "/service0020/char0021", "w", {"write"}};
        choice.notify = {notifyPath, "n", {"notify"}};
        auto link = std::make_unique<GattLink>(client->connection(), devicePath, choice);
        stream = std::make_unique<BleStream>(std::move(client), std::move(link), "Perdix 2",
                                             BleStream::Options{});
        stream->setTimeout(5000);
    }
    ~Bench() {
        stream.reset();
        g_dbus_connection_close_sync(bluez, nullptr, nullptr);
        g_object_unref(bluez);
    }

    void emit(const std::vector<uint8_t>& packet) {
        GVariantBuilder changed;
        g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&changed, "{sv}", "Value",
                              g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, packet.data(),
                                                        packet.size(), 1));
        g_dbus_connection_emit_signal(
            bluez, nullptr, notifyPath, "org.freedesktop.DBus.Properties", "PropertiesChanged",
            g_variant_new("(sa{sv}as)", "org.bluez.GattCharacteristic1", &changed, nullptr),
            nullptr);
    }

    FakeBluez bus;
    GDBusConnection* bluez = nullptr;
    std::unique_ptr<BleStream> stream;
};

// One notification at a time: signal out, read back. The latency a protocol waiting for its
// reply sees.
void BM_NotificationToRead(benchmark::State& state) {
    Bench b;
    const std::vector<uint8_t> packet(static_cast<size_t>(state.range(0)), 0x5A);
    std::vector<uint8_t> buffer(256);
    for (auto _ : state) {
        b.emit(packet);
        size_t actual = 0;
        if (b.stream->read(buffer.data(), buffer.size(), &actual) != DC_STATUS_SUCCESS ||
            actual != packet.size()) {
            state.SkipWithError("read failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NotificationToRead)->Arg(20)->Arg(244)->UseRealTime();

// A burst of 64 notifications, as a download streams them: the cost per notification.
void BM_NotificationBurst(benchmark::State& state) {
    Bench b;
    const std::vector<uint8_t> packet(244, 0xA5);
    std::vector<uint8_t> buffer(256);
    constexpr int burst = 64;
    for (auto _ : state) {
        for (int i = 0; i < burst; ++i) b.emit(packet);
        for (int i = 0; i < burst; ++i) {
            size_t actual = 0;
            if (b.stream->read(buffer.data(), buffer.size(), &actual) != DC_STATUS_SUCCESS) {
                state.SkipWithError("read failed");
                return;
            }
        }
    }
    state.SetItemsProcessed(state.iterations() * burst);
}
BENCHMARK(BM_NotificationBurst)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
