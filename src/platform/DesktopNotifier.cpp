/*
 * Shows desktop notifications by calling Notify asynchronously on the session bus and routes the
 * diver's action clicks back to handlers for each notification. The shared State connects lazily
 * on the first notify and subscribes to the ActionInvoked and NotificationClosed signals. It keeps
 * a map from the service's notification id to its handler. Each Notify reply files the handler
 * under the returned id, and a close signal removes it. Call answers hold only a weak reference to
 * State, so an answer that arrives after the notifier is gone files nothing.
 */
#include "platform/DesktopNotifier.h"

#include <gio/gio.h>

#include <map>

#include "core/Logger.h"
#include "platform/GlibHandles.h"

namespace {

const char* const kService = "org.freedesktop.Notifications";
const char* const kPath = "/org/freedesktop/Notifications";
const char* const kAppName = "Nerelio Agent";
// A service that hangs must not hold a notification for long; the call never blocks anyway.
const int kCallTimeoutMs = 5000;

}  // namespace

// Shared with pending call answers through a weak pointer, while the signal subscriptions point at
// it directly.
struct DesktopNotifier::State {
    bool enabled = true;
    bool saidWhy = false;
    GObjectPtr<GDBusConnection> bus;
    guint invokedSignal = 0;
    guint closedSignal = 0;
    GObjectPtr<GCancellable> cancellable;
    // The shown notifications that have actions, by the service's id.
    std::map<guint32, ActionHandler> handlers;

    // Cancelling makes every outstanding Notify answer finish with a cancelled error, which
    // onNotified does not report. The subscriptions carry a raw pointer to this State, so they are
    // removed here.
    ~State() {
        if (cancellable) g_cancellable_cancel(cancellable.get());
        if (bus) {
            if (invokedSignal) g_dbus_connection_signal_unsubscribe(bus.get(), invokedSignal);
            if (closedSignal) g_dbus_connection_signal_unsubscribe(bus.get(), closedSignal);
        }
    }

    void sayWhyOnce(const std::string& why) {
        if (saidWhy) return;
        saidWhy = true;
        LOG_WARNING("Desktop notifications cannot be shown: %s", why.c_str());
    }
};

namespace {

using State = DesktopNotifier::State;

void onActionInvoked(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                     GVariant* parameters, gpointer data) {
    auto* state = static_cast<State*>(data);
    guint32 id = 0;
    const gchar* key = nullptr;
    g_variant_get(parameters, "(u&s)", &id, &key);
    // Signals for ids this notifier never filed, or without a key, are ignored. The handler stays
    // filed after it runs and goes only when the notification closes.
    auto found = state->handlers.find(id);
    if (found == state->handlers.end() || !key) return;
    // Copied first: the handler may show another notification, which changes the map.
    const DesktopNotifier::ActionHandler handler = found->second;
    const std::string chosen = key;
    handler(chosen);
}

void onClosed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
              gpointer data) {
    auto* state = static_cast<State*>(data);
    guint32 id = 0;
    guint32 reason = 0;
    g_variant_get(parameters, "(uu)", &id, &reason);
    // Erasing an id that was never filed does nothing.
    state->handlers.erase(id);
}

// What the call's answer needs: the state, if it still lives, and the handler to file.
struct Pending {
    std::weak_ptr<State> state;
    DesktopNotifier::ActionHandler onAction;
};

void onNotified(GObject* source, GAsyncResult* result, gpointer data) {
    // Takes back ownership of the Pending allocated in notify, so it is freed on every return
    // path.
    std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
    GErrorPtr error;
    GVariantPtr reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, glib::out(error)));
    auto state = pending->state.lock();
    if (!reply) {
        // A cancelled call means the State is being destroyed, so it is not reported.
        if (state && !g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED))
            state->sayWhyOnce(glib::message(error.get()));
        return;
    }
    guint32 id = 0;
    g_variant_get(reply.get(), "(u)", &id);
    // Without a live State or a handler nothing is filed, though the notification is still shown.
    if (state && pending->onAction) state->handlers[id] = std::move(pending->onAction);
}

}  // namespace

DesktopNotifier::DesktopNotifier() : m_state(std::make_shared<State>()) {}

DesktopNotifier::~DesktopNotifier() = default;

void DesktopNotifier::setEnabled(bool on) { m_state->enabled = on; }

bool DesktopNotifier::enabled() const { return m_state->enabled; }

bool DesktopNotifier::notify(const std::string& summary, const std::string& body, const std::vector<Action>& actions,
                             ActionHandler onAction) {
    State& state = *m_state;
    if (!state.enabled) return false;
    // The bus is fetched on first use. If that fails it stays null, so every later call tries
    // again while the warning is logged only once.
    if (!state.bus) {
        GErrorPtr error;
        state.bus.reset(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, glib::out(error)));
        if (!state.bus) {
            state.sayWhyOnce("no session bus: " + glib::message(error.get()));
            return false;
        }
        state.cancellable.reset(g_cancellable_new());
        state.invokedSignal = g_dbus_connection_signal_subscribe(state.bus.get(), kService, kService, "ActionInvoked", kPath,
                                                                  nullptr, G_DBUS_SIGNAL_FLAGS_NONE, onActionInvoked,
                                                                  &state, nullptr);
        state.closedSignal = g_dbus_connection_signal_subscribe(state.bus.get(), kService, kService, "NotificationClosed",
                                                                 kPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE, onClosed,
                                                                 &state, nullptr);
    }
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("as"));
    // Actions go out as one flat list: key, label, key, label.
    for (const Action& action : actions) {
        g_variant_builder_add(&list, "s", action.key.c_str());
        g_variant_builder_add(&list, "s", action.label.c_str());
    }
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string("nerelio-agent"));
    // The fields in order are the application name, 0 so no earlier notification is replaced, no
    // icon, summary, body, actions, hints, and -1 for the service's default expiry. The builders
    // are consumed here.
    GVariant* parameters = g_variant_new("(susssasa{sv}i)", kAppName, 0u, "", summary.c_str(), body.c_str(), &list,
                                         &hints, -1);
    LOG_INFO("Notification: %s - %s", summary.c_str(), body.c_str());
    // The call does not wait, and onNotified takes ownership of the Pending. The handler is
    // dropped when there is no action to click, and true only means the request was sent.
    g_dbus_connection_call(state.bus.get(), kService, kPath, kService, "Notify", parameters, G_VARIANT_TYPE("(u)"),
                           G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, state.cancellable.get(), onNotified,
                           new Pending{m_state, actions.empty() ? ActionHandler() : std::move(onAction)});
    return true;
}
