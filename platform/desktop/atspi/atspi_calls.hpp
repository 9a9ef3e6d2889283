// What every call into the accessibility library shares: the references it hands out, given back
// at the end of a scope, and its errors, read as "the call failed" and cleared.
#pragma once
#include <atspi/atspi.h>

#include <optional>
#include <string>

namespace mivo::desktop {

// One reference to a library object, given back when the holder ends.
template <typename T>
struct Unref {
    T* p = nullptr;
    explicit Unref(T* o) : p(o) {}
    ~Unref() {
        if (p) g_object_unref(p);
    }
    Unref(const Unref&) = delete;
    Unref& operator=(const Unref&) = delete;
    T* operator->() const { return p; }
    explicit operator bool() const { return p != nullptr; }
};

// Clears a GError and tells whether there was one.
inline bool failed(GError*& error) {
    if (!error) return false;
    g_error_free(error);
    error = nullptr;
    return true;
}

// A text the library handed over (freed here); none when the call failed or gave none.
inline std::optional<std::string> take_text(gchar* s, GError*& error) {
    if (failed(error) || !s) {
        g_free(s);
        return std::nullopt;
    }
    std::string out(s);
    g_free(s);
    return out;
}

}  // namespace mivo::desktop
