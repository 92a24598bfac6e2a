/*
 * Runs a private D-Bus system bus and a fake bluetoothd for tests, and exposes methods that shape
 * and inspect the fake. The constructor writes a bus config into a temporary directory, starts
 * dbus-daemon, points DBUS_SYSTEM_BUS_ADDRESS at it and opens its own connection. startBluez then
 * runs python-dbusmock with a template as org.bluez. Most helpers are calls to org.bluez.Mock
 * methods on "/" through mock(), and calls() reads back the calls recorded for one object path.
 * The destructor stops bluetoothd, closes the connection, ends the bus and restores the earlier
 * bus address.
 */
#include <algorithm>
#include "FakeBluez.h"
#include "TestPaths.h"

#include <gio/gio.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace {

// The default policy allows everything on the bus; with denyObjects, ObjectManager calls to
// org.bluez are refused, which is how the access-denied case is produced.
std::string busConfig(const std::string& dir, bool denyObjects) {
    std::string deny;
    if (denyObjects) {
        deny = "    <deny send_destination=\"org.bluez\" "
               "send_interface=\"org.freedesktop.DBus.ObjectManager\"/>\n";
    }
    return "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig>\n"
           "  <type>system</type>\n"
           "  <listen>unix:dir=" + dir + "</listen>\n"
           "  <policy context=\"default\">\n"
           "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
           "    <allow eavesdrop=\"true\"/>\n"
           "    <allow own=\"*\"/>\n" + deny +
           "  </policy>\n"
           "</busconfig>\n";
}

// Turns a GError into a runtime_error carrying the step name, freeing the error first; a null
// error does nothing.
void check(GError* error, const char* what) {
    if (error) {
        std::string m = std::string(what) + ": " + error->message;
        g_error_free(error);
        throw std::runtime_error(m);
    }
}

}  // namespace

FakeBluez::FakeBluez() : FakeBluez(Config{}) {}

FakeBluez::FakeBluez(Config config) {
    // mkdtemp replaces the Xs in place, so tmpl must be a writable array, not a literal.
    char tmpl[] = "/tmp/fake-bluez-XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
    m_dir = tmpl;
    const std::string conf = m_dir + "/system.conf";
    std::ofstream(conf) << busConfig(m_dir, config.denyObjects);

    // Both --print options write to stdout: the address on the first line, the pid after it.
    const std::string cmd = "dbus-daemon --fork --print-address=1 --print-pid=1 --config-file=" + conf;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) throw std::runtime_error("dbus-daemon");
    char address[512] = {0};
    int pid = -1;
    // fgets keeps the trailing newline, which is stripped before the address is used.
    if (!fgets(address, sizeof address, p) || fscanf(p, "%d", &pid) != 1) {
        pclose(p);
        throw std::runtime_error("dbus-daemon printed no address");
    }
    pclose(p);
    m_busPid = pid;
    std::string addr = address;
    while (!addr.empty() && (addr.back() == '\n' || addr.back() == '\r')) addr.pop_back();
    // The previous address is saved so the destructor can restore it; nested fakes in a test rely
    // on this.
    if (const char* previous = getenv("DBUS_SYSTEM_BUS_ADDRESS")) {
        m_hadBus = true;
        m_previousBus = previous;
    }
    setenv("DBUS_SYSTEM_BUS_ADDRESS", addr.c_str(), 1);

    GError* error = nullptr;
    // The flags make this a client of a message bus, which authenticates and registers before it
    // can call anything.
    m_bus = g_dbus_connection_new_for_address_sync(
        addr.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    check(error, "connecting to the test bus");

    if (config.startBluez) startBluez();
}

void FakeBluez::startBluez() {
    // Calling again while one is running does nothing.
    if (m_bluezPid > 0) return;
    const pid_t child = fork();
    if (child == 0) {
        const std::string log = m_dir + "/bluez.log";
        // Output is discarded, but stderr goes to bluez.log so that waitForName can report why the
        // fake didn't start.
        freopen("/dev/null", "w", stdout);
        freopen(log.c_str(), "w", stderr);
        execl(FAKE_BLUEZ_PYTHON, FAKE_BLUEZ_PYTHON, "-m", "dbusmock", "--system", "-t",
              TestPaths::fakeBluezTemplate, static_cast<char*>(nullptr));
        // Reached only if execl fails; _exit leaves the parent's exit handlers and buffers alone
        // in the child.
        _exit(127);
    }
    m_bluezPid = child;
    waitForName();
}

// Teardown runs in reverse order of setup: bluetoothd, then this connection, then the bus daemon.
FakeBluez::~FakeBluez() {
    stopBluez();
    if (m_bus) {
        g_dbus_connection_close_sync(m_bus, nullptr, nullptr);
        g_object_unref(m_bus);
    }
    if (m_busPid > 0) kill(m_busPid, SIGTERM);
    // Unset, the address would fall back to the machine's own system bus.
    if (m_hadBus) setenv("DBUS_SYSTEM_BUS_ADDRESS", m_previousBus.c_str(), 1);
    else unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    // The temporary directory holds the bus config, the socket and the log.
    std::system(("rm -rf " + m_dir).c_str());
}

// Polls NameHasOwner every 20 ms for up to 20 s; a failed call counts as not owned yet. If the
// child has exited, WNOHANG reaps it and the wait ends early. In either case the exception carries
// the log.
void FakeBluez::waitForName() {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end) {
        GVariant* r = g_dbus_connection_call_sync(
            m_bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "NameHasOwner", g_variant_new("(s)", "org.bluez"), G_VARIANT_TYPE("(b)"),
            G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
        gboolean has = FALSE;
        if (r) {
            g_variant_get(r, "(b)", &has);
            g_variant_unref(r);
        }
        if (has) return;
        if (waitpid(m_bluezPid, nullptr, WNOHANG) == m_bluezPid) {
            m_bluezPid = -1;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::ifstream log(m_dir + "/bluez.log");
    std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    throw std::runtime_error("the fake bluetoothd did not start: " + text);
}

// Passes a floating parameters variant straight into the call, which takes it; the reply is
// returned for the caller to unref. Any D-Bus error is thrown with the method name.
GVariant* FakeBluez::mock(const std::string& path, const char* interface, const char* method,
                          GVariant* parameters) {
    GError* error = nullptr;
    GVariant* r = g_dbus_connection_call_sync(m_bus, "org.bluez", path.c_str(), interface, method,
                                              parameters, nullptr, G_DBUS_CALL_FLAGS_NONE, 10000,
                                              nullptr, &error);
    check(error, method);
    return r;
}

void FakeBluez::addAdapter(const std::string& name) {
    g_variant_unref(mock("/", "org.bluez.Mock", "AddAdapter",
                         g_variant_new("(ss)", name.c_str(), "test host")));
}

// Changes the Powered property of org.bluez.Adapter1 on the adapter's path through dbusmock's
// UpdateProperties.
void FakeBluez::setPowered(const std::string& adapter, bool powered) {
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&props, "{sv}", "Powered", g_variant_new_boolean(powered));
    g_variant_unref(mock("/org/bluez/" + adapter, "org.freedesktop.DBus.Mock", "UpdateProperties",
                         g_variant_new("(sa{sv})", "org.bluez.Adapter1", &props)));
}

std::string FakeBluez::addDiveComputer(const std::string& address, const std::string& name,
                                       const std::string& options) {
    // The reply holds the new device's object path; "&s" only borrows the string, so it is copied
    // before the reply is released.
    GVariant* r = mock("/", "org.bluez.Mock", "AddDiveComputer",
                       g_variant_new("(ssss)", "hci0", address.c_str(), name.c_str(), options.c_str()));
    const char* path = nullptr;
    g_variant_get(r, "(&s)", &path);
    std::string result = path;
    g_variant_unref(r);
    return result;
}

void FakeBluez::setOptions(const std::string& address, const std::string& options) {
    g_variant_unref(mock("/", "org.bluez.Mock", "SetDeviceOptions",
                         g_variant_new("(ss)", address.c_str(), options.c_str())));
}

void FakeBluez::addDive(const std::string& address) {
    g_variant_unref(mock("/", "org.bluez.Mock", "AddDive", g_variant_new("(s)", address.c_str())));
}

// Bytes go to the fake as lowercase hex, two digits each: {0xF0, 0x01} becomes "f001".
void FakeBluez::notify(const std::string& address, const std::vector<uint8_t>& bytes, unsigned times) {
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (uint8_t b : bytes) {
        hex += digits[b >> 4];
        hex += digits[b & 15];
    }
    // A single packet goes as one Notify; larger counts go as Flood batches below, and a count of
    // 0 sends nothing.
    if (times == 1)
        g_variant_unref(mock("/", "org.bluez.Mock", "Notify",
                             g_variant_new("(ss)", address.c_str(), hex.c_str())));
    // In batches of at most 2048 packets or about 1 MB, each well within a call's timeout on a
    // loaded machine too.
    const unsigned batch = std::max(1u, std::min(2048u, unsigned((1u << 20) / std::max<size_t>(1, bytes.size()))));
    // The last batch carries only what remains: 2 packets with a batch of 16 make one Flood of 2.
    for (unsigned sent = 0; times > 1 && sent < times; sent += batch)
        g_variant_unref(mock("/", "org.bluez.Mock", "Flood",
                             g_variant_new("(ssu)", address.c_str(), hex.c_str(),
                                           std::min(batch, times - sent))));
}

void FakeBluez::advertise(const std::string& address, bool on) {
    g_variant_unref(mock("/", "org.bluez.Mock", "Advertise", g_variant_new("(sb)", address.c_str(), on)));
}

void FakeBluez::vanish(const std::string& address) {
    g_variant_unref(mock("/", "org.bluez.Mock", "Vanish", g_variant_new("(s)", address.c_str())));
}

void FakeBluez::removeAdapter(const std::string& name) {
    g_variant_unref(mock("/", "org.bluez.Mock", "RemoveAdapterWithDevices",
                         g_variant_new("(s)", name.c_str())));
}

// SIGTERM then waitpid reaps the child, so a later startBluez starts from a clean state; it does
// nothing when none is running.
void FakeBluez::stopBluez() {
    if (m_bluezPid <= 0) return;
    kill(m_bluezPid, SIGTERM);
    waitpid(m_bluezPid, nullptr, 0);
    m_bluezPid = -1;
}

// GetCalls returns (timestamp, method, args) for each call on that path. Only the first argument,
// when it is a byte string, and a "type" entry in a second a{sv} argument are kept; this is how
// WriteValue's bytes and type reach the tests.
std::vector<FakeBluez::Call> FakeBluez::calls(const std::string& path) {
    GVariant* r = mock(path, "org.freedesktop.DBus.Mock", "GetCalls", nullptr);
    std::vector<Call> result;
    GVariantIter* it = nullptr;
    g_variant_get(r, "(a(tsav))", &it);
    guint64 when = 0;
    const char* method = nullptr;
    GVariantIter* args = nullptr;
    while (g_variant_iter_next(it, "(t&sav)", &when, &method, &args)) {
        Call c;
        c.method = method;
        GVariant* arg = nullptr;
        int i = 0;
        while (g_variant_iter_next(args, "v", &arg)) {
            if (i == 0 && g_variant_is_of_type(arg, G_VARIANT_TYPE_BYTESTRING)) {
                gsize n = 0;
                const auto* b = static_cast<const uint8_t*>(g_variant_get_fixed_array(arg, &n, 1));
                c.bytes.assign(b, b + n);
            }
            if (i == 1 && g_variant_is_of_type(arg, G_VARIANT_TYPE("a{sv}"))) {
                const char* type = nullptr;
                if (g_variant_lookup(arg, "type", "&s", &type)) c.type = type;
            }
            g_variant_unref(arg);
            ++i;
        }
        g_variant_iter_free(args);
        result.push_back(c);
    }
    g_variant_iter_free(it);
    g_variant_unref(r);
    return result;
}

// Uppercases the address and turns colons into underscores: "d4:ca:6e:00:12:34" on hci0 gives
// /org/bluez/hci0/dev_D4_CA_6E_00_12_34.
std::string FakeBluez::devicePath(const std::string& address, const std::string& adapter) {
    std::string d = address;
    for (auto& c : d) {
        if (c == ':') c = '_';
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return "/org/bluez/" + adapter + "/dev_" + d;
}
