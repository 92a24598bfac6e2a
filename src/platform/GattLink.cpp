/*
 * Keeps an open GATT link to one BlueZ device and turns its notifications into a packet queue that
 * the reading thread drains. A GDBus filter on the connection's worker thread sees every incoming
 * signal. It queues characteristic values and marks the link lost on a disconnect, on removal or
 * when bluetoothd leaves, and match rules make the bus route those signals. The reading thread
 * waits on the shared State's condition variable. Writes, reads and the notify subscription go
 * through BluezClient calls. The order is construct, startNotify, then next and write, then close
 * or destroy.
 */
#include "platform/GattLink.h"

#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "core/Logger.h"
#include "platform/BluezClient.h"
#include "platform/BluezError.h"
#include "platform/BusDaemon.h"

namespace {

const char* const characteristicIface = "org.bluez.GattCharacteristic1";
const char* const propertiesIface = "org.freedesktop.DBus.Properties";

// Reads an ay value as raw bytes, with element size 1.
std::vector<uint8_t> bytesOf(GVariant* ay) {
    gsize n = 0;
    const void* p = g_variant_get_fixed_array(ay, &n, 1);
    const auto* b = static_cast<const uint8_t*>(p);
    return std::vector<uint8_t>(b, b + n);
}

// True only for paths strictly below parent with a slash after it: "/a/b/c" is under "/a/b", but
// "/a/bc" and "/a/b" are not.
bool under(const std::string& path, const std::string& parent) {
    return path.size() > parent.size() && path.compare(0, parent.size(), parent) == 0 &&
           path[parent.size()] == '/';
}

}  // namespace

struct GattLink::State {
    std::mutex lock;
    std::condition_variable ready;
    std::deque<std::vector<uint8_t>> packets;
    // The sum of the queued packets' sizes, kept in step with every push, pop and clear.
    size_t queuedBytes = 0;
    // The queue overflowed: what came since is dropped and every wait fails.
    bool overrun = false;
    bool lost = false;
    std::string devicePath;
    std::string notifyPath;
    std::string bluezOwner;  // unique name of bluetoothd when the link was made

    // Marks the link lost once and wakes waiters outside the lock; a second call logs nothing.
    void markLost(const char* why) {
        {
            std::lock_guard<std::mutex> g(lock);
            if (lost) return;
            lost = true;
        }
        LOG_INFO("BLE: link lost: %s", why);
        ready.notify_all();
    }

    // Queues one notification; false when it was dropped and no waiter need wake (the link had
    // failed already). Past the bound the link fails rather
    // than dropping some packets: the notifications are one byte stream, and a download with a
    // hole in it would be misread or fail later for a reason nobody could see.
    bool queue(std::vector<uint8_t> packet) {
        size_t count = 0, bytes = 0;
        {
            std::lock_guard<std::mutex> g(lock);
            if (overrun) return false;
            // The byte check subtracts from the limit rather than adding to the total, so the sum
            // cannot overflow. queuedBytes never passes maxQueuedBytes.
            if (packets.size() < maxQueuedPackets && packet.size() <= maxQueuedBytes - queuedBytes) {
                queuedBytes += packet.size();
                packets.push_back(std::move(packet));
                return true;
            }
            // The counts include the packet that did not fit, for the warning.
            count = packets.size() + 1;
            bytes = queuedBytes + packet.size();
            overrun = true;
            // Swapping with an empty deque frees the packets' memory at once.
            std::deque<std::vector<uint8_t>>().swap(packets);
            queuedBytes = 0;
        }
        LOG_WARNING("BLE: %zu notifications (%zu bytes) arrived that were not read; the link is given up",
                    count, bytes);
        // Returns true so the caller wakes the waiters, which then see overrun.
        return true;
    }

    // Runs on the connection's worker thread for every incoming message.
    void onSignal(GDBusMessage* message) {
        const char* member = g_dbus_message_get_member(message);
        const char* path = g_dbus_message_get_path(message);
        const char* sender = g_dbus_message_get_sender(message);
        GVariant* body = g_dbus_message_get_body(message);
        // bluezOwner, devicePath and notifyPath are set in the constructor before the filter is
        // installed, and are read here without the lock.
        if (!member || !path || !body) return;
        const std::string m = member;
        if (m == "NameOwnerChanged") {
            const char *name = nullptr, *oldOwner = nullptr, *newOwner = nullptr;
            if (!g_variant_is_of_type(body, G_VARIANT_TYPE("(sss)"))) return;
            g_variant_get(body, "(&s&s&s)", &name, &oldOwner, &newOwner);
            // An empty new owner means nobody holds org.bluez any more.
            if (std::string(name) == "org.bluez" && *newOwner == '\0') markLost("bluetoothd left");
            return;
        }
        // Other signals count only from the bluetoothd owner found at construction. An empty
        // owner, when that lookup failed, lets any sender through.
        if (!bluezOwner.empty() && (!sender || bluezOwner != sender)) return;
        if (m == "PropertiesChanged") {
            if (!g_variant_is_of_type(body, G_VARIANT_TYPE("(sa{sv}as)"))) return;
            const char* iface = nullptr;
            GVariantPtr changed;
            g_variant_get(body, "(&s@a{sv}@as)", &iface, glib::out(changed).ptr(), nullptr);
            if (path == notifyPath && std::string(iface) == characteristicIface) {
                // Only the Value of the chosen notify characteristic is queued; other properties
                // and characteristics are ignored.
                if (GVariantPtr value{g_variant_lookup_value(changed.get(), "Value", G_VARIANT_TYPE_BYTESTRING)}) {
                    if (queue(bytesOf(value.get()))) ready.notify_all();
                }
            } else if (path == devicePath && std::string(iface) == "org.bluez.Device1") {
                gboolean connected = TRUE;
                if (g_variant_lookup(changed.get(), "Connected", "b", &connected) && !connected)
                    markLost("disconnected");
            }
        } else if (m == "InterfacesRemoved") {
            if (!g_variant_is_of_type(body, G_VARIANT_TYPE("(oas)"))) return;
            const char* removed = nullptr;
            g_variant_get(body, "(&o@as)", &removed, nullptr);
            // Removal of the device, or of any object above it such as its adapter, loses the
            // link.
            if (devicePath == removed || under(devicePath, removed)) markLost("device removed");
        }
    }
};

namespace {

// Returns the message unchanged so GDBus still delivers it. Outgoing messages and non-signals pass
// untouched.
GDBusMessage* filter(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer data) {
    if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_SIGNAL) {
        (*static_cast<std::shared_ptr<GattLink::State>*>(data))->onSignal(message);
    }
    return message;
}

// The filter owns a heap copy of the shared_ptr to State, and GDBus calls this to free it once the
// filter is removed.
void dropState(gpointer data) { delete static_cast<std::shared_ptr<GattLink::State>*>(data); }

void busCall(GDBusConnection* connection, const char* method, const std::string& arg) {
    GErrorPtr error;
    if (!BusDaemon::call(connection, method, g_variant_new("(s)", arg.c_str()), nullptr, 5000, &error))
        LOG_WARNING("BLE: %s failed: %s", method, glib::message(error.get()).c_str());
}

// Returns an empty string when the call fails, for instance when nobody owns org.bluez.
std::string nameOwner(GDBusConnection* connection) {
    GVariantPtr reply = BusDaemon::call(connection, "GetNameOwner", g_variant_new("(s)", "org.bluez"),
                                        G_VARIANT_TYPE("(s)"), 5000);
    if (!reply) return {};
    const char* owner = nullptr;
    g_variant_get(reply.get(), "(&s)", &owner);
    return owner;
}

}  // namespace

// Takes its own reference on the connection.
GattLink::GattLink(GDBusConnection* connection, std::string devicePath, GattChoice choice)
    : m_connection(static_cast<GDBusConnection*>(g_object_ref(connection))),
      m_devicePath(std::move(devicePath)),
      m_choice(std::move(choice)),
      m_state(std::make_shared<State>()) {
    m_state->devicePath = m_devicePath;
    m_state->notifyPath = m_choice.notify.path;
    // The owner is looked up before the filter is added, so the filter sees it already set.
    m_state->bluezOwner = nameOwner(m_connection.get());
    m_filter = g_dbus_connection_add_filter(
        m_connection.get(), filter, new std::shared_ptr<State>(m_state), dropState);
    // The bus only routes signals somebody asked for.
    m_matches = {
        "type='signal',sender='org.bluez',interface='org.freedesktop.DBus.Properties',"
        "member='PropertiesChanged',path_namespace='" + m_devicePath + "'",
        "type='signal',sender='org.bluez',interface='org.freedesktop.DBus.ObjectManager',"
        "member='InterfacesRemoved'",
        "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
        "member='NameOwnerChanged',arg0='org.bluez'",
    };
    // path_namespace covers the device and every characteristic below it. InterfacesRemoved has no
    // path filter, so the removal of an ancestor is heard too, and arg0 limits NameOwnerChanged to
    // org.bluez.
    for (const auto& rule : m_matches) busCall(m_connection.get(), "AddMatch", rule);
}

GattLink::~GattLink() {
    // Closes first, then removes the filter; the State copy it held is freed through dropState.
    close();
    g_dbus_connection_remove_filter(m_connection.get(), m_filter);
}

void GattLink::startNotify(int attemptMs) {
    // Each subscription gets up to three attempts of attemptMs each. A Lost error or a link
    // already marked lost ends the retries at once.
    auto subscribe = [&](const std::string& path) {
        for (int attempt = 1;; ++attempt) {
            try {
                BluezClient::call(m_connection.get(), path, characteristicIface, "StartNotify", nullptr,
                                  attemptMs);
                return;
            } catch (const BluezError& e) {
                if (attempt == 3 || e.kind() == BluezError::Kind::Lost || lost()) throw;
                LOG_INFO("BLE: StartNotify attempt %d: %s", attempt, e.what());
            }
        }
    };
    // The credit characteristic is subscribed before the data notifications. The initial credits
    // are written as a single byte only after both.
    if (m_choice.usesCredits()) subscribe(m_choice.creditsTx.path);
    if (!m_choice.notify.path.empty()) {
        subscribe(m_choice.notify.path);
        // Tells close whether StopNotify is needed.
        m_notifying = true;
    }
    if (m_choice.usesCredits()) {
        writeTo(m_choice.creditsRx.path, {static_cast<uint8_t>(m_choice.credits.initial)}, false);
        m_credits = m_choice.credits.initial;
    }
}

GattLink::Wait GattLink::waitReady(int timeoutMs, const std::function<bool()>& cancelled) {
    using clock = std::chrono::steady_clock;
    // A negative timeoutMs means no deadline, while 0 checks the state once and then returns
    // Timeout.
    const auto deadline = clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    std::unique_lock<std::mutex> g(m_state->lock);
    for (;;) {
        // Overrun outranks queued packets. Packets already queued are still handed out after the
        // link is lost, before Lost is reported.
        if (m_state->overrun) return Wait::Overrun;
        if (!m_state->packets.empty()) return Wait::Packet;
        if (m_state->lost) return Wait::Lost;
        if (cancelled && cancelled()) return Wait::Cancelled;
        const auto now = clock::now();
        if (timeoutMs >= 0 && now >= deadline) return Wait::Timeout;
        // Wake now and then for the cancel request, which has no way to signal us.
        auto until = now + std::chrono::milliseconds(50);
        // The 50 ms slice is cut to the deadline; for example, with 20 ms left the wait is 20 ms.
        if (timeoutMs >= 0 && deadline < until) until = deadline;
        m_state->ready.wait_until(g, until);
    }
}

GattLink::Wait GattLink::next(std::vector<uint8_t>& packet, int timeoutMs,
                              const std::function<bool()>& cancelled) {
    // With no notify characteristic, each call reads the first readable characteristic of the
    // service. When the service has none, Lost is returned.
    if (m_choice.notify.path.empty()) {
        // Nothing notifies: the data is read.
        for (const auto& c : m_choice.service.characteristics) {
            if (c.has("read")) {
                packet = read(c.uuid);
                return Wait::Packet;
            }
        }
        return Wait::Lost;
    }
    const Wait w = waitReady(timeoutMs, cancelled);
    if (w != Wait::Packet) return w;
    {
        std::lock_guard<std::mutex> g(m_state->lock);
        // The queue can empty between waitReady and here, through purge or an overrun.
        if (m_state->packets.empty()) return m_state->overrun ? Wait::Overrun : Wait::Timeout;
        packet = std::move(m_state->packets.front());
        m_state->packets.pop_front();
        m_state->queuedBytes -= packet.size();
    }
    // For example, with initial 10, lowWater 3 and grant 5, the seventh packet leaves 3 credits. A
    // grant of 5 follows, and 8 remain.
    if (m_choice.usesCredits() && --m_credits <= m_choice.credits.lowWater) grantCredits();
    return Wait::Packet;
}

void GattLink::grantCredits() {
    // A failed grant is only logged and m_credits stays low, so the next packet tries again.
    try {
        writeTo(m_choice.creditsRx.path, {static_cast<uint8_t>(m_choice.credits.grant)}, false);
        m_credits += m_choice.credits.grant;
    } catch (const BluezError& e) {
        LOG_WARNING("BLE: granting credits failed: %s", e.what());
    }
}

size_t GattLink::queuedBytes() const {
    std::lock_guard<std::mutex> g(m_state->lock);
    return m_state->queuedBytes;
}

void GattLink::purge() {
    std::lock_guard<std::mutex> g(m_state->lock);
    // Leaves overrun and lost as they are; only the queued data goes.
    m_state->packets.clear();
    m_state->queuedBytes = 0;
}

bool GattLink::lost() const {
    std::lock_guard<std::mutex> g(m_state->lock);
    return m_state->lost;
}

void GattLink::writeTo(const std::string& path, const std::vector<uint8_t>& data, bool command) {
    // A call that fails while the link is marked lost is reported as Lost rather than with the
    // call's own error.
    if (lost()) throw BluezError(BluezError::Kind::Lost, "The Bluetooth device went away.");
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
    // "command" asks for a write without response, "request" for one the device acknowledges.
    g_variant_builder_add(&options, "{sv}", "type",
                          g_variant_new_string(command ? "command" : "request"));
    GVariant* value =
        g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, data.data(), data.size(), 1);
    try {
        BluezClient::call(m_connection.get(), path, characteristicIface, "WriteValue",
                          g_variant_new("(@aya{sv})", value, &options), 10000);
    } catch (const BluezError&) {
        if (lost()) throw BluezError(BluezError::Kind::Lost, "The Bluetooth device went away.");
        throw;
    }
}

void GattLink::write(const uint8_t* data, size_t size) {
    writeTo(m_choice.write.path, std::vector<uint8_t>(data, data + size), m_choice.writeCommand);
}

std::vector<uint8_t> GattLink::read(const std::string& uuid) {
    if (lost()) throw BluezError(BluezError::Kind::Lost, "The Bluetooth device went away.");
    const GattCharacteristicInfo* target = nullptr;
    // The match ignores case, and the last matching characteristic wins.
    for (const auto& c : m_choice.service.characteristics) {
        if (g_ascii_strcasecmp(c.uuid.c_str(), uuid.c_str()) == 0) target = &c;
    }
    if (!target) {
        throw BluezError(BluezError::Kind::NotFound,
                         "The Bluetooth device has no characteristic " + uuid + ".");
    }
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
    GVariantPtr reply = BluezClient::call(m_connection.get(), target->path, characteristicIface,
                                          "ReadValue", g_variant_new("(a{sv})", &options), 10000);
    // ReadValue replies (ay), and child 0 is the byte array.
    GVariantPtr value(g_variant_get_child_value(reply.get(), 0));
    return bytesOf(value.get());
}

void GattLink::close() {
    // Later calls, including the destructor's after an explicit close, do nothing.
    if (m_closed) return;
    m_closed = true;
    // A lost link skips StopNotify and Disconnect, and failures of either are only logged.
    if (!lost()) {
        auto quiet = [&](const std::string& path, const char* iface, const char* method) {
            try {
                BluezClient::call(m_connection.get(), path, iface, method, nullptr, 5000);
            } catch (const BluezError& e) {
                LOG_INFO("BLE: %s: %s", method, e.what());
            }
        };
        if (m_notifying) quiet(m_choice.notify.path, characteristicIface, "StopNotify");
        quiet(m_devicePath, "org.bluez.Device1", "Disconnect");
    }
    // Match rules are removed even for a lost link.
    for (const auto& rule : m_matches) busCall(m_connection.get(), "RemoveMatch", rule);
    m_matches.clear();
}
