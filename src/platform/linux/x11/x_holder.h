#pragma once
// RAII holders for Xlib's handles, apart from the GLib ones so that code
// without X11 does not get Xlib's macros.

#include <X11/Xlib.h>

#include <memory>

namespace tesk::platform::linux_desktop {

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
