#pragma once

// The freedesktop tray protocol (StatusNotifierItem): KDE Plasma, Cinnamon, Xfce, MATE, Budgie and
// GNOME with the AppIndicator extension show items through a watcher on the session bus.
namespace StatusNotifier {

// Whether a StatusNotifierWatcher owns its name on the session bus; false without a session bus.
bool watcherPresent();

}  // namespace StatusNotifier
