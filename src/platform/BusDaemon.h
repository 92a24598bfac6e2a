#pragma once
#include <string>

#include "platform/GlibHandles.h"

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GVariantType GVariantType;

// Calls on the message bus itself (org.freedesktop.DBus): names and match rules.
class BusDaemon {
public:
    // The reply, or null with `error` set. `parameters` may be floating; it is consumed.
    static GVariantPtr call(GDBusConnection* bus, const char* method, GVariant* parameters,
                            const GVariantType* replyType, int timeoutMs, GErrorPtr* error = nullptr);

    // Takes `name` without queueing. True when this connection is its primary owner; otherwise
    // `why` says what failed ("" when another process owns it).
    static bool requestName(GDBusConnection* bus, const std::string& name, int timeoutMs, std::string& why);
    // Gives the name back; a failure leaves nothing to do.
    static void releaseName(GDBusConnection* bus, const std::string& name);
};
