/*
 * Keeps one agent per session through the session bus. Owner exports an object answering only
 * Activate at kObjectPath, then requests kBusName synchronously; activate() in a second process
 * calls Activate on whoever owns that name. Owner::State holds the connection, the parsed
 * introspection and the registration id, and its address is the exported object's user data.
 * Exporting before asking for the name means the object is already there once the name becomes
 * visible.
 */
#include "platform/AppActivation.h"

#include <gio/gio.h>

#include "platform/BusDaemon.h"
#include "platform/GlibHandles.h"

namespace AppActivation {

const char* const kBusName = "com.nerelio.Agent";
const char* const kObjectPath = "/com/nerelio/Agent";

namespace {

const char* const kInterface = "org.freedesktop.Application";

// The standard interface, reduced to the call a second launch makes.
const char* const kIntrospection =
    "<node><interface name='org.freedesktop.Application'>"
    "<method name='Activate'><arg type='a{sv}' name='platform_data' direction='in'/></method>"
    "</interface></node>";

}  // namespace

struct Owner::State {
    std::function<void(const std::string&)> onActivate;
    GObjectPtr<GDBusConnection> bus;
    glib::Owned<GDBusNodeInfo, g_dbus_node_info_unref> node;
    guint registration = 0;
    bool owned = false;

    // Nothing was registered when no bus was reached. Otherwise the name is released before the
    // object is unregistered, so the name never points at a missing object.
    ~State() {
        if (!bus) return;
        if (owned) BusDaemon::releaseName(bus.get(), kBusName);
        if (registration) g_dbus_connection_unregister_object(bus.get(), registration);
    }
};

namespace {

void onMethodCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                  GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* state = static_cast<Owner::State*>(data);
    // Any call other than Activate gets the standard UnknownMethod error instead of reaching
    // onActivate.
    if (g_strcmp0(method, "Activate") != 0) {
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod",
                                                   "Only Activate is offered");
        return;
    }
    std::string startupId;
    // g_variant_get_child_value returns a new reference, owned here by GVariantPtr.
    GVariantPtr platform(g_variant_get_child_value(parameters, 0));
    // The first key found wins, so activation-token is preferred over desktop-startup-id;
    // activate() sends the same value under both.
    for (const char* key : {"activation-token", "desktop-startup-id"}) {
        const char* value = nullptr;
        if (startupId.empty() && g_variant_lookup(platform.get(), key, "&s", &value) && value) startupId = value;
    }
    // Answered first: the caller only waits to know that someone is there.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    // onActivate runs after the reply is sent, so a slow handler never pushes the caller past its
    // timeout.
    state->onActivate(startupId);
}

// Only method calls are handled; property get and set are absent.
const GDBusInterfaceVTable kVTable = {onMethodCall, nullptr, nullptr, {nullptr}};

}  // namespace

Owner::Owner(std::function<void(const std::string&)> onActivate) : m_state(std::make_unique<State>()) {
    State& s = *m_state;
    s.onActivate = std::move(onActivate);
    GErrorPtr error;
    s.bus.reset(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, glib::out(error)));
    if (!s.bus) {
        m_why = "no session bus: " + glib::message(error.get());
        return;
    }
    s.node.reset(g_dbus_node_info_new_for_xml(kIntrospection, nullptr));
    // &s stays valid as user data because State lives in m_state for the Owner's lifetime, and its
    // destructor unregisters the object; no free function is given because the Owner keeps
    // ownership.
    s.registration = g_dbus_connection_register_object(s.bus.get(), kObjectPath, s.node->interfaces[0], &kVTable,
                                                       &s, nullptr, glib::out(error));
    if (!s.registration) {
        m_why = "cannot export " + std::string(kObjectPath) + ": " + glib::message(error.get());
        return;
    }
    // Asked for at once rather than through g_bus_own_name, so a second launch right after this
    // start already finds the name.
    std::string why;
    // The bus gets up to 5000 ms to answer. A filled why means the request itself failed; false
    // with an empty why means another process holds the name.
    m_owned = s.owned = BusDaemon::requestName(s.bus.get(), kBusName, 5000, why);
    if (!why.empty()) m_why = "cannot ask for " + std::string(kBusName) + ": " + why;
    else if (!m_owned) m_why = std::string(kBusName) + " belongs to another process";
}

Owner::~Owner() = default;

// Opens its own session connection and calls Activate synchronously, waiting up to timeoutMs. An
// absent owner or a timeout both come back as the GError message in why.
bool activate(const std::string& startupId, int timeoutMs, std::string& why) {
    GErrorPtr error;
    GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, glib::out(error)));
    if (!bus) {
        why = "no session bus: " + glib::message(error.get());
        return false;
    }
    GVariantBuilder platform;
    // An empty startupId sends an empty dictionary, which the owner turns into "".
    g_variant_builder_init(&platform, G_VARIANT_TYPE("a{sv}"));
    if (!startupId.empty()) {
        g_variant_builder_add(&platform, "{sv}", "activation-token", g_variant_new_string(startupId.c_str()));
        g_variant_builder_add(&platform, "{sv}", "desktop-startup-id", g_variant_new_string(startupId.c_str()));
    }
    // No auto-start: only a running agent may answer.
    GVariantPtr reply(g_dbus_connection_call_sync(bus.get(), kBusName, kObjectPath, kInterface, "Activate",
                                                  g_variant_new("(a{sv})", &platform), nullptr,
                                                  G_DBUS_CALL_FLAGS_NO_AUTO_START, timeoutMs, nullptr,
                                                  glib::out(error)));
    if (!reply) {
        why = glib::message(error.get());
        return false;
    }
    return true;
}

}  // namespace AppActivation
