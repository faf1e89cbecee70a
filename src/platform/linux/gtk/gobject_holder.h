#pragma once
// RAII holders for the C handles of GLib, GTK and Xlib, so that no function
// pairs a ref with an unref by hand.

#include <X11/Xlib.h>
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

struct XCloseDisplayDeleter {
    void operator()(Display* display) const {
        if (display) XCloseDisplay(display);
    }
};
// A connection to the X server of our own, apart from GTK's.
using XDisplayPtr = std::unique_ptr<Display, XCloseDisplayDeleter>;

struct XFreeDeleter {
    void operator()(void* memory) const {
        if (memory) XFree(memory);
    }
};
// Memory Xlib handed out (property data, class hints).
template <typename T>
using XMemoryPtr = std::unique_ptr<T, XFreeDeleter>;

}  // namespace tesk::platform::linux_desktop
