#pragma once
// The status-area menu: an icon with a menu of titled items. UI thread.

#include <functional>
#include <string>
#include <vector>

namespace tesk::platform {

struct MenuItem {
    std::string id;              // stable name the application uses to change it later
    std::string title;           // "" for a separator
    std::string key_equivalent;  // shortcut shown beside the title, "" for none
    bool enabled = true;
    bool hidden = false;
    bool separator = false;
    std::function<void()> action;  // runs on the UI thread when chosen
};

class StatusMenu {
public:
    virtual ~StatusMenu() = default;

    // Creates the icon with its menu, replacing any earlier one.
    virtual void create(const std::string& icon_path, std::vector<MenuItem> items) = 0;

    // Change one item, found by id; unknown ids are ignored.
    virtual void set_title(const std::string& id, const std::string& title) = 0;
    virtual void set_enabled(const std::string& id, bool enabled) = 0;
    virtual void set_hidden(const std::string& id, bool hidden) = 0;

    // Shows another icon: the application's state, for a user whose window
    // is hidden. `description` says the same in words, for screen readers.
    virtual void set_icon(const std::string& icon_path, const std::string& description) = 0;

    // A desktop notification, for what must reach the user while the window
    // is hidden (a dictation that failed).
    virtual void notify(const std::string& title, const std::string& body) = 0;

    virtual void remove() = 0;

    // Whether the desktop runs a status area that shows the icon, so that a
    // hidden window can be reached through the menu.
    virtual bool has_status_area() const = 0;
};

}  // namespace tesk::platform
