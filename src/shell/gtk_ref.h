#pragma once
// Owning references to GLib, GObject, WebKit and cairo objects: one release, on
// destruction, whatever way the scope is left.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <utility>

namespace ambrel::shell::gtk {

template <class T, void (*Release)(T*)>
class Ref {
public:
    Ref() = default;
    /// Takes over a reference the caller owns (a new object, or one already ref'd).
    explicit Ref(T* owned) : p_(owned) {}
    ~Ref() { reset(); }
    Ref(Ref&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
    Ref& operator=(Ref&& other) noexcept {
        if (this != &other) reset(std::exchange(other.p_, nullptr));
        return *this;
    }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;

    T* get() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }
    /// Hands the reference back to the caller.
    T* release() { return std::exchange(p_, nullptr); }
    void reset(T* owned = nullptr) {
        if (p_) Release(p_);
        p_ = owned;
    }

private:
    T* p_ = nullptr;
};

template <class T>
void unref_object(T* p) {
    g_object_unref(p);
}

/// A GObject reference (web views' settings, streams, managers, JavaScript values ...).
template <class T>
using ObjectRef = Ref<T, &unref_object<T>>;
/// Adds a reference to an object the caller does not own.
template <class T>
ObjectRef<T> add_ref(T* p) {
    return ObjectRef<T>(static_cast<T*>(g_object_ref(p)));
}

using ErrorRef = Ref<GError, &g_error_free>;
using BytesRef = Ref<GBytes, &g_bytes_unref>;
using LoopRef = Ref<GMainLoop, &g_main_loop_unref>;
using UserScriptRef = Ref<WebKitUserScript, &webkit_user_script_unref>;
using ScriptReplyRef = Ref<WebKitScriptMessageReply, &webkit_script_message_reply_unref>;
using SurfaceRef = Ref<cairo_surface_t, &cairo_surface_destroy>;
inline void free_chars(char* s) { g_free(s); }
/// A text GLib allocated.
using CharsRef = Ref<char, &free_chars>;

}  // namespace ambrel::shell::gtk
