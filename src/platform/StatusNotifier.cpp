/*
 * Asks the bus daemon, through NameHasOwner on the session bus, whether the tray watcher's name
 * has an owner. A missing bus or a call that yields no reply gives false.
 */
#include "platform/StatusNotifier.h"

#include <gio/gio.h>

#include "platform/BusDaemon.h"
#include "platform/GlibHandles.h"

namespace StatusNotifier {

bool watcherPresent() {
    GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
    if (!bus) return false;
    GVariantPtr reply = BusDaemon::call(bus.get(), "NameHasOwner",
                                        g_variant_new("(s)", "org.kde.StatusNotifierWatcher"),
                                        G_VARIANT_TYPE("(b)"), 2000);
    if (!reply) return false;
    gboolean owned = FALSE;
    g_variant_get(reply.get(), "(b)", &owned);
    return owned;
}

}  // namespace StatusNotifier
