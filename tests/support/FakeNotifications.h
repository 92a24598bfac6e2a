#pragma once
#include <cstdint>
#include <string>
#include <vector>

typedef struct _GDBusConnection GDBusConnection;

// python3-dbusmock's notification daemon on the test's own session bus (the private session of
// with-private-session.sh or run-on-display.sh), with what it was asked to show and the diver's
// clicks on it.
class FakeNotifications {
public:
    struct Shown {
        uint32_t id = 0;
        std::string appName, summary, body;
        std::vector<std::string> actions;  // key, label, key, label...
    };
    FakeNotifications();
    ~FakeNotifications();
    FakeNotifications(const FakeNotifications&) = delete;
    FakeNotifications& operator=(const FakeNotifications&) = delete;

    // Every notification shown so far, in order.
    std::vector<Shown> shown();
    // The diver clicks the action of notification id (its key: "default" is the body).
    void click(uint32_t id, const std::string& key);
    // The daemon goes away.
    void stop();

private:
    GDBusConnection* m_bus = nullptr;
    int m_pid = -1;
    std::string m_log;
};
