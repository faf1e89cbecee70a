/*
 * Opens an X connection of its own and takes a key or keyboard grab on it; closing the connection
 * is what releases the grab.
 */
#include "rival_grab.h"

#include <X11/Xlib.h>

#include <stdexcept>

namespace tesk::testing {
namespace {

// An X error handler gets no user data, so the outcome travels through this variable, cleared
// before each key grab.
bool grab_refused = false;

int note_error(Display*, XErrorEvent* event) {
    if (event->error_code == BadAccess) grab_refused = true;
    return 0;
}

}  // namespace

RivalGrab::RivalGrab(const std::string& keysym_name, unsigned modifiers) : display_(XOpenDisplay(nullptr)) {
    if (!display_) throw std::runtime_error("no X display for the rival client");
    const auto previous = XSetErrorHandler(note_error);
    grab_refused = false;
    XGrabKey(display_, XKeysymToKeycode(display_, XStringToKeysym(keysym_name.c_str())), modifiers,
             DefaultRootWindow(display_), False, GrabModeAsync, GrabModeAsync);
    // XGrabKey has no reply. A BadAccess error arrives by this round trip at the latest, so
    // note_error must stay installed until it returns.
    XSync(display_, False);
    XSetErrorHandler(previous);
    if (grab_refused) {
        XCloseDisplay(display_);
        throw std::runtime_error("the rival grab was refused");
    }
}

RivalGrab::RivalGrab() : display_(XOpenDisplay(nullptr)) {
    if (!display_) throw std::runtime_error("no X display for the rival client");
    if (XGrabKeyboard(display_, DefaultRootWindow(display_), False, GrabModeAsync, GrabModeAsync, CurrentTime) !=
        GrabSuccess) {
        XCloseDisplay(display_);
        throw std::runtime_error("the rival keyboard grab was refused");
    }
    XSync(display_, False);
}

RivalGrab::~RivalGrab() { XCloseDisplay(display_); }

}  // namespace tesk::testing
