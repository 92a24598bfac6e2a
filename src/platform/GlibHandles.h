#pragma once
#include <memory>
#include <string>

// Owners for the GLib handles the platform code holds, so that every release happens in a
// deleter: a handle is owned from the call that returns it, whatever happens next.

typedef struct _GVariant GVariant;
typedef struct _GVariantIter GVariantIter;
typedef struct _GError GError;
typedef struct _GList GList;

namespace glib {

struct VariantUnref {
    void operator()(GVariant* v) const;
};
struct ObjectUnref {
    void operator()(void* object) const;
};
struct ErrorFree {
    void operator()(GError* error) const;
};
struct VariantIterFree {
    void operator()(GVariantIter* iter) const;
};
struct Free {
    void operator()(void* memory) const;
};
// A list that holds a reference on each of its objects.
struct ObjectListFree {
    void operator()(GList* list) const;
};

// Any other C handle, with the function that releases it: Releaser<GHashTable, g_hash_table_unref>.
template <typename T, auto Release>
struct Releaser {
    void operator()(T* handle) const {
        if (handle) Release(handle);
    }
};
template <typename T, auto Release>
using Owned = std::unique_ptr<T, Releaser<T, Release>>;

// Fills an owner through a C out-parameter: call(..., out(error)). The owner takes the handle
// at the end of the full expression. Through a varargs list (g_variant_get and its kin) pass
// out(owner).ptr(): nothing converts an argument there.
template <typename Owner>
class OutParam {
public:
    explicit OutParam(Owner& owner) : m_owner(owner) {}
    ~OutParam() { m_owner.reset(m_raw); }
    OutParam(const OutParam&) = delete;
    OutParam& operator=(const OutParam&) = delete;
    operator typename Owner::pointer*() { return &m_raw; }
    typename Owner::pointer* ptr() { return &m_raw; }

private:
    Owner& m_owner;
    typename Owner::pointer m_raw = nullptr;
};
template <typename Owner>
OutParam<Owner> out(Owner& owner) {
    return OutParam<Owner>(owner);
}

// The error's text, "unknown error" without one.
std::string message(const GError* error);

}  // namespace glib

using GVariantPtr = std::unique_ptr<GVariant, glib::VariantUnref>;
template <typename T>
using GObjectPtr = std::unique_ptr<T, glib::ObjectUnref>;
using GErrorPtr = std::unique_ptr<GError, glib::ErrorFree>;
using GVariantIterPtr = std::unique_ptr<GVariantIter, glib::VariantIterFree>;
// A string GLib allocated (g_free).
using GCharPtr = std::unique_ptr<char, glib::Free>;
using GObjectListPtr = std::unique_ptr<GList, glib::ObjectListFree>;
