#include "ui/AgentLook.h"

#include <dlfcn.h>
#include <glib-object.h>

#include <wx/checkbox.h>
#include <wx/hyperlink.h>
#include <wx/iconbndl.h>
#include <wx/image.h>
#include <wx/radiobut.h>
#include <wx/stattext.h>
#include <wx/toplevel.h>

#include <string>

#include "engine/Pelagor.h"
#include "platform/GlibHandles.h"
#include "ui/EmbeddedImages.h"

namespace AgentLook {

const wxColour kText(33, 33, 33);
const wxColour kLink(0, 72, 145);

const wxIconBundle& icons() {
    static const wxIconBundle bundle = [] {
        wxIconBundle b;
        wxImage image = icon_about_png_to_wx_bitmap().ConvertToImage();
        for (int size : {16, 24, 32, 48, 64, 128}) {
            wxIcon icon;
            icon.CopyFromBitmap(wxBitmap(image.Scale(size, size, wxIMAGE_QUALITY_HIGH)));
            b.AddIcon(icon);
        }
        return b;
    }();
    return bundle;
}

namespace {

// Whether the window itself or a parent below the top-level window has a background colour set.
bool onSetBackground(wxWindow* window) {
    for (wxWindow* w = window; w; w = w->GetParent()) {
        if (w->UseBgCol()) return true;
        if (w->IsTopLevel()) break;
    }
    return false;
}

// GTK 3 draws a native link in the theme's link colour whatever the toolkit was told: a style
// rule of our own, on the link and on its label, outranks the theme's. GTK's calls are looked up
// at run time: its headers are not needed for these few.
void colourLink(wxWindow* link) {
    typedef void* (*NewProvider)();
    typedef int (*LoadData)(void*, const char*, long, void**);
    typedef void* (*GetContext)(void*);
    typedef void (*AddProvider)(void*, void*, unsigned);
    typedef void* (*GetChild)(void*);
    auto newProvider = reinterpret_cast<NewProvider>(dlsym(RTLD_DEFAULT, "gtk_css_provider_new"));
    auto load = reinterpret_cast<LoadData>(dlsym(RTLD_DEFAULT, "gtk_css_provider_load_from_data"));
    auto context = reinterpret_cast<GetContext>(dlsym(RTLD_DEFAULT, "gtk_widget_get_style_context"));
    auto add = reinterpret_cast<AddProvider>(dlsym(RTLD_DEFAULT, "gtk_style_context_add_provider"));
    auto child = reinterpret_cast<GetChild>(dlsym(RTLD_DEFAULT, "gtk_bin_get_child"));
    void* widget = link->GetHandle();
    if (!newProvider || !load || !context || !add || !child || !widget) return;
    GObjectPtr<void> provider(newProvider());
    std::string css = "* { color: " + std::string(kLink.GetAsString(wxC2S_HTML_SYNTAX).utf8_str()) + "; }";
    if (load(provider.get(), css.c_str(), -1, nullptr)) {
        // Above GTK_STYLE_PROVIDER_PRIORITY_APPLICATION (600), where the toolkit puts its own.
        const unsigned priority = 650;
        add(context(widget), provider.get(), priority);
        if (void* label = child(widget)) add(context(label), provider.get(), priority);
    }
}

void colourText(wxWindow* window) {
    for (wxWindow* child : window->GetChildren()) {
        if (child->IsTopLevel()) continue;
        if (auto* link = dynamic_cast<wxHyperlinkCtrl*>(child)) {
            if (onSetBackground(link)) {
                link->SetNormalColour(kLink);
                link->SetVisitedColour(kLink);
                link->SetHoverColour(kLink);
                colourLink(link);
            }
        } else if (dynamic_cast<wxStaticText*>(child) || dynamic_cast<wxCheckBox*>(child) ||
                   dynamic_cast<wxRadioButton*>(child)) {
            // The theme's own text colour is meant for the theme's background, not for ours.
            if (onSetBackground(child)) child->SetForegroundColour(kText);
        }
        colourText(child);
    }
}

}  // namespace

void dress(wxTopLevelWindow* window) {
    if (window->GetTitle().empty()) window->SetTitle(wxString::FromUTF8(Pelagor::AppName()));
    window->SetIcons(icons());
    colourText(window);
}

void setDefaultIcon() {
    // GTK's own call, looked up at run time: its headers are not needed for this one call.
    typedef void (*SetDefaultIconList)(GList*);
    auto set = reinterpret_cast<SetDefaultIconList>(dlsym(RTLD_DEFAULT, "gtk_window_set_default_icon_list"));
    if (!set) return;
    // The list borrows the bundle's images.
    glib::Owned<GList, g_list_free> list;
    const wxIconBundle& bundle = icons();
    for (size_t i = 0; i < bundle.GetIconCount(); ++i)
        list.reset(g_list_append(list.release(), bundle.GetIconByIndex(i).GetPixbuf()));
    set(list.get());
}

void keepAbove(wxTopLevelWindow* window, wxTopLevelWindow* owner) {
    typedef void (*SetTransientFor)(void*, void*);
    auto set = reinterpret_cast<SetTransientFor>(dlsym(RTLD_DEFAULT, "gtk_window_set_transient_for"));
    if (!set || !window->GetHandle() || window == owner) return;
    set(window->GetHandle(), owner ? owner->GetHandle() : nullptr);
}

}  // namespace AgentLook
