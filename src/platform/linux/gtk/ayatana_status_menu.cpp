/*
 * Builds a GTK menu from a list of items, hangs it on an app indicator and lets callers change
 * single entries later by id. create() makes a heap-allocated Entry for each item, holding its
 * widget and action; a click hands that Entry to on_activate(), which runs the action. The setters
 * look the Entry up through by_id_ and do nothing for an unknown id. remove() undoes create(); it
 * also runs at the start of create(), so a second call replaces the first menu, and in the
 * destructor. Notifications and the status-area query need no menu.
 */
#include "platform/linux/gtk/ayatana_status_menu.h"

#include <libayatana-appindicator/app-indicator.h>
#include <libnotify/notify.h>

#include <filesystem>

#include "core/logging.h"
#include "platform/linux/gtk/gtk_main_loop.h"

namespace tesk::platform::linux_desktop {

AyatanaStatusMenu::~AyatanaStatusMenu() {
    remove();
}

void AyatanaStatusMenu::create(const std::string& icon_path, std::vector<MenuItem> items) {
    remove();
    accelerators_.reset(gtk_accel_group_new());
    // gtk_menu_new() returns a floating reference that nobody owns yet. Sinking it makes it ours,
    // so the holder's one unref balances it.
    menu_.reset(GTK_WIDGET(g_object_ref_sink(gtk_menu_new())));
    for (auto& item : items) {
        // The signal handler and by_id_ keep the raw address of the Entry. It stays valid while
        // entries_ grows, because the vector moves the owning pointers and not the entries.
        auto entry = std::make_unique<Entry>();
        if (item.separator) {
            entry->widget = gtk_separator_menu_item_new();
        } else {
            entry->widget = gtk_menu_item_new_with_label(item.title.c_str());
            entry->action = std::move(item.action);
            g_signal_connect(entry->widget, "activate", G_CALLBACK(&AyatanaStatusMenu::on_activate),
                             entry.get());
            // Shown beside the title as Ctrl+key, as Linux menus write shortcuts.
            if (item.key_equivalent.size() == 1) {
                const guint key =
                    gdk_unicode_to_keyval(static_cast<unsigned char>(item.key_equivalent[0]));
                gtk_widget_add_accelerator(entry->widget, "activate", accelerators_.get(), key,
                                           GDK_CONTROL_MASK, GTK_ACCEL_VISIBLE);
            }
            gtk_widget_set_sensitive(entry->widget, item.enabled);
        }
        gtk_menu_shell_append(GTK_MENU_SHELL(menu_.get()), entry->widget);
        // GTK 3 widgets start out hidden, so this call is also what makes an ordinary entry
        // appear.
        gtk_widget_set_visible(entry->widget, !item.hidden);
        // When two items share an id, the later one is found.
        if (!item.id.empty()) by_id_[item.id] = entry.get();
        entries_.push_back(std::move(entry));
    }
    // The indicator takes an icon name and a directory to look in, not a file:
    // "/opt/tesk/level.png" is split into the name "level" and the theme path "/opt/tesk".
    const std::filesystem::path icon(icon_path);
    indicator_.reset(
        app_indicator_new("tesk", icon.stem().c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS));
    app_indicator_set_icon_theme_path(indicator_.get(), icon.parent_path().c_str());
    app_indicator_set_title(indicator_.get(), "Tesk");
    app_indicator_set_menu(indicator_.get(), GTK_MENU(menu_.get()));
    app_indicator_set_status(indicator_.get(), APP_INDICATOR_STATUS_ACTIVE);
}

void AyatanaStatusMenu::set_icon(const std::string& icon_path, const std::string& description) {
    if (!indicator_) return;
    const std::filesystem::path icon(icon_path);
    app_indicator_set_icon_theme_path(indicator_.get(), icon.parent_path().c_str());
    app_indicator_set_icon_full(indicator_.get(), icon.stem().c_str(), description.c_str());
}

void AyatanaStatusMenu::notify(const std::string& title, const std::string& body) {
    // libnotify is set up on the first notification and stays so for later ones. If that fails,
    // the notification is dropped without a log line.
    if (!notify_is_initted() && !notify_init("Tesk")) return;
    GObjectPtr<NotifyNotification> notification(notify_notification_new(title.c_str(), body.c_str(), "tesk"));
    GError* error = nullptr;
    // Without a notification server (a bare window manager) the icon and the
    // window still show what happened.
    const bool shown = notify_notification_show(notification.get(), &error);
    const GErrorPtr failure(error);
    if (!shown) logging::get("app")->warn("Notification not shown: {}", failure ? failure->message : "unknown error");
}

void AyatanaStatusMenu::on_activate(GtkMenuItem*, gpointer data) {
    auto* entry = static_cast<Entry*>(data);
    try {
        if (entry->action) entry->action();
    } catch (...) {
        log_callback_failure("Menu action failed", std::current_exception());
    }
}

AyatanaStatusMenu::Entry* AyatanaStatusMenu::find(const std::string& id) {
    auto it = by_id_.find(id);
    return it == by_id_.end() ? nullptr : it->second;
}

void AyatanaStatusMenu::set_title(const std::string& id, const std::string& title) {
    if (auto* entry = find(id))
        gtk_menu_item_set_label(GTK_MENU_ITEM(entry->widget), title.c_str());
}

void AyatanaStatusMenu::set_enabled(const std::string& id, bool enabled) {
    if (auto* entry = find(id)) gtk_widget_set_sensitive(entry->widget, enabled);
}

void AyatanaStatusMenu::set_hidden(const std::string& id, bool hidden) {
    if (auto* entry = find(id)) gtk_widget_set_visible(entry->widget, !hidden);
}

// Status areas register with the StatusNotifierWatcher on the session bus.
bool AyatanaStatusMenu::has_status_area() const {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        g_clear_error(&error);
        return false;
    }
    // Asks the bus itself who owns the name, which does not start a watcher. The call blocks for
    // up to 1000 ms, and an error or a timeout counts as no status area.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
        g_variant_new("(s)", "org.kde.StatusNotifierWatcher"), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 1000,
        nullptr, &error);
    g_object_unref(bus);
    if (!reply) {
        g_clear_error(&error);
        return false;
    }
    // g_variant_get() writes a whole gboolean, which is wider than a bool, so the variable must
    // have GLib's type.
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned;
}

// The order matters: by_id_ and the menu's signal handlers point at the entries, so both go before
// entries_ is cleared. Each step copes with nothing having been created.
void AyatanaStatusMenu::remove() {
    if (indicator_) app_indicator_set_status(indicator_.get(), APP_INDICATOR_STATUS_PASSIVE);
    indicator_.reset();
    by_id_.clear();
    if (menu_) gtk_widget_destroy(menu_.get());
    menu_.reset();
    entries_.clear();
    accelerators_.reset();
}

}  // namespace tesk::platform::linux_desktop
