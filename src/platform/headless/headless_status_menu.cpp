/*
 * Holds the menu as a plain list that the application fills and changes by item id, while a test
 * reads it and picks from it. Calls from the application side first report their thread to the
 * shared check, which only records, so the change still happens off the UI thread. There is no
 * lock here.
 */
#include "platform/headless/headless_status_menu.h"

namespace tesk::platform {

void HeadlessStatusMenu::create(const std::string& icon_path, std::vector<MenuItem> items) {
    check_ui_thread(ui_thread_check, "create");
    exists_ = true;
    items_ = std::move(items);
    icon_path_ = icon_path;
}

MenuItem* HeadlessStatusMenu::find_mutable(const std::string& id) {
    for (auto& item : items_) {
        // Separators are skipped, so an id never resolves to one; of duplicate ids the first wins.
        // The pointer goes into items_ and is good only until create or remove changes the list.
        if (!item.separator && item.id == id) return &item;
    }
    return nullptr;
}

const MenuItem* HeadlessStatusMenu::find(const std::string& id) const {
    // The cast is sound because the lookup changes nothing and the result is const again.
    return const_cast<HeadlessStatusMenu*>(this)->find_mutable(id);
}

void HeadlessStatusMenu::set_title(const std::string& id, const std::string& title) {
    check_ui_thread(ui_thread_check, "set_title");
    // An unknown id is silently ignored, here and in the two setters below.
    if (auto* item = find_mutable(id)) item->title = title;
}

void HeadlessStatusMenu::set_enabled(const std::string& id, bool enabled) {
    check_ui_thread(ui_thread_check, "set_enabled");
    if (auto* item = find_mutable(id)) item->enabled = enabled;
}

void HeadlessStatusMenu::set_hidden(const std::string& id, bool hidden) {
    check_ui_thread(ui_thread_check, "set_hidden");
    if (auto* item = find_mutable(id)) item->hidden = hidden;
}

void HeadlessStatusMenu::set_icon(const std::string& icon_path, const std::string& description) {
    check_ui_thread(ui_thread_check, "set_icon");
    icon_path_ = icon_path;
    icon_description_ = description;
}

void HeadlessStatusMenu::notify(const std::string& title, const std::string& body) {
    check_ui_thread(ui_thread_check, "notify");
    notifications_.push_back({title, body});
}

void HeadlessStatusMenu::remove() {
    check_ui_thread(ui_thread_check, "remove");
    exists_ = false;
    items_.clear();
}

bool HeadlessStatusMenu::choose(const std::string& id) {
    auto* item = find_mutable(id);
    // An item without an action also counts as not chosen, since calling an empty function would
    // throw.
    if (!item || item->hidden || !item->enabled || !item->action) return false;
    auto action = item->action;  // the action may rebuild the menu
    action();
    return true;
}

}  // namespace tesk::platform
