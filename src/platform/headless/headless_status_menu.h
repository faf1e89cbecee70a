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
    void remove() override;
    bool has_status_area() const override { return status_area; }

    bool status_area = true;  // what has_status_area answers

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
};

}  // namespace tesk::platform
