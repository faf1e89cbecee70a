#include "platform/linux/linux_platform.h"

#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>

#include "platform/linux/gtk/ayatana_status_menu.h"
#include "platform/linux/gtk/desktop_appearance.h"
#include "platform/linux/gtk/gtk_dialogs.h"
#include "platform/linux/gtk/gtk_main_loop.h"
#include "platform/linux/gtk/gtk_overlay.h"
#include "platform/linux/gtk/gtk_pasteboard.h"
#include "platform/linux/gtk/gtk_web_view.h"
#include "platform/linux/linux_permissions.h"
#include "platform/linux/x11/x11_hot_keys.h"
#include "platform/linux/x11/x11_keyboard.h"
#include "platform/linux/x11/x11_workspace.h"

namespace tesk::platform::linux_desktop {

std::string desktop_unavailable_reason() {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) {
        const char* wayland = std::getenv("WAYLAND_DISPLAY");
        return wayland && *wayland ? "Tesk needs an X11 session (or XWayland): DISPLAY is not set."
                                   : "No X display: DISPLAY is not set.";
    }
    return "";
}

std::optional<Platform> make_linux_platform() {
    if (const std::string reason = desktop_unavailable_reason(); !reason.empty()) {
        std::fprintf(stderr, "%s\n", reason.c_str());
        return std::nullopt;
    }
    // The WM_CLASS of our windows, which window lists and docks go by.
    g_set_prgname("tesk");
    g_set_application_name("Tesk");
    gdk_set_allowed_backends("x11");  // the hotkey, paste and workspace parts speak X11
    if (!gtk_init_check(nullptr, nullptr)) {
        std::fprintf(stderr, "Cannot open the X display %s.\n", std::getenv("DISPLAY"));
        return std::nullopt;
    }
    auto main_loop = std::make_shared<GtkMainLoop>();
    auto web_view = std::make_shared<GtkWebView>();
    std::weak_ptr<GtkWebView> weak_view = web_view;
    Platform platform;
    platform.main_loop = main_loop;
    platform.workspace = std::make_shared<X11Workspace>(main_loop, nullptr);
    platform.web_view = web_view;
    platform.dialogs = std::make_shared<GtkDialogs>([weak_view]() -> GtkWindow* {
        auto view = weak_view.lock();
        return view ? view->window() : nullptr;
    });
    platform.pasteboard = std::make_shared<GtkPasteboard>(main_loop, GDK_SELECTION_CLIPBOARD);
    platform.primary_selection = std::make_shared<GtkPasteboard>(main_loop, GDK_SELECTION_PRIMARY);
    platform.keyboard = std::make_shared<X11Keyboard>(main_loop);
    platform.hot_keys = std::make_shared<X11HotKeys>();
    platform.status_menu = std::make_shared<AyatanaStatusMenu>();
    auto appearance = std::make_shared<DesktopAppearance>();
    platform.overlay = std::make_shared<GtkOverlay>([appearance] { return appearance->current(); });
    platform.permissions = std::make_shared<LinuxPermissions>();
    return platform;
}

}  // namespace tesk::platform::linux_desktop
