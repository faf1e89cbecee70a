// Permissions the dictation needs, the first-run onboarding decision's page
// side, and the alert shown when a feature fails for want of a permission.
#include "app/app_delegate.h"
#include "app/page_script.h"
#include "core/logging.h"

namespace tesk::app {
namespace {

// Where "Open System Settings" leads. The desktop's own handler opens these
// addresses; on Linux the platform maps them to its settings panels.
constexpr const char* ACCESSIBILITY_PANE =
    "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility";
constexpr const char* MICROPHONE_PANE =
    "x-apple.systempreferences:com.apple.preference.security?Privacy_Microphone";

struct MissingPermissionText {
    const char* title;
    const char* text;
};

MissingPermissionText missing_permission_text(const std::string& feature) {
    if (feature == "hotkey") {
        return {"Hotkey Not Working",
                "Tesk can't detect the Option+Space hotkey.\n\n"
                "Go to System Settings > Privacy & Security > Accessibility and make sure Tesk is enabled.\n\n"
                "If Tesk is already listed, remove it and add it again."};
    }
    if (feature == "autopaste") {
        return {"Auto-Paste Not Working",
                "Tesk can't paste text into the active app.\n\n"
                "Go to System Settings > Privacy & Security > Accessibility and make sure Tesk is enabled.\n\n"
                "If Tesk is already listed, remove it and add it again."};
    }
    if (feature == "microphone") {
        return {"Microphone Access Denied",
                "Tesk needs microphone permission to record audio.\n\n"
                "Go to System Settings > Privacy & Security > Microphone and enable Tesk."};
    }
    return {"Permission Required", "Please check System Settings."};
}

const char* js_bool(bool value) { return value ? "true" : "false"; }

}  // namespace

bool AppDelegate::_is_accessibility_granted() {
    try {
        return platform_.permissions->accessibility_trusted(false);
    } catch (...) {
        return false;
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
    bool granted = false;
    try {
        granted = platform_.permissions->accessibility_trusted(true);
    } catch (...) {
        granted = false;
    }
    _run_js(page::call("onAccessibilityPermissionResult", {js_bool(granted)}));
}

void AppDelegate::_check_permissions() {
    const bool accessibility = _is_accessibility_granted();
    bool microphone = false;
    try {
        microphone = platform_.permissions->microphone_authorization() ==
                     platform::MicrophoneAuthorization::authorized;
    } catch (...) {
        microphone = false;
    }
    _run_js(page::call("onPermissionsStatus", {js_bool(microphone), js_bool(accessibility)}));
}

void AppDelegate::_complete_onboarding() {
    _settings["_onboarding_completed"] = true;
    persist_settings();
    _run_js("dismissOnboarding()");
}

void AppDelegate::_notify_missing_permission(const std::string& feature) {
    const MissingPermissionText text = missing_permission_text(feature);
    const std::string pane = feature == "microphone" ? MICROPHONE_PANE : ACCESSIBILITY_PANE;
    auto platform = platform_;
    platform_.main_loop->post([platform, text, pane] {
        try {
            const int answer = platform.dialogs->run_alert(
                {platform::Alert::Style::warning, text.title, text.text, {"Open System Settings", "Dismiss"}});
            if (answer == 0) platform.workspace->open_url(pane);
        } catch (...) {
            logging::log_exception(*logging::get("app"), spdlog::level::warn, "Permission alert failed");
        }
    });
}

}  // namespace tesk::app
