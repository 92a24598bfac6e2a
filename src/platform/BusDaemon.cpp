/*
 * Sends synchronous calls to the message bus daemon itself and uses them to claim and give back a
 * well-known name.
 */
#include "platform/BusDaemon.h"

#include <gio/gio.h>

GVariantPtr BusDaemon::call(GDBusConnection* bus, const char* method, GVariant* parameters,
                            const GVariantType* replyType, int timeoutMs, GErrorPtr* error) {
    GErrorPtr failure;
    GVariantPtr reply(g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", method, parameters, replyType,
                                                  G_DBUS_CALL_FLAGS_NONE, timeoutMs, nullptr, glib::out(failure)));
    // The error goes back only when the caller asked for it; otherwise it is dropped with the
    // local handle.
    if (error) *error = std::move(failure);
    return reply;
}

bool BusDaemon::requestName(GDBusConnection* bus, const std::string& name, int timeoutMs, std::string& why) {
    GErrorPtr error;
    GVariantPtr reply = call(bus, "RequestName", g_variant_new("(su)", name.c_str(), 4u /* DO_NOT_QUEUE */),
                             G_VARIANT_TYPE("(u)"), timeoutMs, &error);
    if (!reply) {
        why = glib::message(error.get());
        return false;
    }
    guint32 result = 0;
    g_variant_get(reply.get(), "(u)", &result);
    // 1: now the primary owner; 4: already ours.
    why.clear();
    // Any other result, such as 3 when another connection already owns the name, counts as failure
    // with an empty why.
    return result == 1 || result == 4;
}

void BusDaemon::releaseName(GDBusConnection* bus, const std::string& name) {
    // No reply type is asked for, the timeout is short and the result is discarded.
    call(bus, "ReleaseName", g_variant_new("(s)", name.c_str()), nullptr, 2000);
}
