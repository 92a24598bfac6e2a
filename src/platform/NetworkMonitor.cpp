/*
 * Connects GIO's default network monitor to the callback. The object's own State goes to the
 * signal as its user data, so the destructor must disconnect the handler before that State is
 * freed. Without a default monitor nothing is connected, and available() reports false.
 */
#include "platform/NetworkMonitor.h"

#include <gio/gio.h>

struct NetworkMonitor::State {
    GNetworkMonitor* monitor = nullptr;  // GIO's own, never ours to free
    gulong handler = 0;
    Changed onChanged;
};

namespace {

void onNetworkChanged(GNetworkMonitor*, gboolean available, gpointer data) {
    auto* state = static_cast<NetworkMonitor::State*>(data);
    if (state->onChanged) state->onChanged(available != FALSE);
}

}  // namespace

NetworkMonitor::NetworkMonitor(Changed onChanged) : m_state(new State) {
    m_state->onChanged = std::move(onChanged);
    m_state->monitor = g_network_monitor_get_default();
    if (m_state->monitor)
        m_state->handler =
            g_signal_connect(m_state->monitor, "network-changed", G_CALLBACK(onNetworkChanged), m_state.get());
}

NetworkMonitor::~NetworkMonitor() {
    if (m_state->monitor && m_state->handler) g_signal_handler_disconnect(m_state->monitor, m_state->handler);
}

bool NetworkMonitor::available() const {
    return m_state->monitor && g_network_monitor_get_network_available(m_state->monitor);
}
