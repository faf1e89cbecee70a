/*
 * Works out whether the desktop is light or dark and keeps the answer current. The constructor
 * asks the settings portal over D-Bus, writes a definite answer into GTK's prefer-dark setting,
 * and then refresh() derives the result from GTK's settings, the theme name and GTK_THEME. Later
 * changes to either GTK setting run refresh() again; the portal is asked just once.
 */
#include "platform/linux/gtk/desktop_appearance.h"

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <string>

#include "platform/linux/gtk/gobject_holder.h"

namespace tesk::platform::linux_desktop {
namespace {

enum class PortalScheme { none, dark, light };

// org.freedesktop.appearance color-scheme: 1 prefers dark, 2 prefers light,
// 0 no preference. No portal (most X11 sessions without GNOME or KDE) reads
// as no preference, after at most a short wait.
PortalScheme read_portal_scheme() {
    GError* raw_error = nullptr;
    GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw_error));
    GErrorPtr bus_error(raw_error);
    if (!bus) return PortalScheme::none;
    raw_error = nullptr;
    // Blocks the UI thread for at most 500 ms, and the flag keeps the call from launching a portal
    // that is not running.
    GVariant* reply = g_dbus_connection_call_sync(
        bus.get(), "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
        "org.freedesktop.portal.Settings", "Read",
        g_variant_new("(ss)", "org.freedesktop.appearance", "color-scheme"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, 500, nullptr, &raw_error);
    GErrorPtr call_error(raw_error);
    if (!reply) return PortalScheme::none;
    // The value comes wrapped twice: (v) holding v holding u.
    GVariant* outer = nullptr;
    g_variant_get(reply, "(v)", &outer);
    GVariant* value = outer;
    // g_variant_get_variant() returns a new reference, so the wrapper is released as each layer
    // comes off. For a doubly wrapped 1, outer is still a variant, one round reaches the integer,
    // and the result is dark.
    while (value && g_variant_is_of_type(value, G_VARIANT_TYPE_VARIANT)) {
        GVariant* inner = g_variant_get_variant(value);
        g_variant_unref(value);
        value = inner;
    }
    guint32 scheme = 0;
    // A value of another type leaves scheme at 0, which reads as no preference.
    if (value && g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32))
        scheme = g_variant_get_uint32(value);
    if (value) g_variant_unref(value);
    g_variant_unref(reply);
    return scheme == 1   ? PortalScheme::dark
           : scheme == 2 ? PortalScheme::light
                         : PortalScheme::none;
}

bool ends_with_dark(std::string name) {
    // The cast to unsigned char matters: std::tolower is undefined for negative values, which
    // bytes above 127 can be. "Adwaita-Dark" matches after lowering; "Darkly" does not, since the
    // word must be a suffix after a separator.
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return name.ends_with("-dark") || name.ends_with(":dark") || name.ends_with("_dark");
}

bool gtk_prefers_dark(GtkSettings* settings) {
    gboolean prefer_dark = FALSE;
    gchar* raw_theme = nullptr;
    g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name",
                 &raw_theme, nullptr);
    // g_object_get() hands out a copy of the string, which the holder frees.
    GCharPtr theme(raw_theme);
    const char* forced = std::getenv("GTK_THEME");  // "Adwaita:dark" overrides the setting
    return prefer_dark || (theme && ends_with_dark(theme.get())) ||
           (forced && ends_with_dark(forced));
}

}  // namespace

DesktopAppearance::DesktopAppearance() {
    GtkSettings* settings = gtk_settings_get_default();
    // Without a default display there are no settings: the appearance stays light and nothing is
    // followed.
    if (!settings) return;
    const PortalScheme portal = read_portal_scheme();
    if (portal != PortalScheme::none) {
        g_object_set(settings, "gtk-application-prefer-dark-theme", portal == PortalScheme::dark,
                     nullptr);
    }
    // Needed even after the set above, because no handler is connected yet to react to it.
    refresh();
    // The plus turns the lambda into a plain function pointer, which G_CALLBACK can cast.
    auto on_change = +[](GObject*, GParamSpec*, gpointer self) {
        static_cast<DesktopAppearance*>(self)->refresh();
    };
    g_signal_connect(settings, "notify::gtk-application-prefer-dark-theme", G_CALLBACK(on_change),
                     this);
    g_signal_connect(settings, "notify::gtk-theme-name", G_CALLBACK(on_change), this);
}

void DesktopAppearance::refresh() {
    GtkSettings* settings = gtk_settings_get_default();
    current_ = settings && gtk_prefers_dark(settings) ? Appearance::dark : Appearance::light;
}

}  // namespace tesk::platform::linux_desktop
