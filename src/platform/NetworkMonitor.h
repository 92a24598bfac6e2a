#pragma once
#include <functional>
#include <memory>

// GIO's network monitor: tells when the machine's network changes (a link comes up, a route
// appears, a connection is switched). The call comes on the GLib main context the toolkit runs,
// so on the window thread. Without a monitor (no GIO backend) it never calls.
class NetworkMonitor {
public:
    // available: GIO believes the network can reach beyond this machine.
    using Changed = std::function<void(bool available)>;

    explicit NetworkMonitor(Changed onChanged);
    ~NetworkMonitor();
    NetworkMonitor(const NetworkMonitor&) = delete;
    NetworkMonitor& operator=(const NetworkMonitor&) = delete;

    bool available() const;

    struct State;

private:
    std::unique_ptr<State> m_state;
};
