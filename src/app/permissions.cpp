// Permissions the dictation needs, the first-run onboarding decision's page
// side, and the alert shown when a feature fails for want of a permission.
#include "app/app_delegate.h"
#include "app/page_script.h"
#include "core/logging.h"

namespace tesk::app {
namespace {

struct MissingPermissionText {
    const char* title;
    const char* problem;  // what failed; the system's advice follows
    platform::Permission permission;
};

MissingPermissionText missing_permission_text(const std::string& feature) {
    using platform::Permission;
    if (feature == "autopaste")
        return {"Auto-Paste Not Working", "Tesk can't paste text into the active app.", Permission::input_control};
    if (feature == "microphone")
        return {"Microphone Access Denied", "Tesk needs microphone permission to record audio.",
                Permission::microphone};
    return {"Permission Required", "", Permission::input_control};
}

const char* js_bool(bool value) { return value ? "true" : "false"; }

}  // namespace

void AppDelegate::_is_accessibility_granted(std::function<void(bool granted)> done) {
    // The answer may come later (a portal); the delegate may be gone by then.
    auto answer = [self = weak_from_this(), done = std::move(done)](bool granted) {
        if (self.lock()) done(granted);
    };
    try {
        platform_.permissions->accessibility_trusted(false, answer);
    } catch (...) {
        answer(false);
    }
}

void AppDelegate::_request_mic_permission() {
    bool granted = false;
    try {
        granted = services_.open_test_microphone_stream && services_.open_test_microphone_stream();
    } catch (...) {
        granted = false;
    }
    _run_js(page::call("onMicPermissionResult", {js_bool(granted)}));
}

void AppDelegate::_request_accessibility_permission() {
    auto answer = [self = weak_from_this()](bool granted) {
        if (auto delegate = self.lock())
            delegate->_run_js(page::call("onAccessibilityPermissionResult", {js_bool(granted)}));
    };
    try {
        platform_.permissions->accessibility_trusted(true, answer);
    } catch (...) {
        answer(false);
    }
}

void AppDelegate::_check_permissions() {
    _is_accessibility_granted([self = shared_from_this()](bool accessibility) {
        // The microphone check opens a stream on the sound server, which can
        // take long (or hang while the server restarts): the page waits, the
        // window does not.
        self->start_background("check_permissions", [self, accessibility] {
            bool microphone = false;
            try {
                microphone = self->platform_.permissions->microphone_authorization() ==
                             platform::MicrophoneAuthorization::authorized;
            } catch (...) {
                microphone = false;
            }
            self->_run_js(page::call("onPermissionsStatus", {js_bool(microphone), js_bool(accessibility)}));
        });
    });
}

void AppDelegate::_complete_onboarding() {
    _settings["_onboarding_completed"] = true;
    persist_settings();
    _run_js("dismissOnboarding()");
}

void AppDelegate::_notify_missing_permission(const std::string& feature) {
    const MissingPermissionText text = missing_permission_text(feature);
    auto platform = platform_;
    platform_.main_loop->post([platform, text] {
        try {
            const auto advice = platform.permissions->advice(text.permission);
            const std::string problem = text.problem;
            const std::string informative =
                problem.empty() ? "Please check System Settings." : problem + "\n\n" + advice.what_to_do;
            // Where the system has no settings for it, there is nothing to open.
            std::vector<std::string> buttons{"Open System Settings", "Dismiss"};
            if (!advice.has_settings) buttons.erase(buttons.begin());
            const int answer =
                platform.dialogs->run_alert({platform::Alert::Style::warning, text.title, informative, buttons});
            if (advice.has_settings && answer == 0) platform.permissions->open_settings(text.permission);
        } catch (...) {
            logging::log_exception(*logging::get("app"), spdlog::level::warn, "Permission alert failed");
        }
    });
}

}  // namespace tesk::app
