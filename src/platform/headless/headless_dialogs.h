#pragma once
// Dialogs answered by script: every alert and panel is recorded, and answers
// are taken from queues the test fills (defaults: first button, cancel).
// Thread-safe.

#include <deque>
#include <mutex>
#include <vector>

#include "platform/dialogs.h"
#include "platform/headless/headless_ui_thread.h"

namespace tesk::platform {

class HeadlessDialogs final : public Dialogs {
public:
    // Set by make_headless_platform: every seam call checks its thread.
    std::shared_ptr<UiThreadCheck> ui_thread_check;

    int run_alert(const Alert& alert) override;
    std::optional<std::filesystem::path> save_panel(
        const std::string& suggested_name, const std::vector<std::string>& allowed_extensions) override;
    std::optional<std::filesystem::path> open_panel(
        const std::string& title, const std::vector<std::string>& allowed_extensions) override;

    void answer_next_alert(int button_index);
    void answer_next_panel(std::optional<std::filesystem::path> choice);

    struct PanelRequest {
        enum class Kind { save, open };
        Kind kind;
        std::string name_or_title;
        std::vector<std::string> allowed_extensions;
    };
    std::vector<Alert> alerts() const;
    std::vector<PanelRequest> panels() const;

private:
    mutable std::mutex mutex_;
    std::deque<int> alert_answers_;
    std::deque<std::optional<std::filesystem::path>> panel_answers_;
    std::vector<Alert> alerts_;
    std::vector<PanelRequest> panels_;
};

}  // namespace tesk::platform
