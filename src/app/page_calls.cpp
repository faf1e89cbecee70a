// The one way to call the page: scripts are posted to the UI thread and
// evaluated there in posting order.
#include "app/app_delegate.h"
#include "app/page_script.h"
#include "core/logging.h"
#include "core/resources.h"

namespace tesk::app {

void AppDelegate::_run_js(const std::string& script) {
    auto web_view = platform_.web_view;
    platform_.main_loop->post([web_view, script] {
        if (!web_view) return;
        // Scripts carry transcripts and history: the log names the function
        // and the kind of error, never the arguments or the message that may
        // quote them.
        web_view->evaluate_script(script, [function = page::function_name(script)](
                                              const std::optional<std::string>& error) {
            if (!error) return;
            logging::get("app")->warn("JS error in {}: {}", function, page::error_kind(*error));
        });
    });
}

namespace {

// The status-area icon of a state the page shows; failures are "ready" with
// their message.
struct StatusIcon {
    const char* file;
    const char* description;
    bool operator==(const StatusIcon&) const = default;
};

bool is_failed_dictation(const std::string& text) {
    return text == "Error occurred" || text == "Microphone unavailable";
}

StatusIcon status_icon(const std::string& state, const std::string& text) {
    if (state == "recording") return {"icons/hicolor/44x44/status/tesk-status-recording.png", "Tesk is recording"};
    if (state == "processing") return {"icons/hicolor/44x44/status/tesk-status-processing.png", "Tesk is working"};
    if (is_failed_dictation(text) || text == "Model error")
        return {"icons/hicolor/44x44/status/tesk-status-error.png", "Tesk: something went wrong"};
    return {"menubar_icon_dark.png", "Tesk is ready"};
}

}  // namespace

void AppDelegate::_set_status(const std::string& state, const std::string& text) {
    std::optional<std::pair<std::string, std::string>> previous;
    {
        std::lock_guard guard(status_lock_);
        previous = _last_status;
        _last_status = {state, text};
    }
    _run_js(page::call("setStatus", {page::json_string(state), page::json_string(text)}));

    // A user with the window hidden learns the state from the icon, and of a
    // failure from a notification.
    const StatusIcon icon = status_icon(state, text);
    const bool icon_changed = !previous || status_icon(previous->first, previous->second) != icon;
    const bool failed = is_failed_dictation(text);
    if (!icon_changed && !failed) return;
    auto menu = platform_.status_menu;
    platform_.main_loop->post([menu, icon, icon_changed, failed, text] {
        if (!menu) return;
        if (icon_changed) menu->set_icon(_resource_path(icon.file).string(), icon.description);
        if (failed) menu->notify(text, text == "Microphone unavailable"
                                           ? "Tesk could not record from the microphone. Check it in Tesk's settings."
                                           : "The dictation failed. Open Tesk to see what happened.");
    });
}

std::optional<std::pair<std::string, std::string>> AppDelegate::last_status() {
    std::lock_guard guard(status_lock_);
    return _last_status;
}

}  // namespace tesk::app
