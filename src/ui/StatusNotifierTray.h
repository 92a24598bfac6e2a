#pragma once
#include <memory>
#include <string>

class PelagorTaskBarIcon;

// The tray icon as a StatusNotifierItem on the session bus, for desktops whose tray is a
// StatusNotifierWatcher (GNOME with the AppIndicator extension, KDE Plasma, Cinnamon, Xfce, MATE,
// Budgie, and every Wayland session among them). Its menu is exported as com.canonical.dbusmenu
// and is the very menu the icon builds, rebuilt whenever the host is about to show it; a chosen
// entry reaches the icon's own handler, and a click on the item does what a click on the XEmbed
// icon does.
class StatusNotifierTray {
public:
    // `icon` gives the menu and handles its entries; it must outlive the tray.
    explicit StatusNotifierTray(PelagorTaskBarIcon* icon);
    ~StatusNotifierTray();
    StatusNotifierTray(const StatusNotifierTray&) = delete;
    StatusNotifierTray& operator=(const StatusNotifierTray&) = delete;

    // True once a watcher took the item; `why` says what failed otherwise.
    bool registered() const;
    std::string why() const;
    // The item's tooltip; hosts are told it changed.
    void setToolTip(const std::string& text);
    std::string toolTip() const;

    struct State;

private:
    std::unique_ptr<State> m_state;
};
