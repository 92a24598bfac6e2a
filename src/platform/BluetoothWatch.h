#pragma once
#include <functional>
#include <memory>
#include <string>
#include <vector>

// Watches for remembered Bluetooth LE devices advertising, at a low duty: a short discovery
// window every period, on a thread of its own with its own connection to the system bus.
// A device is reported once per appearance: one that is heard in every window stays "present"
// and is not reported again until a whole window passed without it. No window is opened while
// the set is empty or while a device search of this process runs (BluezClient), and the watch
// picks up again by itself when bluetoothd goes away and comes back.
class BluetoothWatch {
public:
    struct Timing {
        int scanMs = 10000;    // a discovery window
        int periodMs = 60000;  // from the start of one window to the next
        int retryMs = 60000;   // after a failure (no adapter, powered off, no system bus)
    };
    // Runs on the watch's thread, with the address in upper case ("AA:BB:CC:DD:EE:FF").
    using SeenHandler = std::function<void(const std::string& address)>;

    explicit BluetoothWatch(SeenHandler onSeen);
    BluetoothWatch(SeenHandler onSeen, Timing timing);
    ~BluetoothWatch();
    BluetoothWatch(const BluetoothWatch&) = delete;
    BluetoothWatch& operator=(const BluetoothWatch&) = delete;

    // The devices to watch (any case); empty stops the scanning. Returns at once.
    void watch(const std::vector<std::string>& addresses);

    // A discovery window of the watch is open.
    bool scanning() const;
    // Discovery windows completed since the start (for tests and the benchmark).
    int windows() const;

    struct State;

private:
    std::shared_ptr<State> m_state;
};
