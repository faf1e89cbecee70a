// The one way to call the page: scripts are posted to the UI thread and
// evaluated there in posting order.
#include "app/app_delegate.h"
#include "app/page_script.h"
#include "core/logging.h"
#include "core/utf8_text.h"

namespace tesk::app {

void AppDelegate::_run_js(const std::string& script) {
    auto web_view = platform_.web_view;
    platform_.main_loop->post([web_view, script] {
        if (!web_view) return;
        web_view->evaluate_script(script, [script](const std::optional<std::string>& error) {
            if (!error) return;
            logging::get("app")->warn("JS error: {} (script: {}\u2026)", *error,
                                      utf8_prefix(script, 100));
        });
    });
}

void AppDelegate::_set_status(const std::string& state, const std::string& text) {
    {
        std::lock_guard guard(status_lock_);
        _last_status = {state, text};
    }
    _run_js(page::call("setStatus", {page::json_string(state), page::json_string(text)}));
}

std::optional<std::pair<std::string, std::string>> AppDelegate::last_status() {
    std::lock_guard guard(status_lock_);
    return _last_status;
}

}  // namespace tesk::app
