/*
 * Runs a python dbusmock notification daemon as a child on the session bus and lets a test read
 * back and answer what it was asked to show. The constructor forks the daemon with its stderr
 * going to a log in a fresh temporary folder, then waits until the notification name has an owner.
 * shown() reads the mock's record of Notify calls, and click() makes the mock emit ActionInvoked.
 * m_pid at -1 means no daemon; stop(), the destructor and shown() all check it.
 */
#include "FakeNotifications.h"

#include <gio/gio.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

namespace {

const char* const kName = "org.freedesktop.Notifications";
const char* const kPath = "/org/freedesktop/Notifications";

// Asks the bus daemon whether the name is owned, with a 2-second timeout; a failed call leaves has
// FALSE, so a bus error reads as no owner instead of throwing.
bool hasOwner(GDBusConnection* bus) {
    GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", kName),
                                              G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    gboolean has = FALSE;
    if (r) {
        g_variant_get(r, "(b)", &has);
        g_variant_unref(r);
    }
    return has;
}

}  // namespace

FakeNotifications::FakeNotifications() {
    GError* error = nullptr;
    m_bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!m_bus) {
        std::string why = error ? error->message : "no session bus";
        g_clear_error(&error);
        throw std::runtime_error("the fake notification daemon needs a session bus: " + why);
    }
    // mkdtemp fills in the XXXXXX in place, so dir must be a writable array; the log path is built
    // from the filled-in name.
    char dir[] = "/tmp/fake-notify-XXXXXX";
    if (!mkdtemp(dir)) throw std::runtime_error("mkdtemp");
    m_log = std::string(dir) + "/daemon.log";
    const pid_t child = fork();
    if (child == 0) {
        // Child only: stdout is dropped and stderr goes to the log, which the parent puts into its
        // exception if the daemon never takes the name.
        freopen("/dev/null", "w", stdout);
        freopen(m_log.c_str(), "w", stderr);
        // Debian's python3 has dbusmock; another one on PATH may not.
        execl("/usr/bin/python3", "python3", "-m", "dbusmock", "--session", "-t", "notification_daemon",
              static_cast<char*>(nullptr));
        _exit(127);
    }
    m_pid = child;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Polls every 20 ms for up to 20 seconds, and gives up early once waitpid reaps the child,
    // since a daemon that has exited will never own the name.
    while (!hasOwner(m_bus)) {
        if (std::chrono::steady_clock::now() > end || waitpid(m_pid, nullptr, WNOHANG) == m_pid) {
            m_pid = -1;
            std::ifstream log(m_log);
            throw std::runtime_error("the fake notification daemon did not start: " +
                                     std::string(std::istreambuf_iterator<char>(log), {}));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

FakeNotifications::~FakeNotifications() {
    stop();
    if (m_bus) g_object_unref(m_bus);
}

void FakeNotifications::stop() {
    // The guard lets the destructor call stop again after an explicit stop.
    if (m_pid <= 0) return;
    kill(m_pid, SIGTERM);
    waitpid(m_pid, nullptr, 0);
    m_pid = -1;
    // Gone from the bus before the caller goes on.
    for (int i = 0; i < 250 && hasOwner(m_bus); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// Each recorded call is a timestamp plus its arguments boxed as variants, so each argument is
// unwrapped with g_variant_get_variant. Returns empty without a call when the daemon is stopped,
// and throws if the call fails.
std::vector<FakeNotifications::Shown> FakeNotifications::shown() {
    std::vector<Shown> result;
    if (m_pid <= 0) return result;
    GError* error = nullptr;
    GVariant* r = g_dbus_connection_call_sync(m_bus, kName, kPath, "org.freedesktop.DBus.Mock", "GetMethodCalls",
                                              g_variant_new("(s)", "Notify"), G_VARIANT_TYPE("(a(tav))"),
                                              G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (!r) {
        std::string why = error ? error->message : "";
        g_clear_error(&error);
        throw std::runtime_error("GetMethodCalls: " + why);
    }
    GVariant* calls = g_variant_get_child_value(r, 0);
    // The daemon numbers them from 1 in the order it took them.
    uint32_t id = 1;
    // i and id advance together, so the third recorded call gets id 3.
    for (gsize i = 0; i < g_variant_n_children(calls); ++i, ++id) {
        GVariant* call = g_variant_get_child_value(calls, i);
        GVariant* args = g_variant_get_child_value(call, 1);
        auto arg = [&](gsize n) {
            GVariant* boxed = g_variant_get_child_value(args, n);
            GVariant* value = g_variant_get_variant(boxed);
            g_variant_unref(boxed);
            return value;
        };
        Shown s;
        s.id = id;
        auto text = [&](gsize n) {
            GVariant* v = arg(n);
            std::string t = g_variant_get_string(v, nullptr);
            g_variant_unref(v);
            return t;
        };
        // Positions follow Notify's argument order: 0 application name, 3 summary, 4 body, 5 the
        // flat key/label actions array.
        s.appName = text(0);
        s.summary = text(3);
        s.body = text(4);
        GVariant* actions = arg(5);
        for (gsize a = 0; a < g_variant_n_children(actions); ++a) {
            GVariant* item = g_variant_get_child_value(actions, a);
            s.actions.push_back(g_variant_get_string(item, nullptr));
            g_variant_unref(item);
        }
        g_variant_unref(actions);
        result.push_back(s);
        g_variant_unref(args);
        g_variant_unref(call);
    }
    g_variant_unref(calls);
    g_variant_unref(r);
    return result;
}

// The av payload holds the id as a uint32 and the key as a string, matching the "us" signature
// passed to EmitSignal, so listeners see ActionInvoked(id, key). A null reply throws with the
// D-Bus error text.
void FakeNotifications::click(uint32_t id, const std::string& key) {
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE("av"));
    g_variant_builder_add(&args, "v", g_variant_new_uint32(id));
    g_variant_builder_add(&args, "v", g_variant_new_string(key.c_str()));
    GError* error = nullptr;
    GVariant* r = g_dbus_connection_call_sync(
        m_bus, kName, kPath, "org.freedesktop.DBus.Mock", "EmitSignal",
        g_variant_new("(sssav)", kName, "ActionInvoked", "us", &args), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
        &error);
    if (!r) {
        std::string why = error ? error->message : "";
        g_clear_error(&error);
        throw std::runtime_error("EmitSignal: " + why);
    }
    g_variant_unref(r);
}
