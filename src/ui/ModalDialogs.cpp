/*
 * Keeps the open modal dialogs, in opening order, through the wxWidgets modal hook, and ends the
 * innermost one on request: a wx dialog through EndModal, a native GTK dialog by sending it a
 * Cancel response.
 */
#include "ui/ModalDialogs.h"

#include <dlfcn.h>
#include <glib-object.h>

#include <algorithm>

#include <wx/dialog.h>

// Built and registered on the first call only.
ModalDialogs& ModalDialogs::instance() {
    static ModalDialogs* dialogs = [] {
        auto* d = new ModalDialogs();
        d->Register();
        return d;
    }();
    return *dialogs;
}

// Any value other than wxID_NONE ends the dialog at once, without showing it.
int ModalDialogs::Enter(wxDialog* dialog) {
    if (m_refusing) return wxID_CANCEL;
    m_open.push_back(dialog);
    return wxID_NONE;
}

void ModalDialogs::Exit(wxDialog* dialog) {
    // Searched from the back so the innermost entry of that dialog is removed;
    // std::next(it).base() is its forward position.
    auto it = std::find(m_open.rbegin(), m_open.rend(), dialog);
    if (it != m_open.rend()) m_open.erase(std::next(it).base());
}

bool ModalDialogs::endInnermost() {
    if (m_open.empty()) return false;
    wxDialog* dialog = m_open.back();
    if (dialog->IsModal()) {
        dialog->EndModal(wxID_CANCEL);
        return true;
    }
    // The toolkit's own message boxes run a loop of their own (gtk_dialog_run): a response ends it.
    typedef GType (*DialogType)();
    typedef void (*Respond)(void*, int);
    // Looked up once at run time; when GTK is absent, no response is sent but true is still
    // returned.
    static auto dialogType = reinterpret_cast<DialogType>(dlsym(RTLD_DEFAULT, "gtk_dialog_get_type"));
    static auto respond = reinterpret_cast<Respond>(dlsym(RTLD_DEFAULT, "gtk_dialog_response"));
    auto* widget = reinterpret_cast<GTypeInstance*>(dialog->GetHandle());
    const int kResponseCancel = -6;  // GTK_RESPONSE_CANCEL
    if (widget && dialogType && respond && G_TYPE_CHECK_INSTANCE_TYPE(widget, dialogType()))
        respond(widget, kResponseCancel);
    return true;
}
