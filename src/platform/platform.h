#pragma once
// One implementation of every platform interface, chosen by main.cpp and
// handed to the application. The objects live for the whole process.

#include <memory>
#include <string>

#include "platform/assigned_hotkey.h"
#include "platform/desktop_shortcut.h"
#include "platform/dialogs.h"
#include "platform/hot_keys.h"
#include "platform/keyboard.h"
#include "platform/main_loop.h"
#include "platform/overlay.h"
#include "platform/pasteboard.h"
#include "platform/permissions.h"
#include "platform/status_menu.h"
#include "platform/web_view.h"
#include "platform/workspace.h"

namespace tesk::platform {

// What kind of desktop session this is and which way each platform part
// reaches other applications, for the log and Settings.
struct DesktopSession {
    bool wayland = false;
    // The compositor as its own IPC names it: "sway", "hyprland", "river",
    // "kwin", "gnome"; "" when unknown or on X11.
    std::string compositor;
    std::string hotkey_way = "x11-grab";  // or "shortcuts-portal", "compositor-bindings", "desktop-shortcut"
    std::string paste_way = "xtest";      // or "virtual-keyboard", "remote-desktop", "none"
    std::string clipboard_way = "x11";    // or "data-control"
    // Or "foreign-toplevel", "kwin-script", "accessibility" (XWayland windows
    // and the applications that report their active window on the
    // accessibility bus), or "none" (only XWayland windows, Tesk's own among
    // them). With the last two, no answer from the workspace may be a window
    // Tesk cannot see rather than no window.
    std::string frontmost_way = "x11";
    bool sees_every_window() const { return frontmost_way != "none" && frontmost_way != "accessibility"; }
    // Whether the keys typed into other applications can be watched
    // (autocorrect); Wayland shows them to no application.
    bool sees_typed_keys = true;
};

struct Platform {
    std::shared_ptr<MainLoop> main_loop;
    std::shared_ptr<Workspace> workspace;
    std::shared_ptr<Pasteboard> pasteboard;
    std::shared_ptr<Keyboard> keyboard;
    std::shared_ptr<HotKeys> hot_keys;
    std::shared_ptr<Dialogs> dialogs;
    std::shared_ptr<WebView> web_view;
    std::shared_ptr<StatusMenu> status_menu;
    std::shared_ptr<Overlay> overlay;
    std::shared_ptr<Permissions> permissions;
    // A second selection beside the clipboard that some applications paste
    // from (X11's PRIMARY); null where the system has none.
    std::shared_ptr<Pasteboard> primary_selection;
    // A shortcut in the desktop's settings that runs Tesk's hotkey command;
    // null where the hotkey comes another way.
    std::shared_ptr<DesktopShortcut> desktop_shortcut;
    // The key the desktop assigned to the hotkey, where the desktop assigns
    // it (the same object as hot_keys); null where Tesk's combination is the key.
    std::shared_ptr<AssignedHotKey> assigned_hotkey;
    DesktopSession session;
};

}  // namespace tesk::platform
