#pragma once
// The status-area menu as a status-area host sees it: the process's
// StatusNotifierItem on the session bus and its dbusmenu, read and clicked
// over D-Bus.

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace tesk::testing {

struct DBusMenuEntry {
    int id = 0;
    std::string label;  // "" for a separator
    bool visible = true;
    bool enabled = true;
    std::string shortcut;  // "Control+q", "" for none
};

// Holds the StatusNotifierWatcher's name on the session bus while it lives,
// as a desktop with a status area does. Throws when the name is taken.
class StatusAreaName {
  public:
    StatusAreaName();
    ~StatusAreaName();
    StatusAreaName(const StatusAreaName&) = delete;
    StatusAreaName& operator=(const StatusAreaName&) = delete;

  private:
    void* connection_;  // GDBusConnection
};

class DBusMenu {
  public:
    // Finds the item that process `pid` exports, waiting up to `timeout_s`.
    static std::optional<DBusMenu> find(pid_t pid, double timeout_s = 20);

    // The top-level entries in order.
    std::vector<DBusMenuEntry> entries() const;

    // The icon the item shows now (its file name without extension).
    std::string icon_name() const;

    // Clicks the entry with that label, as a host does. False when missing.
    bool click(const std::string& label) const;

  private:
    std::string bus_name_;
    std::string menu_path_;
};

}  // namespace tesk::testing
