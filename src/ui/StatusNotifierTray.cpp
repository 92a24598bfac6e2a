/*
 * Exports the tray icon on the session bus as a StatusNotifierItem at kItemPath, with its menu as
 * a dbusmenu at kMenuPath. Every callback works on one State, passed as user data. The menu is the
 * wxMenu that PelagorTaskBarIcon::CreatePopupMenu builds, flattened depth-first into a list so
 * that dbusmenu id N is the Nth item. It is rebuilt whenever a host is about to show the root,
 * with the revision bumped and LayoutUpdated emitted. Calls are answered at once; clicks,
 * activations and popups run later on the window thread through CallAfter, guarded by the shared
 * Busy flags. The constructor registers both objects, takes the item's bus name and registers with
 * the watcher, recording any failure in why.
 */
#include "ui/StatusNotifierTray.h"

#include <gio/gio.h>
#include <unistd.h>

#include <wx/image.h>
#include <wx/menu.h>
#include <wx/mstream.h>
#include <wx/taskbar.h>

#include <memory>
#include <set>
#include <vector>

#include "core/Logger.h"
#include "engine/Pelagor.h"
#include "platform/BusDaemon.h"
#include "platform/GlibHandles.h"
#include "ui/EmbeddedImages.h"
#include "ui/PelagorTaskBarIcon.h"

namespace {

// The watcher's bus name, also used as its interface name in the registration call.
const char* const kWatcher = "org.kde.StatusNotifierWatcher";
const char* const kItemInterface = "org.kde.StatusNotifierItem";
const char* const kMenuInterface = "com.canonical.dbusmenu";
const char* const kItemPath = "/StatusNotifierItem";
// The item's Menu property returns this path, and LayoutUpdated is emitted from it.
const char* const kMenuPath = "/MenuBar";
// The tooltip the tray icon has had from the start.
const char* const kToolTip = "Pelagor";

// Both exported interfaces are looked up in this one node, and each gets its own vtable and object
// path.
const char* const kIntrospection =
    "<node>"
    "<interface name='org.kde.StatusNotifierItem'>"
    "<property name='Category' type='s' access='read'/>"
    "<property name='Id' type='s' access='read'/>"
    "<property name='Title' type='s' access='read'/>"
    "<property name='Status' type='s' access='read'/>"
    "<property name='WindowId' type='i' access='read'/>"
    "<property name='IconName' type='s' access='read'/>"
    "<property name='IconPixmap' type='a(iiay)' access='read'/>"
    "<property name='OverlayIconName' type='s' access='read'/>"
    "<property name='AttentionIconName' type='s' access='read'/>"
    "<property name='AttentionIconPixmap' type='a(iiay)' access='read'/>"
    "<property name='ToolTip' type='(sa(iiay)ss)' access='read'/>"
    "<property name='ItemIsMenu' type='b' access='read'/>"
    "<property name='Menu' type='o' access='read'/>"
    "<method name='ContextMenu'><arg name='x' type='i' direction='in'/><arg name='y' type='i' direction='in'/></method>"
    "<method name='Activate'><arg name='x' type='i' direction='in'/><arg name='y' type='i' direction='in'/></method>"
    "<method name='SecondaryActivate'><arg name='x' type='i' direction='in'/>"
    "<arg name='y' type='i' direction='in'/></method>"
    "<method name='Scroll'><arg name='delta' type='i' direction='in'/>"
    "<arg name='orientation' type='s' direction='in'/></method>"
    "<signal name='NewTitle'/><signal name='NewIcon'/><signal name='NewToolTip'/>"
    "<signal name='NewStatus'><arg name='status' type='s'/></signal>"
    "</interface>"
    "<interface name='com.canonical.dbusmenu'>"
    "<property name='Version' type='u' access='read'/>"
    "<property name='TextDirection' type='s' access='read'/>"
    "<property name='Status' type='s' access='read'/>"
    "<property name='IconThemePath' type='as' access='read'/>"
    "<method name='GetLayout'><arg type='i' name='parentId' direction='in'/>"
    "<arg type='i' name='recursionDepth' direction='in'/><arg type='as' name='propertyNames' direction='in'/>"
    "<arg type='u' name='revision' direction='out'/><arg type='(ia{sv}av)' name='layout' direction='out'/></method>"
    "<method name='GetGroupProperties'><arg type='ai' name='ids' direction='in'/>"
    "<arg type='as' name='propertyNames' direction='in'/>"
    "<arg type='a(ia{sv})' name='properties' direction='out'/></method>"
    "<method name='GetProperty'><arg type='i' name='id' direction='in'/><arg type='s' name='name' direction='in'/>"
    "<arg type='v' name='value' direction='out'/></method>"
    "<method name='Event'><arg type='i' name='id' direction='in'/><arg type='s' name='eventId' direction='in'/>"
    "<arg type='v' name='data' direction='in'/><arg type='u' name='timestamp' direction='in'/></method>"
    "<method name='EventGroup'><arg type='a(isvu)' name='events' direction='in'/>"
    "<arg type='ai' name='idErrors' direction='out'/></method>"
    "<method name='AboutToShow'><arg type='i' name='id' direction='in'/>"
    "<arg type='b' name='needUpdate' direction='out'/></method>"
    "<method name='AboutToShowGroup'><arg type='ai' name='ids' direction='in'/>"
    "<arg type='ai' name='updatesNeeded' direction='out'/><arg type='ai' name='idErrors' direction='out'/></method>"
    "<signal name='ItemsPropertiesUpdated'><arg type='a(ia{sv})' name='updatedProps'/>"
    "<arg type='a(ias)' name='removedProps'/></signal>"
    "<signal name='LayoutUpdated'><arg type='u' name='revision'/><arg type='i' name='parent'/></signal>"
    "<signal name='ItemActivationRequested'><arg type='i' name='id'/><arg type='u' name='timestamp'/></signal>"
    "</interface>"
    "</node>";

// More property names than dbusmenu defines: no host asks for that many.
const gsize kMaxPropertyNames = 64;
// The error every refuse() answer carries when a call names more than the limits allow.
const char* const kLimitsExceeded = "org.freedesktop.DBus.Error.LimitsExceeded";

// The tray image in the sizes hosts draw, as ARGB32 in network byte order.
GVariant* iconPixmaps() {
    // The image comes from the PNG compiled into the program.
    wxMemoryInputStream stream(icon_systrail_png, icon_systrail_png_size);
    wxImage image(stream, wxBITMAP_TYPE_PNG);
    GVariantBuilder all;
    g_variant_builder_init(&all, G_VARIANT_TYPE("a(iiay)"));
    // Each size is scaled from the one source image: 16 gives 16*16*4 = 1024 bytes, 48 gives 9216.
    for (int size : {16, 22, 24, 32, 48}) {
        wxImage scaled = image.Scale(size, size, wxIMAGE_QUALITY_HIGH);
        std::vector<unsigned char> argb;
        argb.reserve(size_t(size) * size * 4);
        // Row by row, left to right, each pixel's bytes are pushed in the order alpha, red, green,
        // blue.
        for (int y = 0; y < size; ++y)
            for (int x = 0; x < size; ++x) {
                // An image without an alpha channel is written fully opaque.
                argb.push_back(scaled.HasAlpha() ? scaled.GetAlpha(x, y) : 255);
                argb.push_back(scaled.GetRed(x, y));
                argb.push_back(scaled.GetGreen(x, y));
                argb.push_back(scaled.GetBlue(x, y));
            }
        // The fixed array copies the bytes, so argb may go out of scope at the end of the
        // iteration.
        GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
        // The tuple is width, height, then the pixel bytes.
        g_variant_builder_add(&all, "(ii@ay)", size, size, bytes);
    }
    return g_variant_builder_end(&all);
}

}  // namespace

// Everything both bus objects need; its address is the user data of every callback.
struct StatusNotifierTray::State {
    // The icon whose CreatePopupMenu builds the menu and whose event handlers run the entries.
    PelagorTaskBarIcon* icon = nullptr;
    GObjectPtr<GDBusConnection> bus;
    glib::Owned<GDBusNodeInfo, g_dbus_node_info_unref> node;
    // Registration ids of the two objects; 0 means that registration did not happen.
    guint itemRegistration = 0;
    guint menuRegistration = 0;
    // Non-zero only when the watcher accepted the item.
    guint watch = 0;
    std::string busName;
    // Set only by a successful RegisterStatusNotifierItem call; onWatcherAppeared re-registers
    // only when it is true.
    bool registered = false;
    // The reason the tray is not working, as registered() being false is explained to the caller.
    std::string why;
    // The menu the host shows: the icon's own, owned here from one build to the next.
    std::unique_ptr<wxMenu> menu;
    // dbusmenu id N is items[N - 1]; 0 is the root.
    std::vector<wxMenuItem*> items;
    // Bumped by each rebuild and sent with GetLayout replies and LayoutUpdated.
    guint32 revision = 1;
    // What the item's tooltip says now.
    std::string toolTip = kToolTip;

    // Anyone on the session bus may call, as often as they like. An entry whose handler is queued
    // or still running (a modal box, a nested loop) is not started again, and one popup menu at a
    // time: shared with the queued calls, which may run after the tray is gone.
    struct Busy {
        // wx ids of entries whose handler is queued or running.
        std::set<int> entries;  // wx ids
        // A ContextMenu popup is queued or open.
        bool popup = false;
        // An Activate is queued and not yet processed.
        bool activate = false;
    };
    // Held through a shared_ptr so that lambdas queued with CallAfter keep it alive after State is
    // gone.
    std::shared_ptr<Busy> busy = std::make_shared<Busy>();

    // Ids a call may name: every entry and the root, once each.
    gsize idLimit() const { return items.size() + 1; }

    // The old menu is freed before items is refilled, so the numbering always matches the current
    // menu.
    void rebuild() {
        menu.reset(icon->CreatePopupMenu());
        items.clear();
        number(menu.get());
        ++revision;
    }
    // Depth-first: an entry is numbered before its submenu's entries. For a menu [A, B{B1, B2},
    // C], the ids are A=1, B=2, B1=3, B2=4, C=5.
    void number(wxMenu* m) {
        for (wxMenuItem* item : m->GetMenuItems()) {
            items.push_back(item);
            if (item->GetSubMenu()) number(item->GetSubMenu());
        }
    }
    // Linear search over the numbered list; -1 for an item not in it.
    int idOf(wxMenuItem* item) const {
        for (size_t i = 0; i < items.size(); ++i)
            if (items[i] == item) return int(i) + 1;
        return -1;
    }
    // Ids outside 1..items.size(), including 0 and negative ones, give null.
    wxMenuItem* itemOf(int id) const { return id >= 1 && size_t(id) <= items.size() ? items[id - 1] : nullptr; }

    // The root carries only children-display. An unknown id gets an empty dictionary.
    GVariant* properties(int id) const {
        GVariantBuilder props;
        g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
        if (id == 0) {
            g_variant_builder_add(&props, "{sv}", "children-display", g_variant_new_string("submenu"));
            return g_variant_builder_end(&props);
        }
        wxMenuItem* item = itemOf(id);
        if (item && item->IsSeparator()) {
            g_variant_builder_add(&props, "{sv}", "type", g_variant_new_string("separator"));
        } else if (item) {
            // An underscore marks the access key in dbusmenu labels; a plain one is doubled.
            wxString label = item->GetItemLabelText();
            // For example, "log_file" becomes "log__file".
            label.Replace("_", "__");
            g_variant_builder_add(&props, "{sv}", "label", g_variant_new_string(label.utf8_str()));
            g_variant_builder_add(&props, "{sv}", "enabled", g_variant_new_boolean(item->IsEnabled()));
            g_variant_builder_add(&props, "{sv}", "visible", g_variant_new_boolean(TRUE));
            if (item->GetSubMenu())
                g_variant_builder_add(&props, "{sv}", "children-display", g_variant_new_string("submenu"));
            // PelagorTaskBarIcon's handlers flip their check state themselves; here only the
            // current state is shown.
            if (item->IsCheckable()) {
                g_variant_builder_add(&props, "{sv}", "toggle-type", g_variant_new_string("checkmark"));
                g_variant_builder_add(&props, "{sv}", "toggle-state", g_variant_new_int32(item->IsChecked() ? 1 : 0));
            }
        }
        return g_variant_builder_end(&props);
    }

    // A negative depth means unlimited; otherwise each level lowers it by one. layout(0, 1) lists
    // the top entries, each with an empty children array.
    GVariant* layout(int id, int depth) const {
        GVariantBuilder children;
        g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
        // A non-menu entry or an unknown id has no submenu and is sent without children.
        wxMenu* sub = id == 0 ? menu.get() : (itemOf(id) ? itemOf(id)->GetSubMenu() : nullptr);
        if (sub && depth != 0)
            for (wxMenuItem* child : sub->GetMenuItems())
                g_variant_builder_add(&children, "v", layout(idOf(child), depth < 0 ? depth : depth - 1));
        return g_variant_new("(i@a{sv}av)", id, properties(id), &children);
    }

    // The entry's own handler, once this call has returned to the host. Chosen again before that
    // handler is done, the window it has open comes forward instead.
    void choose(int id) {
        // Separators, submenu parents, disabled entries and unknown ids do nothing.
        wxMenuItem* item = itemOf(id);
        if (!item || item->IsSeparator() || item->GetSubMenu() || !item->IsEnabled()) return;
        PelagorTaskBarIcon* target = icon;
        int wxId = item->GetId();
        // The wx id is already busy, so the entry's earlier run still holds a box: that box is
        // brought forward.
        if (!busy->entries.insert(wxId).second) {
            target->bringForward();
            return;
        }
        // The copy keeps Busy alive inside the lambda even if State is destroyed before it runs.
        std::shared_ptr<Busy> state = busy;
        target->CallAfter([target, wxId, state] {
            // Free again however the handler ends.
            struct Done {
                Busy& busy;
                int id;
                // The id is freed when the lambda ends, whether the handler returns normally or
                // throws.
                ~Done() { busy.entries.erase(id); }
            } done{*state, wxId};
            // A plain menu event with the entry's wx id, handled by the icon's event table like a
            // choice in its own popup.
            wxCommandEvent event(wxEVT_MENU, wxId);
            target->ProcessEvent(event);
        });
    }

    // --- com.canonical.dbusmenu's methods; a call naming more than the menu has is refused ---

    void refuse(GDBusMethodInvocation* invocation, const char* why) const {
        // Every refusal here uses the same LimitsExceeded error, with only the message differing.
        g_dbus_method_invocation_return_dbus_error(invocation, kLimitsExceeded, why);
    }

    void getLayout(GVariant* parameters, GDBusMethodInvocation* invocation) {
        // Defaults of root and unlimited depth, in case the arguments cannot be read.
        gint32 parent = 0, depth = -1;
        GVariantPtr names;
        g_variant_get(parameters, "(ii@as)", &parent, &depth, glib::out(names).ptr());
        // More than kMaxPropertyNames names is refused before any work is done.
        if (g_variant_n_children(names.get()) > kMaxPropertyNames) return refuse(invocation, "Too many property names");
        // Parent 0 is always valid; any other parent must be a numbered entry.
        if (parent != 0 && !itemOf(parent)) {
            g_dbus_method_invocation_return_dbus_error(invocation, "com.canonical.dbusmenu.Error.UnknownId",
                                                       "No such menu entry");
            return;
        }
        g_dbus_method_invocation_return_value(invocation,
                                              g_variant_new("(u@(ia{sv}av))", revision, layout(parent, depth)));
    }

    // propertyNames is only checked against the limit; every reply carries all of an entry's
    // properties.
    void getGroupProperties(GVariant* parameters, GDBusMethodInvocation* invocation) {
        GVariantPtr ids;
        GVariantPtr names;
        g_variant_get(parameters, "(@ai@as)", glib::out(ids).ptr(), glib::out(names).ptr());
        gsize count = g_variant_n_children(ids.get());
        // At most idLimit() ids may be named: with 7 entries, ids 0 to 7 give a limit of 8.
        if (count > idLimit()) return refuse(invocation, "More ids than the menu has entries");
        if (g_variant_n_children(names.get()) > kMaxPropertyNames) return refuse(invocation, "Too many property names");
        GVariantBuilder out;
        g_variant_builder_init(&out, G_VARIANT_TYPE("a(ia{sv})"));
        // Each entry is answered once, however often it is named.
        std::vector<bool> answered(idLimit(), false);
        gsize n = 0;
        // Sized to idLimit(), so answered can be indexed by any id that passes the check below.
        const gint32* list = static_cast<const gint32*>(g_variant_get_fixed_array(ids.get(), &n, sizeof(gint32)));
        for (gsize i = 0; i < n; ++i) {
            gint32 id = list[i];
            // itemOf rejects negative ids, so only ids from 0 to items.size() reach answered.
            // Unknown ids are skipped without an error.
            if ((id == 0 || itemOf(id)) && !answered[id]) {
                answered[id] = true;
                g_variant_builder_add(&out, "(i@a{sv})", id, properties(id));
            }
        }
        // No ids asks for every entry.
        if (count == 0)
            for (size_t i = 0; i <= items.size(); ++i)
                g_variant_builder_add(&out, "(i@a{sv})", int(i), properties(int(i)));
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(a(ia{sv}))", &out));
    }

    // An unknown id gives an empty dictionary, so any name on it is answered as an unknown
    // property.
    void getProperty(GVariant* parameters, GDBusMethodInvocation* invocation) {
        gint32 id = 0;
        const gchar* name = nullptr;
        g_variant_get(parameters, "(i&s)", &id, &name);
        // Sunk so that GVariantPtr owns the floating dictionary and frees it.
        GVariantPtr props(g_variant_ref_sink(properties(id)));
        GVariantPtr value(g_variant_lookup_value(props.get(), name, nullptr));
        if (!value) {
            g_dbus_method_invocation_return_dbus_error(invocation, "com.canonical.dbusmenu.Error.UnknownProperty",
                                                       "No such property");
            return;
        }
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value.get()));
    }

    void event(GVariant* parameters, GDBusMethodInvocation* invocation) {
        gint32 id = 0;
        const gchar* kind = nullptr;
        // The data and timestamp are skipped; only the id and the event kind matter.
        g_variant_get(parameters, "(i&svu)", &id, &kind, nullptr, nullptr);
        const bool clicked = g_strcmp0(kind, "clicked") == 0;
        // The reply goes first. choose only queues the handler, so the host is never kept waiting
        // on a handler.
        g_dbus_method_invocation_return_value(invocation, nullptr);
        if (clicked) choose(id);
    }

    void eventGroup(GVariant* parameters, GDBusMethodInvocation* invocation) {
        GVariantPtr events(g_variant_get_child_value(parameters, 0));
        // More events than ids exist is refused before any of them is read.
        if (g_variant_n_children(events.get()) > idLimit())
            return refuse(invocation, "More events than the menu has entries");
        GVariantIter iter;
        g_variant_iter_init(&iter, events.get());
        GVariantBuilder errors;
        g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
        gint32 id = 0;
        const gchar* kind = nullptr;
        std::vector<int> clicked;
        while (g_variant_iter_next(&iter, "(i&svu)", &id, &kind, nullptr, nullptr)) {
            // Unknown ids are reported back in the reply; events on known ids other than clicks
            // are ignored.
            if (id != 0 && !itemOf(id))
                g_variant_builder_add(&errors, "i", id);
            else if (g_strcmp0(kind, "clicked") == 0)
                clicked.push_back(id);
        }
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(ai)", &errors));
        // Clicks run in the order they were sent, after the reply.
        for (int c : clicked) choose(c);
    }

    void aboutToShow(GVariant* parameters, GDBusMethodInvocation* invocation) {
        gint32 id = 0;
        g_variant_get(parameters, "(i)", &id);
        const bool root = id == 0;
        // Only the root triggers a rebuild; a submenu opens with the entries numbered at the last
        // rebuild.
        if (root) rebuild();
        // needUpdate is true exactly when the menu was rebuilt.
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", root));
        // Sent after the reply, with the revision this rebuild set.
        if (root) layoutUpdated();
    }

    void aboutToShowGroup(GVariant* parameters, GDBusMethodInvocation* invocation) {
        GVariantPtr ids(g_variant_get_child_value(parameters, 0));
        gsize n = 0;
        const gint32* list = static_cast<const gint32*>(g_variant_get_fixed_array(ids.get(), &n, sizeof(gint32)));
        // The count is checked after the array has been read, and before anything is rebuilt.
        if (n > idLimit()) return refuse(invocation, "More ids than the menu has entries");
        bool root = false;
        // Any 0 among the ids counts as the root.
        for (gsize i = 0; i < n; ++i) root = root || list[i] == 0;
        if (root) rebuild();
        GVariantBuilder updates;
        g_variant_builder_init(&updates, G_VARIANT_TYPE("ai"));
        if (root) g_variant_builder_add(&updates, "i", 0);
        g_dbus_method_invocation_return_value(invocation,
                                              g_variant_new("(@aiai)", g_variant_builder_end(&updates), nullptr));
        if (root) layoutUpdated();
    }

    // The menu is read afresh from the profile and the session every time it opens; hosts are told.
    void layoutUpdated() {
        // Parent 0 tells hosts that the whole menu changed.
        g_dbus_connection_emit_signal(bus.get(), nullptr, kMenuPath, kMenuInterface, "LayoutUpdated",
                                      g_variant_new("(ui)", revision, 0), nullptr);
    }

    void registerWithWatcher() {
        GErrorPtr error;
        // NO_AUTO_START: the call fails if no watcher is running, instead of starting one. The
        // timeout is 3000 ms.
        GVariantPtr reply(g_dbus_connection_call_sync(bus.get(), kWatcher, "/StatusNotifierWatcher", kWatcher,
                                                      "RegisterStatusNotifierItem",
                                                      g_variant_new("(s)", busName.c_str()), nullptr,
                                                      G_DBUS_CALL_FLAGS_NO_AUTO_START, 3000, nullptr,
                                                      glib::out(error)));
        // registered stays false, so the constructor arms no watch.
        if (!reply) {
            why = "the StatusNotifierWatcher refused the item: " + glib::message(error.get());
            return;
        }
        registered = true;
    }
};

namespace {

using State = StatusNotifierTray::State;

void onItemCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
                GDBusMethodInvocation* invocation, gpointer data) {
    // The reply is sent before anything is acted on, so the caller never waits on the window
    // thread.
    auto* s = static_cast<State*>(data);
    PelagorTaskBarIcon* icon = s->icon;
    g_dbus_method_invocation_return_value(invocation, nullptr);
    std::shared_ptr<State::Busy> busy = s->busy;
    if (g_strcmp0(method, "Activate") == 0 || g_strcmp0(method, "SecondaryActivate") == 0) {
        // What a click on the XEmbed icon does: the current window comes forward.
        if (busy->activate) return;
        busy->activate = true;
        icon->CallAfter([icon, busy] {
            // Cleared before the event is processed, so a later Activate can be queued while its
            // handler still runs.
            busy->activate = false;
            // Turned into the same left-down event the icon's own click would produce.
            wxTaskBarIconEvent click(wxEVT_TASKBAR_LEFT_DOWN, icon);
            icon->ProcessEvent(click);
        });
    } else if (g_strcmp0(method, "ContextMenu") == 0) {
        // A host that draws no menu of its own asks the item to show one. The popup runs a loop of
        // its own until it closes; a call meanwhile must not open a second one inside it.
        if (busy->popup) return;
        busy->popup = true;
        icon->CallAfter([icon, busy] {
            struct Done {
                State::Busy& busy;
                ~Done() { busy.popup = false; }
            } done{*busy};
            // A fresh menu for each popup, owned by this lambda and freed once PopupMenu returns.
            std::unique_ptr<wxMenu> menu(icon->CreatePopupMenu());
            icon->PopupMenu(menu.get());
        });
    }
}

// Each property is built fresh on every read, so the tooltip and the app name are always current.
GVariant* onItemProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                         gpointer data) {
    auto* s = static_cast<State*>(data);
    std::string app = Pelagor::AppName();
    if (g_strcmp0(name, "Category") == 0) return g_variant_new_string("ApplicationStatus");
    if (g_strcmp0(name, "Id") == 0 || g_strcmp0(name, "Title") == 0) return g_variant_new_string(app.c_str());
    if (g_strcmp0(name, "Status") == 0) return g_variant_new_string("Active");
    if (g_strcmp0(name, "WindowId") == 0) return g_variant_new_int32(0);
    if (g_strcmp0(name, "IconPixmap") == 0) return iconPixmaps();
    // An empty pixmap list, since the item never asks for attention.
    if (g_strcmp0(name, "AttentionIconPixmap") == 0) return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0);
    // The tuple is icon name, icon pixmaps, title and text; only the title is filled, from
    // toolTip.
    if (g_strcmp0(name, "ToolTip") == 0)
        return g_variant_new("(s@a(iiay)ss)", "", g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0),
                             s->toolTip.c_str(), "");
    // FALSE lets hosts treat a primary click as Activate and read the menu from the Menu property.
    if (g_strcmp0(name, "ItemIsMenu") == 0) return g_variant_new_boolean(FALSE);
    if (g_strcmp0(name, "Menu") == 0) return g_variant_new_object_path(kMenuPath);
    // IconName, OverlayIconName, AttentionIconName: the pixmaps are the icon.
    return g_variant_new_string("");
}

// The menu's methods, by name.
using MenuMethod = void (State::*)(GVariant* parameters, GDBusMethodInvocation* invocation);
// Searched by name in onMenuCall; a name missing here gets UnknownMethod.
const std::pair<const char*, MenuMethod> kMenuMethods[] = {
    {"GetLayout", &State::getLayout},
    {"GetGroupProperties", &State::getGroupProperties},
    {"GetProperty", &State::getProperty},
    {"Event", &State::event},
    {"EventGroup", &State::eventGroup},
    {"AboutToShow", &State::aboutToShow},
    {"AboutToShowGroup", &State::aboutToShowGroup},
};

void onMenuCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* s = static_cast<State*>(data);
    // Built on the first call of any method, so that ids, layouts and properties always have a
    // menu to refer to.
    if (!s->menu) s->rebuild();
    for (const auto& [name, handler] : kMenuMethods) {
        if (g_strcmp0(method, name) == 0) {
            (s->*handler)(parameters, invocation);
            return;
        }
    }
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod",
                                               "Unknown method");
}

GVariant* onMenuProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                         gpointer) {
    // The dbusmenu protocol version this object serves.
    if (g_strcmp0(name, "Version") == 0) return g_variant_new_uint32(3);
    if (g_strcmp0(name, "TextDirection") == 0) return g_variant_new_string("ltr");
    if (g_strcmp0(name, "Status") == 0) return g_variant_new_string("normal");
    // The only remaining property is IconThemePath, answered with an empty list.
    return g_variant_new_strv(nullptr, 0);
}

// No set_property handler: both interfaces only have read-only properties.
const GDBusInterfaceVTable kItemVTable = {onItemCall, onItemProperty, nullptr, {nullptr}};
const GDBusInterfaceVTable kMenuVTable = {onMenuCall, onMenuProperty, nullptr, {nullptr}};

// A watcher that comes back (the desktop's shell restarted) must learn of the item again.
void onWatcherAppeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
    auto* s = static_cast<State*>(data);
    // Only an item that was once accepted registers again.
    if (s->registered) s->registerWithWatcher();
}

}  // namespace

StatusNotifierTray::StatusNotifierTray(PelagorTaskBarIcon* icon) : m_state(new State) {
    State& s = *m_state;
    s.icon = icon;
    GErrorPtr error;
    // Without a session bus, nothing is registered and why says so.
    s.bus.reset(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, glib::out(error)));
    if (!s.bus) {
        s.why = "no session bus: " + glib::message(error.get());
        return;
    }
    // Both interfaces are looked up from this node, which State keeps for the lifetime of the
    // registrations.
    s.node.reset(g_dbus_node_info_new_for_xml(kIntrospection, nullptr));
    s.itemRegistration = g_dbus_connection_register_object(
        s.bus.get(), kItemPath, g_dbus_node_info_lookup_interface(s.node.get(), kItemInterface), &kItemVTable, &s,
        nullptr, glib::out(error));
    // The menu is registered only if the item was; a failure of either is reported together below.
    if (s.itemRegistration)
        s.menuRegistration = g_dbus_connection_register_object(
            s.bus.get(), kMenuPath, g_dbus_node_info_lookup_interface(s.node.get(), kMenuInterface), &kMenuVTable,
            &s, nullptr, glib::out(error));
    if (!s.itemRegistration || !s.menuRegistration) {
        s.why = "cannot export the tray item: " + glib::message(error.get());
        return;
    }
    // The name the protocol asks items to take: the process id and the item's number.
    s.busName = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-1";
    // Whoever else holds the name, the watcher is told of ours; only a failed call stops here.
    std::string why;
    // The 3000 ms timeout bounds the call; only an error in why stops the setup.
    BusDaemon::requestName(s.bus.get(), s.busName, 3000, why);
    if (!why.empty()) {
        s.why = "cannot take the name " + s.busName + ": " + why;
        return;
    }
    s.registerWithWatcher();
    // The watch is armed only after a successful registration, and calls onWatcherAppeared
    // whenever the watcher's name gets an owner.
    if (s.registered)
        s.watch = g_bus_watch_name_on_connection(s.bus.get(), kWatcher, G_BUS_NAME_WATCHER_FLAGS_NONE, onWatcherAppeared,
                                                 nullptr, &s, nullptr);
}

StatusNotifierTray::~StatusNotifierTray() {
    State& s = *m_state;
    // The watch goes first, since its callback is given the State being torn down.
    if (s.watch) g_bus_unwatch_name(s.watch);
    // Without a bus nothing else was set up.
    if (!s.bus) return;
    if (s.menuRegistration) g_dbus_connection_unregister_object(s.bus.get(), s.menuRegistration);
    if (s.itemRegistration) g_dbus_connection_unregister_object(s.bus.get(), s.itemRegistration);
    // An empty busName means the constructor stopped before choosing a name.
    if (!s.busName.empty()) BusDaemon::releaseName(s.bus.get(), s.busName);
}

bool StatusNotifierTray::registered() const { return m_state->registered; }
std::string StatusNotifierTray::why() const { return m_state->why; }

void StatusNotifierTray::setToolTip(const std::string& text) {
    // An unchanged text sends no signal.
    if (m_state->toolTip == text) return;
    m_state->toolTip = text;
    // NewToolTip carries no text; hosts read the ToolTip property again, which returns toolTip.
    if (m_state->bus && m_state->registered)
        g_dbus_connection_emit_signal(m_state->bus.get(), nullptr, kItemPath, kItemInterface, "NewToolTip", nullptr, nullptr);
}

std::string StatusNotifierTray::toolTip() const { return m_state->toolTip; }
