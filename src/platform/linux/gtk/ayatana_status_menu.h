#pragma once
// The status-area icon and menu as a StatusNotifierItem through
// libayatana-appindicator3: what GNOME (with the AppIndicator extension),
// KDE, Xfce and Cinnamon show, exported over D-Bus as a dbusmenu. Where no
// status area runs, the library warns and the window stays the way in.
// Notifications go to the desktop's notification server (libnotify).
// UI thread.

#include <gtk/gtk.h>

#include <map>
#include <memory>
#include <vector>

#include "platform/linux/gtk/gobject_holder.h"
#include "platform/status_menu.h"

typedef struct _AppIndicator AppIndicator;

namespace tesk::platform::linux_desktop {

class AyatanaStatusMenu final : public StatusMenu {
  public:
    AyatanaStatusMenu() = default;
    AyatanaStatusMenu(const AyatanaStatusMenu&) = delete;
    AyatanaStatusMenu& operator=(const AyatanaStatusMenu&) = delete;
    ~AyatanaStatusMenu() override;

    void create(const std::string& icon_path, std::vector<MenuItem> items) override;
    void set_title(const std::string& id, const std::string& title) override;
    void set_enabled(const std::string& id, bool enabled) override;
    void set_hidden(const std::string& id, bool hidden) override;
    void set_icon(const std::string& icon_path, const std::string& description) override;
    void notify(const std::string& title, const std::string& body) override;
    void remove() override;
    bool has_status_area() const override;

  private:
    struct Entry {
        GtkWidget* widget = nullptr;  // owned by the menu
        std::function<void()> action;
    };
    static void on_activate(GtkMenuItem*, gpointer entry);
    Entry* find(const std::string& id);

    GObjectPtr<AppIndicator> indicator_;
    GObjectPtr<GtkWidget> menu_;  // the floating reference, sunk
    GObjectPtr<GtkAccelGroup> accelerators_;
    std::vector<std::unique_ptr<Entry>> entries_;
    std::map<std::string, Entry*> by_id_;
};

}  // namespace tesk::platform::linux_desktop
