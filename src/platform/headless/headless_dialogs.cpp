/*
 * Plays back scripted answers instead of showing dialogs. Alerts draw on one queue and both kinds
 * of panel share another, each used up front first, so a test queues panel answers in the order
 * the save and open calls will come. A dialog call never waits: with its queue empty it returns
 * its default at once. The request is recorded before an answer is looked up, so unanswered ones
 * are listed too.
 */
#include "platform/headless/headless_dialogs.h"

namespace tesk::platform {

int HeadlessDialogs::run_alert(const Alert& alert) {
    check_ui_thread(ui_thread_check, "run_alert");
    std::lock_guard guard(mutex_);
    alerts_.push_back(alert);
    if (alert_answers_.empty()) return 0;
    // The queued index is returned as it is, so -1 plays an alert that could not be shown.
    const int answer = alert_answers_.front();
    alert_answers_.pop_front();
    return answer;
}

std::optional<std::filesystem::path> HeadlessDialogs::save_panel(
    const std::string& suggested_name, const std::vector<std::string>& allowed_extensions) {
    check_ui_thread(ui_thread_check, "save_panel");
    std::lock_guard guard(mutex_);
    panels_.push_back({PanelRequest::Kind::save, suggested_name, allowed_extensions});
    // An empty queue and a queued nullopt both read as cancelled.
    if (panel_answers_.empty()) return std::nullopt;
    auto answer = panel_answers_.front();
    panel_answers_.pop_front();
    return answer;
}

std::optional<std::filesystem::path> HeadlessDialogs::open_panel(
    const std::string& title, const std::vector<std::string>& allowed_extensions) {
    check_ui_thread(ui_thread_check, "open_panel");
    std::lock_guard guard(mutex_);
    panels_.push_back({PanelRequest::Kind::open, title, allowed_extensions});
    if (panel_answers_.empty()) return std::nullopt;
    auto answer = panel_answers_.front();
    panel_answers_.pop_front();
    return answer;
}

void HeadlessDialogs::answer_next_alert(int button_index) {
    std::lock_guard guard(mutex_);
    alert_answers_.push_back(button_index);
}

void HeadlessDialogs::answer_next_panel(std::optional<std::filesystem::path> choice) {
    std::lock_guard guard(mutex_);
    panel_answers_.push_back(std::move(choice));
}

std::vector<Alert> HeadlessDialogs::alerts() const {
    std::lock_guard guard(mutex_);
    return alerts_;
}

std::vector<HeadlessDialogs::PanelRequest> HeadlessDialogs::panels() const {
    std::lock_guard guard(mutex_);
    return panels_;
}

}  // namespace tesk::platform
