#pragma once
// The status menu as a list of items a test can read and choose from.
// UI thread, like the interface.

#include "platform/headless/headless_ui_thread.h"
#include "platform/status_menu.h"

namespace tesk::platform {

class HeadlessStatusMenu final : public StatusMenu {
public:
    // Set by make_headless_platform: every seam call checks its thread.
    std::shared_ptr<UiThreadCheck> ui_thread_check;

    void create(const std::string& icon_path, std::vector<MenuItem> items) override;
    void set_title(const std::string& id, const std::string& title) override;
    void set_enabled(const std::string& id, bool enabled) override;
    void set_hidden(const std::string& id, bool hidden) override;
    void set_icon(const std::string& icon_path, const std::string& description) override;
    void notify(const std::string& title, const std::string& body) override;
    void remove() override;
    bool has_status_area() const override { return status_area; }

    bool status_area = true;  // what has_status_area answers

    const std::string& icon_path() const { return icon_path_; }
    const std::string& icon_description() const { return icon_description_; }
    struct Notification {
        std::string title;
        std::string body;
    };
    const std::vector<Notification>& notifications() const { return notifications_; }

    bool exists() const { return exists_; }
    const std::vector<MenuItem>& items() const { return items_; }
    const MenuItem* find(const std::string& id) const;

    // Chooses an item as the user would. Returns false when it is missing,
    // hidden or disabled.
    bool choose(const std::string& id);

private:
    MenuItem* find_mutable(const std::string& id);

    bool exists_ = false;
    std::vector<MenuItem> items_;
    std::string icon_path_;
    std::string icon_description_;
    std::vector<Notification> notifications_;
};

}  // namespace tesk::platform
