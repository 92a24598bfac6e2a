/*
 * Implements the deleters behind the GLib owning pointers. Each skips a null handle except Free,
 * which passes it to g_free, and ObjectListFree, which drops one reference per element before
 * freeing the list.
 */
#include "platform/GlibHandles.h"

#include <glib-object.h>

namespace glib {

void VariantUnref::operator()(GVariant* v) const {
    if (v) g_variant_unref(v);
}

void ObjectUnref::operator()(void* object) const {
    if (object) g_object_unref(object);
}

void ErrorFree::operator()(GError* error) const {
    if (error) g_error_free(error);
}

void VariantIterFree::operator()(GVariantIter* iter) const {
    if (iter) g_variant_iter_free(iter);
}

void Free::operator()(void* memory) const { g_free(memory); }

void ObjectListFree::operator()(GList* list) const { g_list_free_full(list, g_object_unref); }

std::string message(const GError* error) { return error && error->message ? error->message : "unknown error"; }

}  // namespace glib
