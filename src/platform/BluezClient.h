#pragma once
#include <functional>
#include <string>
#include <vector>

#include "platform/BluezError.h"
#include "platform/GattChooser.h"
#include "platform/GlibHandles.h"

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GVariant GVariant;
typedef struct _GError GError;
typedef struct _GCancellable GCancellable;

// A Bluetooth LE device object of BlueZ.
struct BluezDevice {
    std::string path;
    std::string adapter;
    std::string address;      // "AA:BB:CC:DD:EE:FF"
    std::string name;         // Name, else Alias
    std::string addressType;  // "public" or "random"
    bool connected = false;
    bool servicesResolved = false;
};

// Talks to bluetoothd over a private connection to the system bus (DBUS_SYSTEM_BUS_ADDRESS
// when set), so the connection goes away with the client and tests can bring their own bus.
// Calls are synchronous and may be made from any thread.
class BluezClient {
public:
    // Throws BluezError when the system bus cannot be reached.
    BluezClient();
    ~BluezClient();
    BluezClient(const BluezClient&) = delete;
    BluezClient& operator=(const BluezClient&) = delete;

    // The first adapter's object path. Throws BluezError: NoService, NoAdapter, PoweredOff,
    // AccessDenied.
    std::string adapter();

    // The devices BlueZ knows on the adapter.
    std::vector<BluezDevice> devices();
    // Runs an LE scan for up to ms, polling the known devices; stops early when `enough`
    // answers true or `cancelled` does. Discovery keeps running afterwards (a connection may
    // need it); stopDiscovery ends it.
    std::vector<BluezDevice> scan(int ms, const std::function<bool()>& cancelled,
                                  const std::function<bool(const std::vector<BluezDevice>&)>& enough);
    void stopDiscovery();

    // Connects and waits until the services are resolved: up to attemptMs per attempt, three
    // attempts. Throws BluezError (ConnectFailed, Lost when the object vanished).
    void connect(const std::string& devicePath, const std::function<bool()>& cancelled,
                 int attemptMs = 12000);
    // Ends the connection; failures are only logged.
    void disconnect(const std::string& devicePath);
    // The GATT services and characteristics under the device.
    std::vector<GattServiceInfo> services(const std::string& devicePath);

    GDBusConnection* connection() const { return m_connection.get(); }

    // The diver's device searches of this process: a background scan keeps out of their way.
    // The listener hears the number running after each change, on the searching thread; it
    // must not call back into BluezClient. One listener per owner; remove it before the owner goes.
    using SearchListener = std::function<void(int running)>;
    static void addSearchListener(const void* owner, SearchListener listener);
    static void removeSearchListener(const void* owner);
    static int searchesRunning();

    // A method call on org.bluez; returns the reply. Throws BluezError.
    static GVariantPtr call(GDBusConnection* connection, const std::string& path,
                          const char* interface, const char* method, GVariant* parameters,
                          int timeoutMs, GCancellable* cancellable = nullptr);
    // The diver's message for a failed call.
    static BluezError errorFor(GError* error);

private:
    void connectCall(const std::string& devicePath, const std::function<bool()>& cancelled,
                     int timeoutMs);
    GVariantPtr managedObjects();
    void startDiscovery();
    void setDiscovering(bool on);

    GObjectPtr<GDBusConnection> m_connection;
    std::string m_adapter;
    bool m_discovering = false;
};
