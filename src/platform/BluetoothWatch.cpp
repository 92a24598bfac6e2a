/*
 * Watches a set of Bluetooth LE addresses by opening short BlueZ discovery windows on a private
 * system-bus connection, all driven from one GLib main loop on a thread of its own. Public calls
 * only post work to that loop, and the two atomics are the only fields read from other threads.
 * update() decides the next step after every change: connect, wait for bluetoothd, stay out of the
 * way of a running BluezClient search, refresh subscriptions, or open a window. A window's timer
 * closes it and schedules the next update, so window starts stay one period apart. Devices are
 * reported through heardFrom when they first enter the present set.
 */
#include "platform/BluetoothWatch.h"

#include <gio/gio.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <map>
#include <set>
#include <thread>

#include "core/Logger.h"
#include "platform/BluezClient.h"
#include "platform/GlibHandles.h"

namespace {

const char* const adapterIface = "org.bluez.Adapter1";
const char* const deviceIface = "org.bluez.Device1";

// Addresses are kept upper case so that they match the hex digits BlueZ puts into device object
// paths.
std::string upper(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
    return s;
}

// BlueZ names a device's object after its address: .../dev_AA_BB_CC_DD_EE_FF.
std::string addressOf(const std::string& path) {
    // For "/org/bluez/hci0/dev_AA_BB_CC_DD_EE_FF" the part after "/dev_" becomes
    // "AA:BB:CC:DD:EE:FF". A path without "/dev_" gives an empty address, which is never in the
    // watched set.
    const size_t at = path.rfind("/dev_");
    if (at == std::string::npos) return {};
    std::string address = path.substr(at + 5);
    std::replace(address.begin(), address.end(), '_', ':');
    return address;
}

// The inverse of addressOf: ("/org/bluez/hci0", "AA:BB:CC:DD:EE:FF") gives
// "/org/bluez/hci0/dev_AA_BB_CC_DD_EE_FF". It needs the adapter to be known already.
std::string pathOf(const std::string& adapter, const std::string& address) {
    std::string name = address;
    std::replace(name.begin(), name.end(), ':', '_');
    return adapter + "/dev_" + name;
}

// Properties BlueZ updates from a received advertisement (and clears when discovery stops).
bool heard(GVariant* props) {
    // Any one of these keys in a property set counts as an advertisement; a change to other
    // properties, such as Connected, does not.
    for (const char* key : {"RSSI", "ManufacturerData", "ServiceData", "TxPower"}) {
        if (GVariantPtr(g_variant_lookup_value(props, key, nullptr))) return true;
    }
    return false;
}

}  // namespace

// The loop thread's data: it is created by the constructor and outlives the thread, because the
// destructor joins that thread before m_state goes.
struct BluetoothWatch::State {
    SeenHandler onSeen;
    Timing timing;
    glib::Owned<GMainContext, g_main_context_unref> context;
    glib::Owned<GMainLoop, g_main_loop_unref> loop;
    std::thread thread;
    std::atomic<bool> scanningNow{false};
    std::atomic<int> windowsDone{0};

    // From here on, the watch thread's alone.
    GObjectPtr<GDBusConnection> bus;
    guint nameWatch = 0;
    gulong closedHandler = 0;
    bool bluezUp = false;
    int searches = 0;
    std::set<std::string> addresses;
    std::set<std::string> present;  // heard in the last completed window (or this one)
    std::set<std::string> seen;     // heard in the open window
    std::string adapter;
    std::vector<guint> subscriptions;
    glib::Owned<GSource, g_source_unref> timer;
    std::function<void()> timerAction;
    bool windowOpen = false;
    std::string lastProblem;

    // Runs fn on the watch thread.
    void post(std::function<void()> fn) {
        // The heap copy is freed by the destroy notify after the single run, including when the
        // context is dropped without running it.
        auto* data = new std::function<void()>(std::move(fn));
        g_main_context_invoke_full(
            context.get(), G_PRIORITY_DEFAULT,
            [](gpointer p) -> gboolean {
                (*static_cast<std::function<void()>*>(p))();
                return G_SOURCE_REMOVE;
            },
            data, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
    }

    // Destroying the source detaches it from the context, so a cancelled action never runs; the
    // reset then drops this side's reference.
    void cancelTimer() {
        if (!timer) return;
        g_source_destroy(timer.get());
        timer.reset();
    }

    // Only one timer exists at a time: a new after() replaces any pending action. A negative delay
    // is clamped to 0, for example when periodMs is smaller than scanMs.
    void after(int ms, std::function<void()> action) {
        cancelTimer();
        timerAction = std::move(action);
        timer.reset(g_timeout_source_new(static_cast<guint>(std::max(0, ms))));
        g_source_set_callback(
            timer.get(),
            [](gpointer p) -> gboolean {
                auto* s = static_cast<State*>(p);
                // The loop holds the source while it runs.
                s->timer.reset();
                // The action is moved out before it runs because it may call after() itself, which
                // overwrites timerAction while that function is still executing.
                std::function<void()> action = std::move(s->timerAction);
                action();
                return G_SOURCE_REMOVE;
            },
            this, nullptr);
        g_source_attach(timer.get(), context.get());
    }

    // Repeated failures on every retry are logged once; openWindow clears lastProblem on success,
    // so the same failure is logged again if it comes back later.
    void problem(const std::string& text) {
        // Said once, not every period.
        if (text == lastProblem) return;
        lastProblem = text;
        LOG_INFO("Bluetooth watch: %s", text.c_str());
    }

    // --- the connection and bluetoothd's presence ---

    bool connectBus() {
        // A new connection rather than a shared one, so closing it in disconnectBus affects no
        // other user of the system bus in the process.
        if (bus) return true;
        GErrorPtr error;
        GCharPtr address(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, glib::out(error)));
        if (address) {
            bus.reset(g_dbus_connection_new_for_address_sync(
                address.get(),
                static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                  G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                nullptr, nullptr, glib::out(error)));
        }
        if (!bus) {
            problem("no system bus: " + glib::message(error.get()));
            return false;
        }
        // A closed bus must not end the process; the closed handler below tears down and retries
        // after retryMs instead.
        g_dbus_connection_set_exit_on_close(bus.get(), FALSE);
        closedHandler = g_signal_connect(bus.get(), "closed",
                                         G_CALLBACK(+[](GDBusConnection*, gboolean, GError*, gpointer p) {
                                             auto* s = static_cast<State*>(p);
                                             s->problem("the system bus went away");
                                             s->disconnectBus();
                                             s->after(s->timing.retryMs, [s] { s->update(); });
                                         }),
                                         this);
        // The appeared callback also runs at once if bluetoothd already owns its name, and the
        // vanished one runs if it does not. This sets bluezUp before update goes further.
        nameWatch = g_bus_watch_name_on_connection(
            bus.get(), "org.bluez", G_BUS_NAME_WATCHER_FLAGS_NONE,
            [](GDBusConnection*, const gchar*, const gchar*, gpointer p) {
                auto* s = static_cast<State*>(p);
                s->bluezUp = true;
                // A restarted bluetoothd may bring different adapters, so the cached path is
                // dropped and findAdapter asks again.
                s->adapter.clear();
                s->update();
            },
            [](GDBusConnection*, const gchar*, gpointer p) {
                auto* s = static_cast<State*>(p);
                if (s->bluezUp) LOG_INFO("Bluetooth watch: bluetoothd went away; waiting for it");
                s->bluezUp = false;
                // Its discovery went with it: nothing to stop, and the window does not count.
                s->windowOpen = false;
                s->scanningNow = false;
                s->cancelTimer();
                s->unsubscribe();
                s->adapter.clear();
            },
            this, nullptr);
        return true;
    }

    void disconnectBus() {
        // The window is closed first, while the bus can still carry StopDiscovery, and it does not
        // count toward presence.
        closeWindow(false);
        cancelTimer();
        unsubscribe();
        if (nameWatch) g_bus_unwatch_name(nameWatch);
        nameWatch = 0;
        bluezUp = false;
        adapter.clear();
        if (!bus) return;
        if (closedHandler) g_signal_handler_disconnect(bus.get(), closedHandler);
        closedHandler = 0;
        g_dbus_connection_close_sync(bus.get(), nullptr, nullptr);
        bus.reset();
    }

    // --- the signals of the watched devices only, so that neighbours do not wake us ---

    void unsubscribe() {
        // Each address has two subscriptions, made in subscribe.
        for (guint id : subscriptions) g_dbus_connection_signal_unsubscribe(bus.get(), id);
        subscriptions.clear();
    }

    // Built from the current adapter path, so it runs after findAdapter. openWindow calls it
    // before StartDiscovery so that the first advertisements are not missed, and update calls it
    // again when the set changes during a window.
    void subscribe() {
        unsubscribe();
        for (const std::string& address : addresses) {
            const std::string path = pathOf(adapter, address);
            // The arg0 filter deviceIface limits it to changes of Device1 properties on this one
            // device path.
            subscriptions.push_back(g_dbus_connection_signal_subscribe(
                bus.get(), "org.bluez", "org.freedesktop.DBus.Properties", "PropertiesChanged", path.c_str(),
                deviceIface, G_DBUS_SIGNAL_FLAGS_NONE,
                [](GDBusConnection*, const gchar*, const gchar* objectPath, const gchar*, const gchar*,
                   GVariant* parameters, gpointer p) {
                    // PropertiesChanged carries (interface, changed, invalidated); child 1 is the
                    // dictionary of changed values.
                    GVariantPtr changed(g_variant_get_child_value(parameters, 1));
                    if (heard(changed.get())) static_cast<State*>(p)->heardFrom(objectPath);
                },
                this, nullptr));
            // A device BlueZ did not know yet (or had forgotten) appears as a new object.
            subscriptions.push_back(g_dbus_connection_signal_subscribe(
                bus.get(), "org.bluez", "org.freedesktop.DBus.ObjectManager", "InterfacesAdded", "/",
                path.c_str(), G_DBUS_SIGNAL_FLAGS_MATCH_ARG0_PATH,
                [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                   GVariant* parameters, gpointer p) {
                    const gchar* objectPath = nullptr;
                    GVariantPtr interfaces;
                    g_variant_get(parameters, "(&o@a{sa{sv}})", &objectPath, glib::out(interfaces).ptr());
                    GVariantPtr props(
                        g_variant_lookup_value(interfaces.get(), deviceIface, G_VARIANT_TYPE("a{sv}")));
                    if (props && heard(props.get())) static_cast<State*>(p)->heardFrom(objectPath);
                },
                this, nullptr));
        }
    }

    // For example, a device heard in windows 1 and 2 is reported once. It is missed in window 3
    // and dropped when that window closes. Heard again in window 4, it is reported again.
    void heardFrom(const std::string& path) {
        if (!windowOpen) return;
        const std::string address = addressOf(path);
        if (!addresses.count(address)) return;
        seen.insert(address);
        // A device already present is only marked seen for this window, which keeps it present
        // without another report.
        if (!present.insert(address).second) return;
        LOG_INFO("Bluetooth watch: %s is advertising", address.c_str());
        try {
            // An exception from the handler is logged and dropped, so it cannot leave the GLib
            // callback and stop the loop.
            if (onSeen) onSeen(address);
        } catch (const std::exception& e) {
            LOG_WARNING("Bluetooth watch: the handler of %s failed: %s", address.c_str(), e.what());
        }
    }

    // --- the windows ---

    std::string findAdapter() {
        if (!adapter.empty()) return adapter;
        GVariantPtr reply = BluezClient::call(bus.get(), "/", "org.freedesktop.DBus.ObjectManager",
                                              "GetManagedObjects", nullptr, 10000);
        // The map is ordered by path, so the lowest powered adapter path is chosen and cached.
        std::map<std::string, bool> adapters;  // sorted: hci0 first
        GVariantIterPtr objects;
        g_variant_get(reply.get(), "(a{oa{sa{sv}}})", glib::out(objects).ptr());
        const gchar* path = nullptr;
        GVariantPtr interfaces;
        while (g_variant_iter_next(objects.get(), "{&o@a{sa{sv}}}", &path, glib::out(interfaces).ptr())) {
            GVariantPtr props(g_variant_lookup_value(interfaces.get(), adapterIface, G_VARIANT_TYPE("a{sv}")));
            if (props) {
                gboolean powered = FALSE;
                g_variant_lookup(props.get(), "Powered", "b", &powered);
                adapters[path] = powered;
            }
        }
        for (const auto& [p, powered] : adapters)
            if (powered) return adapter = p;
        // With no adapter at all, or with every adapter unpowered, the caller's catch gets a
        // BluezError of the matching kind.
        throw BluezError(adapters.empty() ? BluezError::Kind::NoAdapter : BluezError::Kind::PoweredOff,
                         adapters.empty() ? "no Bluetooth adapter" : "Bluetooth is off");
    }

    void openWindow() {
        try {
            const std::string found = findAdapter();
            subscribe();
            GVariantBuilder filter;
            g_variant_builder_init(&filter, G_VARIANT_TYPE("a{sv}"));
            g_variant_builder_add(&filter, "{sv}", "Transport", g_variant_new_string("le"));
            BluezClient::call(bus.get(), found, adapterIface, "SetDiscoveryFilter",
                              g_variant_new("(a{sv})", &filter), 5000);
            BluezClient::call(bus.get(), found, adapterIface, "StartDiscovery", nullptr, 5000);
        } catch (const BluezError& e) {
            // The adapter may have gone or been switched off: look it up again next time.
            adapter.clear();
            unsubscribe();
            problem(e.what());
            after(timing.retryMs, [this] { update(); });
            return;
        }
        // Reached only when both calls succeeded. With the defaults the window closes 10000 ms
        // after opening, and the next update comes 50000 ms after that, so windows start 60000 ms
        // apart.
        lastProblem.clear();
        windowOpen = true;
        scanningNow = true;
        seen.clear();
        after(timing.scanMs, [this] {
            closeWindow(true);
            after(timing.periodMs - timing.scanMs, [this] { update(); });
        });
    }

    // A completed window settles who is present: whoever it did not hear has gone.
    void closeWindow(bool completed) {
        if (!windowOpen) return;
        windowOpen = false;
        scanningNow = false;
        // The flags are cleared before the call, so a failing StopDiscovery still leaves the
        // window closed.
        try {
            BluezClient::call(bus.get(), adapter, adapterIface, "StopDiscovery", nullptr, 5000);
        } catch (const BluezError& e) {
            LOG_INFO("Bluetooth watch: StopDiscovery: %s", e.what());
        }
        // An interrupted window (a search, bluetoothd or the bus going, shutdown) keeps present as
        // it was, since it proves no absence.
        if (!completed) return;
        // Keeps only the addresses heard in this window; the others must be heard again to be
        // reported again.
        for (auto it = present.begin(); it != present.end();)
            it = seen.count(*it) ? std::next(it) : present.erase(it);
        ++windowsDone;
    }

    // Decides what comes next after any change.
    void update() {
        // The order of the checks matters: the empty set first, then the bus, then bluetoothd,
        // then a running search, then an open window, then a pending timer.
        if (addresses.empty()) {
            // Nothing to watch costs nothing: not even a connection.
            disconnectBus();
            present.clear();
            return;
        }
        if (!bus && !connectBus()) {
            after(timing.retryMs, [this] { update(); });
            return;
        }
        // bluetoothd's appearance calls update again.
        if (!bluezUp) return;
        // A search of this process needs the adapter: the window ends without counting and no
        // timer is left. setSearches resumes when the count drops to 0.
        if (searches > 0) {
            closeWindow(false);
            cancelTimer();
            return;
        }
        if (windowOpen) {
            // Here the address set changed during a window: only the subscriptions follow it, and
            // the window's timer runs on.
            subscribe();
            return;
        }
        if (timer) return;  // the next window is already due
        openWindow();
    }

    void setAddresses(std::set<std::string> next) {
        addresses = std::move(next);
        // Addresses no longer watched leave present, so watching one of them again reports it at
        // its next advertisement.
        for (auto it = present.begin(); it != present.end();)
            it = addresses.count(*it) ? std::next(it) : present.erase(it);
        update();
    }

    void setSearches(int running) {
        // For example, a count going from 1 to 0 ends a search. A change from 0 to 1, or from 2 to
        // 1, goes through update.
        const bool ended = searches > 0 && running == 0;
        searches = running;
        if (ended && !addresses.empty()) {
            // The diver just used Bluetooth: the next window waits a whole period.
            after(timing.periodMs, [this] { update(); });
            return;
        }
        update();
    }

    void run() {
        // GDBus dispatches the signals and name-watch callbacks to the thread-default context
        // current when they were made, so pushing this thread's own context first keeps every
        // callback on this thread.
        g_main_context_push_thread_default(context.get());
        g_main_loop_run(loop.get());
        // Cleanup happens here, on the loop thread, because these fields belong to it. Clearing
        // addresses first makes the state match an idle watch.
        addresses.clear();
        disconnectBus();
        g_main_context_pop_thread_default(context.get());
    }
};

BluetoothWatch::BluetoothWatch(SeenHandler onSeen) : BluetoothWatch(std::move(onSeen), Timing()) {}

BluetoothWatch::BluetoothWatch(SeenHandler onSeen, Timing timing) : m_state(std::make_shared<State>()) {
    State& s = *m_state;
    s.onSeen = std::move(onSeen);
    s.timing = timing;
    s.context.reset(g_main_context_new());
    s.loop.reset(g_main_loop_new(s.context.get(), FALSE));
    State* raw = &s;
    // The listener is registered before the count is read, so a search starting in between still
    // reaches the thread as a posted setSearches.
    BluezClient::addSearchListener(raw, [raw](int running) { raw->post([raw, running] { raw->setSearches(running); }); });
    const int running = BluezClient::searchesRunning();
    // The count is set without update, because the address set is still empty and update would
    // only disconnect.
    s.post([raw, running] { raw->searches = running; });
    s.thread = std::thread([raw] { raw->run(); });
}

BluetoothWatch::~BluetoothWatch() {
    State& s = *m_state;
    // The listener is removed first, so no new posts arrive from BluezClient while the loop is
    // stopping.
    BluezClient::removeSearchListener(&s);
    State* raw = &s;
    s.post([raw] { g_main_loop_quit(raw->loop.get()); });
    s.thread.join();
}

void BluetoothWatch::watch(const std::vector<std::string>& addresses) {
    std::set<std::string> next;
    // Empty entries are skipped and duplicates in any case merge; for example "aa:bb:cc:dd:ee:ff"
    // and "AA:BB:CC:DD:EE:FF" give one entry.
    for (const std::string& a : addresses)
        if (!a.empty()) next.insert(upper(a));
    State* raw = m_state.get();
    // The set is copied into the posted closure, so the caller's vector may change at once.
    m_state->post([raw, next] { raw->setAddresses(next); });
}

// Atomics, so they can be read from any thread while the loop updates them.
bool BluetoothWatch::scanning() const { return m_state->scanningNow; }

int BluetoothWatch::windows() const { return m_state->windowsDone; }
