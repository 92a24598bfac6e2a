/*
 * Talks to bluetoothd through blocking D-Bus calls on a private system-bus connection: finding a
 * powered adapter, listing devices, LE discovery, connecting with retries, and reading a device's
 * GATT tree. Every failed call goes through errorFor, which turns D-Bus and BlueZ errors into
 * BluezError kinds with messages meant for the user. The adapter path is cached after the first
 * lookup, and every later discovery or device call relies on it. Process-wide state, a count of
 * running discoveries and its listeners under one mutex, lets BluetoothWatch stay idle while any
 * instance is discovering.
 */
#include "platform/BluezClient.h"

#include <gio/gio.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <map>
#include <memory>
#include <thread>

#include "core/Logger.h"

namespace {

const char* const bluezName = "org.bluez";
const char* const adapterIface = "org.bluez.Adapter1";
const char* const deviceIface = "org.bluez.Device1";
const char* const serviceIface = "org.bluez.GattService1";
const char* const characteristicIface = "org.bluez.GattCharacteristic1";

// BlueZ gives some values as strings and others, such as Adapter, as object paths, so both types
// are tried. A missing key, or a value of another type, gives an empty string.
std::string lookupString(GVariant* props, const char* key) {
    const char* s = nullptr;
    if (props && g_variant_lookup(props, key, "&s", &s)) return s;
    if (props && g_variant_lookup(props, key, "&o", &s)) return s;
    return {};
}

bool lookupBool(GVariant* props, const char* key) {
    gboolean b = FALSE;
    return props && g_variant_lookup(props, key, "b", &b) && b;
}

// UUIDs are stored in lower case so that callers compare them in a single form.
std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

// For example, "/org/bluez/hci0/dev_X" is under "/org/bluez/hci0", while "/org/bluez/hci01" and
// "/org/bluez/hci0" itself are not.
bool under(const std::string& path, const std::string& parent) {
    return path.size() > parent.size() && path.compare(0, parent.size(), parent) == 0 &&
           path[parent.size()] == '/';
}

// Walks GetManagedObjects' reply: fn(path, interfaces) for each object.
template <typename Fn>
void eachObject(GVariant* reply, Fn fn) {
    GVariantIterPtr objects;
    g_variant_get(reply, "(a{oa{sa{sv}}})", glib::out(objects).ptr());
    const gchar* path = nullptr;
    GVariantPtr interfaces;
    while (g_variant_iter_next(objects.get(), "{&o@a{sa{sv}}}", &path, glib::out(interfaces).ptr()))
        fn(std::string(path), interfaces.get());
}

GVariantPtr interfaceProps(GVariant* interfaces, const char* iface) {
    return GVariantPtr(g_variant_lookup_value(interfaces, iface, G_VARIANT_TYPE("a{sv}")));
}

BluezDevice deviceFrom(const std::string& path, GVariant* props) {
    BluezDevice d;
    d.path = path;
    d.adapter = lookupString(props, "Adapter");
    d.address = lookupString(props, "Address");
    d.name = lookupString(props, "Name");
    // A device that sends no name falls back to the Alias BlueZ keeps for it.
    if (d.name.empty()) d.name = lookupString(props, "Alias");
    d.addressType = lookupString(props, "AddressType");
    d.connected = lookupBool(props, "Connected");
    d.servicesResolved = lookupBool(props, "ServicesResolved");
    return d;
}

// Function-local statics, so the lock and the listener map exist before their first use from any
// thread.
std::mutex& searchLock() {
    static std::mutex lock;
    return lock;
}
int searchCount = 0;  // under searchLock
std::map<const void*, BluezClient::SearchListener>& searchListeners() {
    static std::map<const void*, BluezClient::SearchListener> listeners;
    return listeners;
}

}  // namespace

void BluezClient::addSearchListener(const void* owner, SearchListener listener) {
    std::lock_guard<std::mutex> g(searchLock());
    // One listener per owner; adding again for the same owner replaces the earlier one.
    searchListeners()[owner] = std::move(listener);
}

void BluezClient::removeSearchListener(const void* owner) {
    std::lock_guard<std::mutex> g(searchLock());
    searchListeners().erase(owner);
}

int BluezClient::searchesRunning() {
    std::lock_guard<std::mutex> g(searchLock());
    return searchCount;
}

// m_discovering makes each instance count at most once: a repeated start or stop changes nothing.
void BluezClient::setDiscovering(bool on) {
    if (m_discovering == on) return;
    m_discovering = on;
    std::lock_guard<std::mutex> g(searchLock());
    searchCount += on ? 1 : -1;
    // Listeners run while the lock is held, so a listener must not call back into add, remove or
    // searchesRunning. BluetoothWatch's listener only posts to its own thread.
    for (const auto& [owner, listener] : searchListeners()) listener(searchCount);
}

BluezError BluezClient::errorFor(GError* error) {
    using K = BluezError::Kind;
    // The remote error name is read before it is stripped, because stripping removes the name
    // prefix from the message. For a local error the name stays empty, and a null error ends as
    // Failed with "unknown error".
    GCharPtr remote(g_dbus_error_get_remote_error(error));
    const std::string name = remote ? remote.get() : "";
    if (error) g_dbus_error_strip_remote_error(error);
    const std::string detail = error ? error->message : "unknown error";
    if (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_ACCESS_DENIED) ||
        name == "org.freedesktop.DBus.Error.AccessDenied") {
        return BluezError(K::AccessDenied,
                          "This user may not use Bluetooth. Add it to the bluetooth group with "
                          "\"sudo adduser $USER bluetooth\", then log in again.");
    }
    if (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
        g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER)) {
        return BluezError(K::NoService,
                          "The Bluetooth service is not running on this computer. Start it "
                          "(\"sudo systemctl start bluetooth\") and try again.");
    }
    if (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_TIMEOUT) ||
        g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_TIMED_OUT) ||
        g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) {
        return BluezError(K::Timeout, "The Bluetooth device did not answer in time.");
    }
    // BlueZ answers NotReady when the adapter is unpowered.
    if (name == "org.bluez.Error.NotReady") {
        return BluezError(K::PoweredOff,
                          "Bluetooth is off. Turn it on in the system settings and try again.");
    }
    if (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT) ||
        g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD) ||
        name == "org.bluez.Error.NotConnected" || name == "org.bluez.Error.DoesNotExist" ||
        g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CLOSED)) {
        return BluezError(K::Lost, "The Bluetooth device went away (" + detail + ").");
    }
    // Any error not matched above, including BlueZ's InProgress and a cancelled call, ends up here
    // as Failed.
    return BluezError(K::Failed, "Bluetooth failed: " + detail);
}

GVariantPtr BluezClient::call(GDBusConnection* connection, const std::string& path,
                              const char* interface, const char* method, GVariant* parameters,
                              int timeoutMs, GCancellable* cancellable) {
    GErrorPtr error;
    // A floating parameters variant is consumed by the call, so callers build it inline without
    // unref.
    GVariantPtr reply(g_dbus_connection_call_sync(connection, bluezName, path.c_str(), interface,
                                                  method, parameters, nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, timeoutMs, cancellable,
                                                  glib::out(error)));
    // A null reply always means failure; success returns the reply, which the caller owns.
    if (!reply) throw errorFor(error.get());
    return reply;
}

// A connection of its own, so a closed or failing bus affects only this client. Without a bus the
// constructor throws NoService.
BluezClient::BluezClient() {
    GErrorPtr error;
    GCharPtr address(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, glib::out(error)));
    if (address) {
        m_connection.reset(g_dbus_connection_new_for_address_sync(
            address.get(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, glib::out(error)));
    }
    if (!m_connection) {
        const std::string detail = error ? error->message : "";
        throw BluezError(BluezError::Kind::NoService,
                         "Bluetooth is not available: the system message bus could not be reached (" +
                             detail + ").");
    }
    g_dbus_connection_set_exit_on_close(m_connection.get(), FALSE);
}

BluezClient::~BluezClient() {
    // Stopping here gives back this instance's share of the search count, so a waiting
    // BluetoothWatch resumes. Nothing may leave a destructor, so all exceptions are dropped.
    if (m_discovering) {
        try {
            stopDiscovery();
        } catch (const std::exception&) {
        }
    }
}

GVariantPtr BluezClient::managedObjects() {
    return call(m_connection.get(), "/", "org.freedesktop.DBus.ObjectManager", "GetManagedObjects",
                nullptr, 10000);
}

std::string BluezClient::adapter() {
    // The path stays cached for this instance's lifetime; later calls assume that adapter is still
    // there.
    if (!m_adapter.empty()) return m_adapter;
    GVariantPtr reply = managedObjects();
    std::map<std::string, bool> adapters;  // path -> powered, sorted: hci0 first
    eachObject(reply.get(), [&](const std::string& path, GVariant* interfaces) {
        GVariantPtr props = interfaceProps(interfaces, adapterIface);
        if (props) adapters[path] = lookupBool(props.get(), "Powered");
    });
    if (adapters.empty()) {
        throw BluezError(BluezError::Kind::NoAdapter,
                         "No Bluetooth adapter was found. Plug one in or enable the built-in one, "
                         "then try again.");
    }
    // Any powered adapter will do; prefer the first.
    for (const auto& [path, powered] : adapters) {
        if (powered) return m_adapter = path;
    }
    throw BluezError(BluezError::Kind::PoweredOff,
                     "Bluetooth is off. Turn it on in the system settings and try again.");
}

std::vector<BluezDevice> BluezClient::devices() {
    // Only devices of the chosen adapter count. A device known through a second adapter is
    // skipped, because its path is not under this one.
    const std::string adapterPath = adapter();
    GVariantPtr reply = managedObjects();
    std::vector<BluezDevice> found;
    eachObject(reply.get(), [&](const std::string& path, GVariant* interfaces) {
        GVariantPtr props = interfaceProps(interfaces, deviceIface);
        if (props && under(path, adapterPath)) found.push_back(deviceFrom(path, props.get()));
    });
    return found;
}

void BluezClient::startDiscovery() {
    const std::string adapterPath = adapter();
    GVariantBuilder filter;
    g_variant_builder_init(&filter, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&filter, "{sv}", "Transport", g_variant_new_string("le"));
    // An error from setting the filter propagates, and then the instance does not count as
    // discovering.
    call(m_connection.get(), adapterPath, adapterIface, "SetDiscoveryFilter",
         g_variant_new("(a{sv})", &filter), 5000);
    try {
        call(m_connection.get(), adapterPath, adapterIface, "StartDiscovery", nullptr, 5000);
    } catch (const BluezError& e) {
        // Another client's scan counts as ours ("InProgress").
        if (e.kind() != BluezError::Kind::Failed) throw;
        LOG_WARNING("BLE: StartDiscovery: %s", e.what());
    }
    // The search counts as running even when StartDiscovery was answered with a Failed error.
    setDiscovering(true);
}

void BluezClient::stopDiscovery() {
    if (!m_discovering) return;
    // The count drops before the call, so listeners resume even when StopDiscovery fails.
    setDiscovering(false);
    try {
        call(m_connection.get(), m_adapter, adapterIface, "StopDiscovery", nullptr, 5000);
    } catch (const BluezError& e) {
        LOG_INFO("BLE: StopDiscovery: %s", e.what());
    }
}

std::vector<BluezDevice> BluezClient::scan(
    int ms, const std::function<bool()>& cancelled,
    const std::function<bool(const std::vector<BluezDevice>&)>& enough) {
    using clock = std::chrono::steady_clock;
    // Discovery stays on after scan returns; stopDiscovery or the destructor ends it. With ms =
    // 5000 there are about 50 polls, one every 100 ms.
    const auto end = clock::now() + std::chrono::milliseconds(ms);
    // Scanning starts even for a device BlueZ already knows: connecting to one with a
    // resolvable random address needs the scan running.
    startDiscovery();
    std::vector<BluezDevice> seen = devices();
    // BlueZ may already know the wanted device, so the first check is made before any wait.
    if (enough && enough(seen)) return seen;
    while (clock::now() < end) {
        if (cancelled && cancelled()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        seen = devices();
        if (enough && enough(seen)) break;
    }
    return seen;
}

void BluezClient::connectCall(const std::string& devicePath, const std::function<bool()>& cancelled,
                              int timeoutMs) {
    // Connect may take its whole timeout; the diver's cancel ends the wait.
    GObjectPtr<GCancellable> cancellable(g_cancellable_new());
    std::mutex lock;
    std::condition_variable finished;
    bool done = false;
    // The blocking call cannot check cancelled itself. This thread checks it every 50 ms and
    // cancels the GCancellable, which makes the call return with an error.
    std::thread watch([&] {
        std::unique_lock<std::mutex> g(lock);
        while (!done) {
            if (cancelled && cancelled()) {
                g_cancellable_cancel(cancellable.get());
                return;
            }
            finished.wait_for(g, std::chrono::milliseconds(50));
        }
    });
    // The watcher is joined on both the normal and the throwing path, because it uses locals of
    // this frame.
    auto stop = [&] {
        {
            std::lock_guard<std::mutex> g(lock);
            done = true;
        }
        finished.notify_all();
        watch.join();
    };
    try {
        call(m_connection.get(), devicePath, deviceIface, "Connect", nullptr, timeoutMs, cancellable.get());
    } catch (...) {
        stop();
        throw;
    }
    stop();
}

void BluezClient::connect(const std::string& devicePath, const std::function<bool()>& cancelled,
                          int attemptMs) {
    using clock = std::chrono::steady_clock;
    std::string lastError = "it did not answer";
    // Up to three attempts. Each one calls Connect and then polls for up to attemptMs until the
    // device is connected with its services resolved. The worst case is about 3 × (2 × attemptMs +
    // 200) ms.
    for (int attempt = 0; attempt < 3; ++attempt) {
        // A cancel returns without an error; the caller must check cancelled itself.
        if (cancelled && cancelled()) return;
        bool refused = false;
        try {
            connectCall(devicePath, cancelled, attemptMs);
        } catch (const BluezError& e) {
            if (cancelled && cancelled()) return;
            // A vanished device and a missing permission are not retried.
            if (e.kind() == BluezError::Kind::Lost) throw;
            if (e.kind() == BluezError::Kind::AccessDenied) throw;
            lastError = e.what();
            LOG_INFO("BLE: connect attempt %d: %s", attempt + 1, lastError.c_str());
            // "AlreadyConnected" still waits for the services; a real refusal is retried.
            refused = true;
        }
        const auto end = clock::now() + std::chrono::milliseconds(attemptMs);
        while (clock::now() < end) {
            if (cancelled && cancelled()) return;
            // Errors from GetAll are not caught here and end all the attempts.
            GVariantPtr reply = call(m_connection.get(), devicePath, "org.freedesktop.DBus.Properties",
                                     "GetAll", g_variant_new("(s)", deviceIface), 5000);
            GVariantPtr props(g_variant_get_child_value(reply.get(), 0));
            const bool connected = lookupBool(props.get(), "Connected");
            if (connected && lookupBool(props.get(), "ServicesResolved")) return;
            // After a refusal, a device that is still not connected ends this attempt at once
            // instead of waiting out attemptMs.
            if (refused && !connected) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // A half-made link is torn down before the next try; the 200 ms pause lets BlueZ settle.
        disconnect(devicePath);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    throw BluezError(BluezError::Kind::ConnectFailed,
                     "Could not connect to the Bluetooth device: " + lastError + ".");
}

void BluezClient::disconnect(const std::string& devicePath) {
    // Best effort: a failure is only logged, because connect's retries and callers go on either
    // way.
    try {
        call(m_connection.get(), devicePath, deviceIface, "Disconnect", nullptr, 5000);
    } catch (const BluezError& e) {
        LOG_INFO("BLE: Disconnect: %s", e.what());
    }
}

std::vector<GattServiceInfo> BluezClient::services(const std::string& devicePath) {
    // Paths look like ".../dev_X/serviceNNNN/charNNNN", so objects under devicePath include
    // services, characteristics and their descriptors; only the first two are kept.
    GVariantPtr reply = managedObjects();
    std::vector<GattServiceInfo> services;
    std::vector<std::pair<std::string, GattCharacteristicInfo>> characteristics;
    eachObject(reply.get(), [&](const std::string& path, GVariant* interfaces) {
        if (!under(path, devicePath)) return;
        if (GVariantPtr props = interfaceProps(interfaces, serviceIface)) {
            services.push_back({path, lower(lookupString(props.get(), "UUID")), {}});
        }
        if (GVariantPtr props = interfaceProps(interfaces, characteristicIface)) {
            GattCharacteristicInfo c;
            c.path = path;
            c.uuid = lower(lookupString(props.get(), "UUID"));
            GVariantIterPtr flags;
            if (g_variant_lookup(props.get(), "Flags", "as", glib::out(flags).ptr())) {
                const gchar* flag = nullptr;
                while (g_variant_iter_next(flags.get(), "&s", &flag)) c.flags.emplace_back(flag);
            }
            // The owning service comes from the characteristic's Service property and is matched
            // against service paths below.
            characteristics.emplace_back(lookupString(props.get(), "Service"), c);
        }
    });
    // Handles order the objects as the device does; the paths carry them.
    std::sort(services.begin(), services.end(),
              [](const auto& a, const auto& b) { return a.path < b.path; });
    // Sorting first keeps each service's characteristics in handle order once they are attached.
    std::sort(characteristics.begin(), characteristics.end(),
              [](const auto& a, const auto& b) { return a.second.path < b.second.path; });
    for (auto& s : services) {
        for (const auto& [service, c] : characteristics) {
            // A characteristic is attached when its Service property names this service or when
            // its path lies under the service's path.
            if (service == s.path || under(c.path, s.path)) s.characteristics.push_back(c);
        }
    }
    return services;
}
