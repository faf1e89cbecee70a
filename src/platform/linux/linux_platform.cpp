#include "platform/linux/linux_platform.h"

#include <fmt/format.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>

#include "core/app_names.h"
#include "core/atomic_file.h"
#include "core/config.h"
#include "core/logging.h"
#include "platform/linux/bindings_hot_keys.h"
#include "platform/linux/desktop_session.h"
#include "platform/linux/gnome/gnome_custom_shortcut.h"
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
#include "platform/linux/portal/kwin_workspace.h"
#include "platform/linux/atspi/accessible_workspace.h"
#include "platform/linux/portal/portal_bus.h"
#include "platform/linux/portal/portal_hot_keys.h"
#include "platform/linux/portal/remote_desktop_keyboard.h"
#include "platform/linux/unavailable_keyboard.h"
#include "platform/linux/wayland/data_control_pasteboard.h"
#include "platform/linux/wayland/foreign_toplevel_workspace.h"
#include "platform/linux/wayland/virtual_keyboard.h"
#include "platform/linux/wayland/wayland_connection.h"
#include "platform/linux/x11/x11_workspace.h"

namespace tesk::platform::linux_desktop {

namespace {

struct PortalVersions {
    std::uint32_t global_shortcuts = 0;
    std::uint32_t remote_desktop = 0;
};

// The portal interfaces the session bus offers (0 when not).
PortalVersions offered_portals() {
    GError* raw_error = nullptr;
    GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw_error));
    GErrorPtr error(raw_error);
    if (!bus) return {};
    return {portal_interface_version(bus.get(), "org.freedesktop.portal.GlobalShortcuts"),
            portal_interface_version(bus.get(), "org.freedesktop.portal.RemoteDesktop")};
}

// KWin's scripting interface on the session bus.
bool kwin_scripting_offered() {
    GError* raw_error = nullptr;
    GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw_error));
    GErrorPtr error(raw_error);
    if (!bus) return false;
    GVariantPtr owner(g_dbus_connection_call_sync(bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "NameHasOwner",
                                                  g_variant_new("(s)", "org.kde.KWin"), G_VARIANT_TYPE("(b)"),
                                                  G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr));
    gboolean has_owner = FALSE;
    if (owner) g_variant_get(owner.get(), "(b)", &has_owner);
    return has_owner;
}

// Where the desktop keeps the user's consent to remote input across runs
// (portal version 2 and later): the token lets Tesk in without asking again,
// so it is kept like a password.
RemoteDesktopOptions remote_desktop_options() {
    const std::filesystem::path token_file = config::paths().APP_SUPPORT_DIR / "remote-desktop-token";
    RemoteDesktopOptions options;
    std::error_code ignored;
    if (std::filesystem::is_regular_file(token_file, ignored)) {
        std::ifstream in(token_file);
        std::getline(in, options.restore_token);
    }
    options.on_restore_token = [token_file](const std::string& token) {
        try {
            write_private_file(token_file, token);
        } catch (const std::exception& e) {
            logging::get("paster")->warn("Could not keep the remote-input permission: {}", e.what());
        }
    };
    return options;
}

// The parts that reach other applications on Wayland, from what the
// compositor offers; what is not offered stays with the X11 way or none.
// Returns the remote-desktop portal where the paste chord goes through it,
// for the permission check to ask; else null.
std::shared_ptr<PortalRemoteDesktop> use_wayland_ways(Platform& platform, const std::shared_ptr<GtkMainLoop>& main_loop,
                      const std::shared_ptr<X11Workspace>& x11_workspace,
                      const std::function<std::string()>& parent_window) {
    DesktopSession& session = platform.session;
    session.wayland = true;
    session.compositor = compositor_name();
    session.sees_typed_keys = false;
    // The X11 grab and XTest reach only XWayland windows: never used here.
    platform.hot_keys = std::make_shared<BindingsHotKeys>();
    session.hotkey_way = "compositor-bindings";
    platform.keyboard = std::make_shared<UnavailableKeyboard>();
    session.paste_way = "none";
    // XWayland's PRIMARY does not reach Wayland applications.
    platform.primary_selection = nullptr;
    const PortalVersions portals = offered_portals();
    // On Sway and river the portal's shortcuts, where a KDE or GNOME backend
    // answers for them, never see the compositor's keys: its bindings do.
    const bool bindings_compositor = session.compositor == "sway" || session.compositor == "river";
    if (portals.global_shortcuts > 0 && !bindings_compositor) {
        PortalShortcutsOptions options;
        options.parent_window = parent_window;
        auto portal_hot_keys = std::make_shared<PortalHotKeys>(std::move(options));
        platform.hot_keys = portal_hot_keys;
        platform.assigned_hotkey = portal_hot_keys;
        session.hotkey_way = "shortcuts-portal";
    } else if (session.compositor == "gnome") {
        // GNOME before 48: a custom shortcut of its own settings runs Tesk's
        // hotkey command, on presses only.
        if (auto shortcut = GnomeCustomShortcut::create()) {
            platform.desktop_shortcut = std::move(shortcut);
            session.hotkey_way = "desktop-shortcut";
        }
    }
    std::shared_ptr<WaylandConnection> connection = WaylandConnection::connect();
    if (connection) {
        if (auto pasteboard = DataControlPasteboard::create(connection)) {
            platform.pasteboard = std::move(pasteboard);
            session.clipboard_way = "data-control";
        }
        if (auto keyboard = VirtualKeyboard::create(connection)) {
            platform.keyboard = std::move(keyboard);
            session.paste_way = "virtual-keyboard";
        }
    }
    std::shared_ptr<PortalRemoteDesktop> remote_desktop;
    if (session.paste_way == "none" && portals.remote_desktop > 0) {
        remote_desktop = std::make_shared<PortalRemoteDesktop>(remote_desktop_options());
        platform.keyboard = std::make_shared<RemoteDesktopKeyboard>(remote_desktop);
        session.paste_way = "remote-desktop";
    }
    auto open_url = [x11_workspace](const std::string& url) { return x11_workspace->open_url(url); };
    // The names of the applications in front, as the history shows them.
    auto names = std::make_shared<ApplicationNames>(application_dirs_from_environment(),
                                                    message_locale_from_environment());
    auto names_lock = std::make_shared<std::mutex>();
    auto name_of = [names, names_lock](const std::string& app_id) {
        std::lock_guard lock(*names_lock);
        return names->name_for(app_id);
    };
    if (connection) {
        if (auto workspace = ForeignToplevelWorkspace::create(connection, main_loop, name_of, open_url)) {
            platform.workspace = std::move(workspace);
            session.frontmost_way = "foreign-toplevel";
            return remote_desktop;
        }
    }
    if (kwin_scripting_offered()) {
        platform.workspace = std::make_shared<KWinWorkspace>(std::make_unique<KWinActiveWindow>(), name_of, open_url);
        session.frontmost_way = "kwin-script";
    } else if (auto workspace = AccessibleWorkspace::create(main_loop, x11_workspace, name_of)) {
        platform.workspace = std::move(workspace);
        session.frontmost_way = "accessibility";
    } else {
        // The X11 workspace sees only XWayland windows.
        session.frontmost_way = "none";
    }
    return remote_desktop;
}

}  // namespace

std::string desktop_unavailable_reason() {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) {
        // Tesk's own windows use XWayland on Wayland.
        return is_wayland_session() ? "Tesk's windows need XWayland, and DISPLAY is not set: turn XWayland on in "
                                      "the compositor's settings."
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
    auto x11_workspace = std::make_shared<X11Workspace>(main_loop, nullptr);
    platform.workspace = x11_workspace;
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
    // Tesk's window as a portal names a parent: "x11:<id>" once it is shown.
    auto parent_window = [weak_view]() -> std::string {
        auto view = weak_view.lock();
        GtkWindow* window = view ? view->window() : nullptr;
        GdkWindow* shown = window ? gtk_widget_get_window(GTK_WIDGET(window)) : nullptr;
        return shown ? fmt::format("x11:{:x}", gdk_x11_window_get_xid(shown)) : "";
    };
    std::shared_ptr<PortalRemoteDesktop> remote_desktop;
    if (is_wayland_session()) remote_desktop = use_wayland_ways(platform, main_loop, x11_workspace, parent_window);
    auto appearance = std::make_shared<DesktopAppearance>();
    const auto overlay_kind =
        platform.session.wayland ? GtkOverlay::WindowKind::unmanaged : GtkOverlay::WindowKind::managed;
    platform.overlay =
        std::make_shared<GtkOverlay>([appearance] { return appearance->current(); }, overlay_kind);
    platform.permissions = std::make_shared<LinuxPermissions>(platform.session, remote_desktop, main_loop);
    return platform;
}

}  // namespace tesk::platform::linux_desktop
