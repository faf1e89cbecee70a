// A clipboard manager for the desktop tests, since Xvfb runs none. It does
// what desktop clipboard managers do on X11:
// - owns CLIPBOARD_MANAGER and answers an application's SAVE_TARGETS request
//   at quit by reading the listed targets (all of them when none are listed)
//   and taking the clipboard over, serving them itself from then on;
// - reads every new clipboard at once, as history managers do, honouring
//   the password-manager hint: a selection offered as "secret" is read for
//   its text (the test checks what was offered) but never kept.
// Everything it does is written as tab-separated lines to the file named by
// its only argument: "ready"; "seen <hint or -> <text>" for each new
// clipboard; "saved <target> <bytes>" for each target taken at quit, then
// "stored". No INCR transfers: the tests' data is small.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <poll.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

struct Stored {
    Atom type = None;
    int format = 8;
    unsigned long items = 0;
    std::string bytes;  // as XGetWindowProperty returned them
};

Display* display = nullptr;
Window window = None;
std::string report_path;
std::map<Atom, Stored> kept;  // what we serve as the CLIPBOARD's owner

Atom atom(const char* name) { return XInternAtom(display, name, False); }

std::string name_of(Atom a) {
    char* name = XGetAtomName(display, a);
    std::string out = name ? name : "?";
    if (name) XFree(name);
    return out;
}

void report(const std::string& line) {
    std::ofstream(report_path, std::ios::app) << line << "\n" << std::flush;
}

std::string one_line(std::string text) {
    for (auto& c : text) {
        if (c == '\n' || c == '\t') c = ' ';
    }
    return text;
}

// Reads and deletes a property of our window.
std::optional<Stored> take_property(Atom property) {
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, window, property, 0, LONG_MAX / 4, True, AnyPropertyType, &type, &format,
                           &items, &after, &data) != Success) {
        return std::nullopt;
    }
    Stored stored{type, format, items, {}};
    if (data) {
        const std::size_t unit = format == 32 ? sizeof(long) : format == 16 ? sizeof(short) : 1;
        stored.bytes.assign(reinterpret_cast<char*>(data), items * unit);
        XFree(data);
    }
    if (type == atom("INCR") || type == None) return std::nullopt;
    return stored;
}

// Asks the owner of `selection` for `target` and waits up to five seconds.
std::optional<Stored> convert(Atom selection, Atom target) {
    const Atom property = atom("TESK_TEST_MANAGER_DATA");
    XConvertSelection(display, selection, target, property, window, CurrentTime);
    XFlush(display);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    XEvent event;
    while (std::chrono::steady_clock::now() < deadline) {
        if (XCheckTypedWindowEvent(display, window, SelectionNotify, &event)) {
            if (event.xselection.property == None) return std::nullopt;
            return take_property(event.xselection.property);
        }
        pollfd fd{ConnectionNumber(display), POLLIN, 0};
        poll(&fd, 1, 20);
    }
    return std::nullopt;
}

std::vector<Atom> atoms_of(const Stored& stored) {
    std::vector<Atom> atoms;
    if (stored.format != 32) return atoms;
    const auto* values = reinterpret_cast<const long*>(stored.bytes.data());
    for (unsigned long i = 0; i < stored.items; ++i) atoms.push_back(static_cast<Atom>(values[i]));
    return atoms;
}

bool is_meta_target(Atom target) {
    return target == atom("TARGETS") || target == atom("MULTIPLE") || target == atom("TIMESTAMP") ||
           target == atom("SAVE_TARGETS") || target == atom("DELETE");
}

// A new clipboard appeared: read it at once, as history managers do.
void look_at_new_clipboard() {
    const auto targets = convert(atom("CLIPBOARD"), atom("TARGETS"));
    if (!targets) return;
    std::string hint = "-";
    std::optional<Stored> text;
    for (const Atom target : atoms_of(*targets)) {
        if (target == atom("x-kde-passwordManagerHint")) {
            if (auto value = convert(atom("CLIPBOARD"), target)) hint = value->bytes;
        }
    }
    for (const Atom target : atoms_of(*targets)) {
        if (target == atom("UTF8_STRING")) text = convert(atom("CLIPBOARD"), target);
    }
    if (text) report("seen\t" + one_line(hint) + "\t" + one_line(text->bytes));
}

// An application quits and asks us to keep its clipboard.
void save_targets(const XSelectionRequestEvent& request) {
    std::vector<Atom> wanted;
    if (request.property != None) {
        Atom type = None;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(display, request.requestor, request.property, 0, LONG_MAX / 4, False, XA_ATOM,
                               &type, &format, &items, &after, &data) == Success &&
            data) {
            const auto* values = reinterpret_cast<const long*>(data);
            for (unsigned long i = 0; i < items; ++i) wanted.push_back(static_cast<Atom>(values[i]));
            XFree(data);
        }
    } else if (auto targets = convert(atom("CLIPBOARD"), atom("TARGETS"))) {
        wanted = atoms_of(*targets);
    }
    kept.clear();
    for (const Atom target : wanted) {
        if (is_meta_target(target)) continue;
        if (auto data = convert(atom("CLIPBOARD"), target)) {
            report("saved\t" + name_of(target) + "\t" + std::to_string(data->bytes.size()));
            kept[target] = std::move(*data);
        }
    }
    if (!kept.empty()) XSetSelectionOwner(display, atom("CLIPBOARD"), window, CurrentTime);
    XEvent reply{};
    reply.xselection.type = SelectionNotify;
    reply.xselection.requestor = request.requestor;
    reply.xselection.selection = request.selection;
    reply.xselection.target = request.target;
    reply.xselection.property = request.property != None ? request.property : request.target;
    reply.xselection.time = request.time;
    XSendEvent(display, request.requestor, False, NoEventMask, &reply);
    XFlush(display);
    report("stored");
}

// Another client reads the clipboard we took over.
void serve(const XSelectionRequestEvent& request) {
    XEvent reply{};
    reply.xselection.type = SelectionNotify;
    reply.xselection.requestor = request.requestor;
    reply.xselection.selection = request.selection;
    reply.xselection.target = request.target;
    reply.xselection.time = request.time;
    const Atom property = request.property != None ? request.property : request.target;
    reply.xselection.property = None;
    if (request.selection == atom("CLIPBOARD")) {
        if (request.target == atom("TARGETS")) {
            std::vector<long> targets{static_cast<long>(atom("TARGETS"))};
            for (const auto& [target, stored] : kept) targets.push_back(static_cast<long>(target));
            XChangeProperty(display, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                            reinterpret_cast<unsigned char*>(targets.data()), static_cast<int>(targets.size()));
            reply.xselection.property = property;
        } else if (auto found = kept.find(request.target); found != kept.end()) {
            const Stored& stored = found->second;
            XChangeProperty(display, request.requestor, property, stored.type, stored.format, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(stored.bytes.data()),
                            static_cast<int>(stored.items));
            reply.xselection.property = property;
        }
    }
    XSendEvent(display, request.requestor, False, NoEventMask, &reply);
    XFlush(display);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s REPORT_FILE\n", argv[0]);
        return 2;
    }
    report_path = argv[1];
    display = XOpenDisplay(nullptr);
    if (!display) return 1;
    window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
    XSelectInput(display, window, PropertyChangeMask);
    int fixes_event = 0, fixes_error = 0;
    if (!XFixesQueryExtension(display, &fixes_event, &fixes_error)) return 1;
    XFixesSelectSelectionInput(display, DefaultRootWindow(display), atom("CLIPBOARD"),
                               XFixesSetSelectionOwnerNotifyMask);
    XSetSelectionOwner(display, atom("CLIPBOARD_MANAGER"), window, CurrentTime);
    if (XGetSelectionOwner(display, atom("CLIPBOARD_MANAGER")) != window) return 1;
    report("ready");

    for (;;) {
        XEvent event;
        XNextEvent(display, &event);
        if (event.type == fixes_event + XFixesSelectionNotify) {
            const auto& notify = reinterpret_cast<const XFixesSelectionNotifyEvent&>(event);
            if (notify.owner != None && notify.owner != window) look_at_new_clipboard();
        } else if (event.type == SelectionRequest) {
            const XSelectionRequestEvent& request = event.xselectionrequest;
            if (request.selection == atom("CLIPBOARD_MANAGER") && request.target == atom("SAVE_TARGETS")) {
                save_targets(request);
            } else {
                serve(request);
            }
        } else if (event.type == SelectionClear && event.xselectionclear.selection == atom("CLIPBOARD")) {
            kept.clear();
        }
    }
}
