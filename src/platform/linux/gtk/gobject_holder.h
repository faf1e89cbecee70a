#pragma once
// RAII holders for the C handles of GLib and GTK, so that no function pairs
// a ref with an unref by hand. (Xlib's: x11/x_holder.h.)

#include <glib-object.h>

#include <memory>

namespace tesk::platform::linux_desktop {

struct GObjectUnref {
    void operator()(gpointer object) const {
        if (object) g_object_unref(object);
    }
};

// Owns one reference to a GObject.
template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct GErrorFree {
    void operator()(GError* error) const {
        if (error) g_error_free(error);
    }
};
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct GFree {
    void operator()(gpointer memory) const { g_free(memory); }
};
using GCharPtr = std::unique_ptr<gchar, GFree>;

}  // namespace tesk::platform::linux_desktop
