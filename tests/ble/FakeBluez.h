#pragma once
#include <cstdint>
#include <string>
#include <vector>

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GVariant GVariant;

// A private system bus (DBUS_SYSTEM_BUS_ADDRESS points at it while this lives) with the fake
// bluetoothd of tests/support/fake_bluez.py on it, and its controls.
class FakeBluez {
public:
    struct Config {
        bool startBluez = true;    // false: the bus without bluetoothd
        bool denyObjects = false;  // the bus policy refuses clients' GetManagedObjects
    };
    FakeBluez();
    explicit FakeBluez(Config config);
    ~FakeBluez();

    void addAdapter(const std::string& name = "hci0");
    void setPowered(const std::string& adapter, bool powered);
    // Options: JSON as fake_bluez.py documents. Returns the device path.
    std::string addDiveComputer(const std::string& address, const std::string& name,
                                const std::string& options = "{}");
    void setOptions(const std::string& address, const std::string& options);
    void addDive(const std::string& address);
    void notify(const std::string& address, const std::vector<uint8_t>& bytes, unsigned times = 1);
    void vanish(const std::string& address);
    // The adapter goes with its devices, no disconnection announced.
    void removeAdapter(const std::string& name = "hci0");
    // The device starts or stops advertising (heard while a discovery runs).
    void advertise(const std::string& address, bool on);
    // bluetoothd exits.
    void stopBluez();
    // A fresh bluetoothd (no adapter, no devices) takes the name again.
    void startBluez();

    // The methods called on an object, in order, with their first argument's bytes when it is
    // a byte array and the "type" option of a WriteValue.
    struct Call {
        std::string method;
        std::vector<uint8_t> bytes;
        std::string type;
    };
    std::vector<Call> calls(const std::string& path);

    static std::string devicePath(const std::string& address, const std::string& adapter = "hci0");

private:
    GVariant* mock(const std::string& path, const char* interface, const char* method,
                   GVariant* parameters);
    void waitForName();

    std::string m_dir;
    std::string m_previousBus;  // the address before ours; restored, never left unset
    bool m_hadBus = false;
    int m_busPid = -1;
    int m_bluezPid = -1;
    GDBusConnection* m_bus = nullptr;
};
