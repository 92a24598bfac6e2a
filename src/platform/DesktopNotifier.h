#pragma once
#include <functional>
#include <memory>
#include <string>
#include <vector>

// Desktop notifications through the freedesktop notification service on the session bus
// (org.freedesktop.Notifications), spoken directly over GDBus. Call it on the window thread: the
// service's answers and the diver's clicks arrive on the GLib main context the toolkit runs, so
// the handlers run there too.
class DesktopNotifier {
public:
    struct Action {
        std::string key;    // "default" is a click on the notification itself
        std::string label;
    };
    // The key of the action the diver chose.
    using ActionHandler = std::function<void(const std::string& key)>;

    DesktopNotifier();
    ~DesktopNotifier();
    DesktopNotifier(const DesktopNotifier&) = delete;
    DesktopNotifier& operator=(const DesktopNotifier&) = delete;

    // Switched off, notify() shows nothing.
    void setEnabled(bool on);
    bool enabled() const;

    // Shows a notification without waiting for the service; onAction runs when the diver clicks
    // one of its actions. Without a session bus or a notification service nothing is shown and
    // the log says why, once. Returns false when nothing was asked of the service.
    bool notify(const std::string& summary, const std::string& body, const std::vector<Action>& actions = {},
                ActionHandler onAction = {});

    struct State;

private:
    std::shared_ptr<State> m_state;
};
