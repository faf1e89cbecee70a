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
