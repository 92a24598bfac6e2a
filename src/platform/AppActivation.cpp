#include "platform/AppActivation.h"

#include <gio/gio.h>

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

std::string message(GError* error) {
    std::string text = error ? error->message : "unknown error";
    g_clear_error(&error);
    return text;
}

}  // namespace

struct Owner::State {
    std::function<void(const std::string&)> onActivate;
    GDBusConnection* bus = nullptr;
    GDBusNodeInfo* node = nullptr;
    guint registration = 0;
};

namespace {

void onMethodCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                  GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* state = static_cast<Owner::State*>(data);
    if (g_strcmp0(method, "Activate") != 0) {
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod",
                                                   "Only Activate is offered");
        return;
    }
    std::string startupId;
    GVariant* platform = g_variant_get_child_value(parameters, 0);
    for (const char* key : {"activation-token", "desktop-startup-id"}) {
        const char* value = nullptr;
        if (startupId.empty() && g_variant_lookup(platform, key, "&s", &value) && value) startupId = value;
    }
    g_variant_unref(platform);
    // Answered first: the caller only waits to know that someone is there.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    state->onActivate(startupId);
}

const GDBusInterfaceVTable kVTable = {onMethodCall, nullptr, nullptr, {nullptr}};

}  // namespace

Owner::Owner(std::function<void(const std::string&)> onActivate) : m_state(new State) {
    m_state->onActivate = std::move(onActivate);
    GError* error = nullptr;
    m_state->bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!m_state->bus) {
        m_why = "no session bus: " + message(error);
        return;
    }
    m_state->node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    m_state->registration = g_dbus_connection_register_object(m_state->bus, kObjectPath, m_state->node->interfaces[0],
                                                              &kVTable, m_state, nullptr, &error);
    if (!m_state->registration) {
        m_why = "cannot export " + std::string(kObjectPath) + ": " + message(error);
        return;
    }
    // Asked for at once rather than through g_bus_own_name, so a second launch right after this
    // start already finds the name.
    GVariant* reply = g_dbus_connection_call_sync(
        m_state->bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", kBusName, 4u /* DBUS_NAME_FLAG_DO_NOT_QUEUE */), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (!reply) {
        m_why = "cannot ask for " + std::string(kBusName) + ": " + message(error);
        return;
    }
    guint32 result = 0;
    g_variant_get(reply, "(u)", &result);
    g_variant_unref(reply);
    // 1: now the primary owner; 4: already ours.
    m_owned = result == 1 || result == 4;
    if (!m_owned) m_why = std::string(kBusName) + " belongs to another process";
}

Owner::~Owner() {
    if (m_state->bus) {
        if (m_owned) {
            GVariant* reply = g_dbus_connection_call_sync(
                m_state->bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReleaseName",
                g_variant_new("(s)", kBusName), nullptr, G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
            if (reply) g_variant_unref(reply);
        }
        if (m_state->registration) g_dbus_connection_unregister_object(m_state->bus, m_state->registration);
        g_object_unref(m_state->bus);
    }
    if (m_state->node) g_dbus_node_info_unref(m_state->node);
    delete m_state;
}

bool activate(const std::string& startupId, int timeoutMs, std::string& why) {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        why = "no session bus: " + message(error);
        return false;
    }
    GVariantBuilder platform;
    g_variant_builder_init(&platform, G_VARIANT_TYPE("a{sv}"));
    if (!startupId.empty()) {
        g_variant_builder_add(&platform, "{sv}", "activation-token", g_variant_new_string(startupId.c_str()));
        g_variant_builder_add(&platform, "{sv}", "desktop-startup-id", g_variant_new_string(startupId.c_str()));
    }
    // No auto-start: only a running agent may answer.
    GVariant* reply = g_dbus_connection_call_sync(bus, kBusName, kObjectPath, kInterface, "Activate",
                                                  g_variant_new("(a{sv})", &platform), nullptr,
                                                  G_DBUS_CALL_FLAGS_NO_AUTO_START, timeoutMs, nullptr, &error);
    g_object_unref(bus);
    if (!reply) {
        why = message(error);
        return false;
    }
    g_variant_unref(reply);
    return true;
}

}  // namespace AppActivation
