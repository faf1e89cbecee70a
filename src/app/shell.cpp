// Start-up in its fixed order, the page-ready routine, activation,
// termination and the status-menu actions.
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>

#include "app/app_delegate.h"
#include "app/desktop_entry.h"
#include "app/page_script.h"
#include "app/session_ways.h"
#include "core/config.h"
#include "core/logging.h"
#include "core/resources.h"
#include "core/shell_word.h"
#include "core/threads.h"
#include "core/version.h"
#include "speech/vocabulary.h"
#include "storage/storage.h"

namespace tesk::app {
namespace {

// The hotkey's small client, installed beside the tesk executable.
std::string hotkey_client_path() { return (executable_path().parent_path() / "tesk-hotkey").string(); }

// Fetched on the first call rather than before main, and kept from then on. C++ runs this
// initialisation once even when threads arrive together.
auto logger() {
    static auto instance = logging::get("app");
    return instance;
}

// Runs one guarded step: a failure is logged with `failure_text` and the
// caller goes on with the next step.
template <typename Step>
void guarded(const char* failure_text, Step step) {
    // Catching everything keeps a throw inside its own step. What is left of that step is skipped,
    // so work that must run regardless of an earlier failure needs a guarded call of its own.
    try {
        step();
    } catch (...) {
        logging::log_exception(*logger(), spdlog::level::err, failure_text);
    }
}

// "2026-12-15 12:00:00.123456", local time.
std::string local_time_with_microseconds() {
    // Seconds and microseconds come from this one reading of the clock. Two readings could
    // straddle a second and pair the old second with the new fraction.
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    std::tm local{};
    // localtime_r fills the caller's buffer, where localtime would share one static result between
    // threads.
    localtime_r(&seconds, &local);
    // The remainder leaves only the part below one second: a count ending in ...7000042 gives 42,
    // which the six-digit format below pads to "000042".
    const auto micros =
        std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1000000;
    // The date and time take 19 characters and the ending null, so strftime has room to spare.
    char date[32];
    std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &local);
    return fmt::format("{}.{:06d}", date, micros);
}

}  // namespace

// Launches the application and is the last stop for whatever start-up throws: the error is logged,
// shown in an alert, and the application ends instead of running half built.
void AppDelegate::applicationDidFinishLaunching_() {
    {
        // The file is written directly and closed at the end of this block, so the line is on its
        // way to disk before start-up begins and remains even if start-up never returns.
        std::ofstream app_log(config::paths().LOG_DIR / "app.log", std::ios::app);
        app_log << local_time_with_microseconds() << ": applicationDidFinishLaunching_ STARTED\n";
    }
    try {
        _startup_init();
    } catch (...) {
        logging::log_exception(*logger(), spdlog::level::critical, "Fatal error during startup");
        // The alert has its own try because it can fail as well, for instance when the dialogs are
        // what broke. Terminate below must still be reached.
        try {
            platform_.dialogs->run_alert(
                {platform::Alert::Style::critical, "Tesk failed to start",
                 "An error occurred during initialization. Check ~/.local/state/Tesk/logs/app.log for "
                 "details.",
                 {}});
        } catch (...) {
        }
        if (terminate) terminate();
    }
}

// Needs a delegate already owned by a shared_ptr: in a constructor weak_from_this would be empty
// and the menu's actions would do nothing.
void AppDelegate::build_status_menu() {
    auto self = weak_from_this();
    // Turns a member function into a menu callback holding only a weak reference, so the menu does
    // not keep the delegate alive. Locking it holds the delegate for the length of the call, and
    // once it is gone the action does nothing.
    auto action = [self](void (AppDelegate::*member)()) {
        return [self, member] {
            if (auto delegate = self.lock()) ((*delegate).*member)();
        };
    };
    std::vector<platform::MenuItem> items;
    items.push_back({"version", fmt::format("Tesk v{}", VERSION), "", false, false, false, nullptr});
    items.push_back({"model", "", "", false, true, false, nullptr});
    items.push_back({"update", "Update Available", "", true, true, false, action(&AppDelegate::openUpdateURL_)});
    items.push_back({"", "", "", true, false, true, nullptr});
    items.push_back({"open", "Open Tesk", "", true, false, false, action(&AppDelegate::showWindow_)});
    items.push_back({"record", "Start Recording", "", true, false, false, action(&AppDelegate::startRecording_)});
    items.push_back({"copy_last", "Copy Last Transcription", "", true, false, false,
                     action(&AppDelegate::copyLastTranscription_)});
    items.push_back({"", "", "", true, false, true, nullptr});
    items.push_back({"settings", "Settings", ",", true, false, false, action(&AppDelegate::openSettings_)});
    items.push_back({"check_updates", "Check for Updates", "", true, false, false,
                     action(&AppDelegate::checkForUpdates_)});
    items.push_back({"", "", "", true, false, true, nullptr});
    // Quit has its own lambda because terminate is a callable stored in the delegate, not a member
    // function that action could take. It is tested at the click, as it may be unset.
    items.push_back({"quit", "Quit Tesk", "q", true, false, false, [self] {
                         if (auto delegate = self.lock(); delegate && delegate->terminate) delegate->terminate();
                     }});
    platform_.status_menu->create(_resource_path("menubar_icon_dark.png").string(), std::move(items));
}

// The order matters. Settings come first because the components and the hotkey read them, the
// components exist before a hotkey press can ask for a recording, and the ready line comes last
// because it reports how the registration went. Nothing is caught here: a throw skips the
// remaining steps and reaches applicationDidFinishLaunching_.
void AppDelegate::_startup_init() {
    _settings = _load_settings();
    build_status_menu();

    auto self = weak_from_this();
    platform_.web_view->create_window("Tesk", 860, 580, [self](const std::string& body) {
        if (auto delegate = self.lock()) delegate->handle_bridge_message(body);
    });
    platform_.web_view->set_minimum_size(640, 420);
    platform_.web_view->set_icon(_resource_path("app_icon.png"));
    platform_.web_view->set_window_events({[self](bool active) {
                                               auto delegate = self.lock();
                                               if (!delegate) return;
                                               if (active) {
                                                   delegate->applicationDidBecomeActive_();
                                               } else {
                                                   delegate->applicationDidResignActive_();
                                               }
                                           },
                                           [self] {
                                               auto delegate = self.lock();
                                               if (delegate && delegate->terminate)
                                                   delegate->terminate();
                                           }});
    // Set before load_file, so that the notice ending the load cannot arrive while nobody listens.
    // Either outcome leads to the page-ready routine.
    platform_.web_view->set_load_handlers(
        [self] {
            if (auto delegate = self.lock()) delegate->webView_didFinishNavigation_();
        },
        [self](const std::string& error) {
            if (auto delegate = self.lock()) delegate->webView_didFailNavigation_(error);
        });
    const auto page = _resource_path("ui.html");
    platform_.web_view->load_file(page, page.parent_path());
    // Started at login by its autostart entry, Tesk waits in the status area
    // where there is one; without one the window is the only way in.
    const bool started_at_login = config::process_env(STARTED_AT_LOGIN_ENV) == "1";
    if (!started_at_login || !platform_.status_menu->has_status_area()) platform_.web_view->show_window();

    _create_components();
    register_hotkey_at_start();

    // The guard sits inside the callback, so a failed check is logged and does not throw into the
    // main loop. The service is looked up at each tick and may be absent.
    _health_timer = platform_.main_loop->add_timer(timings_.health_interval_s, true, [self] {
        auto delegate = self.lock();
        if (!delegate || !delegate->services_.health_check) return;
        guarded("Health check failed", [&] { delegate->services_.health_check(); });
    });
    // In spite of its name, this timer watches the page load: if the page is not ready when it
    // fires, _onWebviewReady_ logs the delay.
    _mic_timer = platform_.main_loop->add_timer(timings_.page_ready_fallback_s, false, [self] {
        if (auto delegate = self.lock()) delegate->_onWebviewReady_();
    });
    std::printf("%s\n", _ready_line().c_str());
    // Standard output is buffered in blocks when it goes to a pipe or a file. Without the flush, a
    // program waiting for the ready line might not see it for a long time.
    std::fflush(stdout);
}

// Builds the working parts from the factories and starts the model load. _settings must be loaded
// by then. The account, denoiser and autocorrect factories may be empty and leave their part null,
// whereas the recorder, overlay and transcriber are required. The transcribe command calls this
// too, without the rest of start-up.
void AppDelegate::_create_components() {
    auto self = weak_from_this();
    if (factories_.make_account) _auth = factories_.make_account();
    _recorder = factories_.make_recorder();
    // The overlay's level callback captures this copy of the pointer, so it reads the recorder
    // without going through the delegate.
    auto recorder = _recorder;
    _waveform = factories_.make_overlay([recorder] { return recorder->get_latest_rms(); },
                                        [self] {
                                            if (auto delegate = self.lock()) delegate->_on_waveform_tick();
                                        });
    _transcriber = factories_.make_transcriber();
    // A missing key reads as null here, because operator[] on a mutable JSON object inserts one.
    // Missing, non-string and empty values therefore all end in config::WHISPER_MODEL.
    const Json& model = _settings["setting-model"];
    const std::string model_name =
        model.is_string() && !model.get<std::string>().empty() ? model.get<std::string>() : config::WHISPER_MODEL;
    // Returns before the model is ready. Progress can be reported before the page has loaded,
    // which is why _on_webview_ready sends the last status again.
    _transcriber->load_model_async(model_name, [self](const std::string& phase, const std::string& detail) {
        if (auto delegate = self.lock()) delegate->_on_model_progress(phase, detail);
    });
    speech::load_vocabulary();
    if (factories_.make_denoiser) {
        _denoiser = factories_.make_denoiser();
        auto denoiser = _denoiser;
        // Loading runs on its own thread so that start-up does not wait for it. The closure
        // carries the denoiser pointer and never touches the delegate.
        _safe_thread("denoiser_load", [denoiser] { denoiser->load(); });
    }
    if (factories_.make_autocorrect) {
        const Json& mode = _settings["setting-autocorrect-mode"];
        _autocorrect = factories_.make_autocorrect(mode.is_string() ? mode.get<std::string>() : "balanced");
        _autocorrect->set_on_state_change([self] {
            if (auto delegate = self.lock()) delegate->_send_autocorrect_state();
        });
        _apply_typing_language();
    }
}

// Registers the hotkey and takes over what was really obtained, which may be another key than the
// one asked for. With no registration service, only the mode is passed on.
void AppDelegate::register_hotkey_at_start() {
    // The mode goes first, so that the very first press is already handled as hold or toggle.
    if (services_.set_hotkey_mode) services_.set_hotkey_mode(_settings["setting-hotkey-mode"]);
    if (!services_.register_hotkey) return;
    auto self = weak_from_this();
    const Json requested = _settings["setting-hotkey"];
    const auto registration = services_.register_hotkey(
        requested,
        [self] {
            if (auto delegate = self.lock()) delegate->_on_record_start();
        },
        [self] {
            if (auto delegate = self.lock()) delegate->_on_record_stop();
        });
    _hotkey_refs = registration.handles;
    _hotkey_registered = registration.registered;
    // The key in force replaces the setting, in memory and in storage, so that Settings and the
    // ready line name a key that works. The next start then asks for this fallback, not for the
    // key first requested.
    if (registration.in_force != requested) {
        _settings["setting-hotkey"] = registration.in_force;
        persist_settings();
        logger()->info("Hotkey fell back to: {}", page::json_literal(registration.in_force));
    }
    logger()->info("Hotkey refs: {}", _hotkey_refs);
}

// Both navigation notices end here, and whichever comes first runs the routine.
void AppDelegate::run_page_ready(const char* failure_text) {
    if (_page_ready_ran) return;
    // Set before the routine runs, so a throw halfway does not allow a second run, which would
    // register the callbacks and start the update check again.
    _page_ready_ran = true;
    logger()->info("Page ready: sending the initial data");
    guarded(failure_text, [this] { _on_webview_ready(); });
}

// A missing mode counts as "hold". The last argument is nullopt both where the desktop offers no
// shortcut of its own and where none is installed.
std::string AppDelegate::_ready_line() const {
    return ready_line(platform_.session, _settings["setting-hotkey"],
                      _settings.value("setting-hotkey-mode", Json("hold")) == "toggle", _hotkey_registered,
                      platform_.desktop_shortcut ? platform_.desktop_shortcut->installed() : std::nullopt);
}

void AppDelegate::webView_didFinishNavigation_() {
    // Separate from _page_ready_ran: a finish that follows a failure is still logged once, but
    // run_page_ready then ignores it.
    if (_did_finish) return;
    _did_finish = true;
    logger()->info("Page loaded");
    run_page_ready("webView_didFinishNavigation_ callback failed");
}

// The page will not come: what the routine starts besides the page's data
// (autocorrect, the update check) still has to start. Its page calls are
// only logged.
void AppDelegate::webView_didFailNavigation_(const std::string& error) {
    logger()->error("WKWebView navigation failed: {}", error);
    run_page_ready("webView_didFailNavigation_ callback failed");
}

// WebKit ends every load with a finish or a failure notice, and the page is
// never reloaded, so a slow page is waited for: running the routine before
// it would lose its page calls and start its work (the update check, with
// its automatic installation) a second time when the load finishes.
void AppDelegate::_onWebviewReady_() {
    // The timer has fired, so its handle is dropped. Otherwise applicationWillTerminate_ would try
    // to cancel it.
    _mic_timer.reset();
    if (_page_ready_ran) return;
    logger()->info("The page is still loading after {} s; its data follows once it has loaded",
                   timings_.page_ready_fallback_s);
}

// Starting from an explicit array makes a machine without microphones send [] to the page; a
// default Json would be null.
void AppDelegate::_send_mic_devices() {
    Json devices = Json::array();
    for (const auto& device : _recorder->list_input_devices()) {
        devices.push_back(Json{{"id", device.id}, {"name", device.name}});
    }
    _run_js(page::call("populateMicDevices", {page::json_literal(devices)}));
}

// Dereferences platform_.desktop_shortcut unchecked, so callers test it first. Only the client's
// path goes through shell_word, which leaves "toggle" a separate argument of the command. False
// means that nothing was installed and the user has been told.
bool AppDelegate::_install_desktop_shortcut() {
    const auto combination = platform_.desktop_shortcut->install(
        "Tesk dictation", shell_word(hotkey_client_path()) + " toggle", desktop_shortcut_combinations(_settings["setting-hotkey"]));
    if (!combination) {
        _run_js(page::show_banner({"warning", "Shortcut not added",
                                   "Every combination Tesk tries is taken by another shortcut, or GNOME's settings "
                                   "could not be written.",
                                   8000, std::nullopt}));
    }
    return combination.has_value();
}

// Adds or removes the desktop's shortcut at the user's wish. Whatever the outcome, the session is
// sent again at the end, so after a failure the page shows what is in force and not what was asked
// for.
void AppDelegate::_set_desktop_shortcut(bool wanted) {
    if (!platform_.desktop_shortcut) return;
    if (!wanted) {
        if (!platform_.desktop_shortcut->remove()) {
            _run_js(page::show_banner(
                {"warning", "Shortcut not removed", "GNOME's settings could not be written.", 6000, std::nullopt}));
        }
    } else if (_install_desktop_shortcut() && _settings.value("setting-hotkey-mode", Json("hold")) != "toggle") {
        // The desktop runs the command when the combination goes down, never
        // when it comes up: one press starts, the next stops.
        _save_settings(Json{{"setting-hotkey-mode", "toggle"}});
        // The mode was changed here and not by the page, so the page has to be given the new
        // settings.
        _send_settings();
    }
    _send_desktop_session();
}

void AppDelegate::_follow_hotkey_with_desktop_shortcut() {
    // Runs the installation again with the combinations for the hotkey now in the settings, but
    // only where a shortcut is already installed. Changing the hotkey must not add one the user
    // never asked for.
    if (platform_.desktop_shortcut && platform_.desktop_shortcut->installed()) _install_desktop_shortcut();
}

void AppDelegate::_send_desktop_session() {
    if (!platform_.session.wayland) return;  // the page's own default is an X11 session
    // The hotkey's small client is installed beside the tesk executable.
    const auto shortcut =
        platform_.desktop_shortcut ? platform_.desktop_shortcut->installed() : std::optional<std::string>();
    const auto assignment = platform_.assigned_hotkey ? std::optional(platform_.assigned_hotkey->assignment())
                                                      : std::optional<platform::HotKeyAssignment>();
    const Json session = session_for_page(platform_.session, _settings["setting-hotkey"], hotkey_client_path(),
                                          shortcut, assignment);
    // Remembers whether the page has been given the time of a first command. It stays false as
    // long as that value is null.
    _told_first_hotkey_command = !session["firstCommandAt"].is_null();
    _run_js(page::call("setDesktopSession", {page::json_literal(session)}));
}

// Sends the page its initial data, then starts what had to wait for it. It runs once, through
// run_page_ready, and a throw abandons the steps that follow, with no second attempt.
void AppDelegate::_on_webview_ready() {
    _send_mic_devices();
    // The list follows microphones as they are plugged in and out.
    _recorder->on_input_devices_changed([self = weak_from_this(), main_loop = platform_.main_loop] {
        // The notice only posts a task. Whatever thread reports the change, the delegate is locked
        // and the page called from the main loop.
        main_loop->post([self] {
            if (auto delegate = self.lock()) delegate->_send_mic_devices();
        });
    });
    _run_js(page::call("setAppVersion", {page::json_string(VERSION)}));
    _send_history();
    _send_stats();
    _send_settings();
    if (platform_.assigned_hotkey) {
        // The desktop answers when it likes, and the user may change the key in its settings at any time.
        platform_.assigned_hotkey->on_assignment_changed([self = weak_from_this(), main_loop = platform_.main_loop] {
            main_loop->post([self] {
                if (auto delegate = self.lock()) delegate->_send_desktop_session();
            });
        });
    }
    // Sent after the handler is in place: an assignment that arrives in between is either included
    // here or announced by the handler, never lost.
    _send_desktop_session();
    // Wayland shows no application the keys typed into another: nothing watches them there.
    if (setting_on(_settings, "setting-autocorrect", false) && _autocorrect && platform_.session.sees_typed_keys) {
        _autocorrect->start();
    }
    _send_autocorrect_state();
    _send_auth_state();
    // This closure holds a strong reference, unlike the callbacks above, so the delegate lives at
    // least until the check has returned.
    start_background("auto_update_check", [self = shared_from_this()] { self->_check_for_updates(false); });
    if (auto status = last_status()) _set_status(status->first, status->second);
    if (!setting_on(_settings, "_onboarding_completed", false)) {
        // A stored transcription shows that the user is not new, so onboarding is marked complete
        // without being shown. One row is enough to know. When onboarding is shown, the flag is
        // left unset here.
        if (!storage::load_recent(1).empty()) {
            _settings["_onboarding_completed"] = true;
            persist_settings();
        } else {
            _run_js("showOnboarding()");
        }
    }
}

void AppDelegate::applicationDidBecomeActive_() {
    guarded("applicationDidBecomeActive_ failed", [this] {
        if (_recorder) _recorder->resume_monitor();
        // The monitor resumes on every activation, but the overlay returns only if a session was
        // running when the application lost focus.
        if (!_backgrounded_during_session) return;
        _backgrounded_during_session = false;
        // The state is read afresh, since it may have moved on in the background. A session left
        // at "recording" may now be "processing" and gets that overlay; one that has become idle
        // gets none.
        const std::string state = recording_state();
        if (state == "recording") post_overlay(&OverlayPort::show);
        if (state == "processing") post_overlay(&OverlayPort::show_processing);
    });
}

// Pauses the microphone monitor and hides the overlay, but leaves a running session alone. The
// flag tells applicationDidBecomeActive_ to bring the overlay back.
void AppDelegate::applicationDidResignActive_() {
    guarded("applicationDidResignActive_ failed", [this] {
        if (_recorder) _recorder->pause_monitor();
        if (_waveform) _waveform->hide();
        _backgrounded_during_session = recording_state() != "idle";
    });
}

bool AppDelegate::applicationShouldHandleReopen_hasVisibleWindows_() {
    guarded("applicationShouldHandleReopen_ failed", [this] {
        if (platform_.web_view->is_window_visible()) return;
        // Caught here, ahead of the outer guard, so that a window that cannot be shown is a
        // warning and not an error.
        try {
            platform_.web_view->show_window();
        } catch (...) {
            logger()->warn("Window reference stale in reopen handler");
        }
    });
    return true;
}

// Each step has its own guard, so one failure does not keep the later parts from being stopped.
// The hotkey goes first, so that no new recording begins while the parts are taken down. The null
// checks matter because start-up may have failed before the components existed, and the transcribe
// command comes here without timers.
void AppDelegate::applicationWillTerminate_() {
    guarded("Shutdown: failed to set hotkey shutdown flag", [this] {
        if (services_.shut_down_hotkey) services_.shut_down_hotkey();
    });
    guarded("Shutdown: failed to remove script message handler",
            [this] { platform_.web_view->detach_message_handler(); });
    guarded("Shutdown: failed to stop recycle timer", [this] {
        if (_recorder) _recorder->stop_recycle_timer();
    });
    guarded("Shutdown: failed to stop monitor", [this] {
        if (_recorder) _recorder->stop_monitor();
    });
    guarded("Shutdown: failed to stop autocorrect", [this] {
        if (_autocorrect) _autocorrect->stop();
    });
    guarded("Shutdown: failed to hide waveform", [this] {
        if (_waveform) _waveform->hide();
    });
    guarded("Shutdown: failed to cleanup transcriber", [this] {
        if (_transcriber) _transcriber->cleanup();
    });
    guarded("Shutdown: failed to cleanup denoiser", [this] {
        if (_denoiser) _denoiser->cleanup();
    });
    guarded("Shutdown: failed to stop health timer", [this] {
        // The handle is emptied before the cancel call, so even if that throws, a second shutdown
        // will not cancel the same timer again.
        if (_health_timer) platform_.main_loop->cancel_timer(*std::exchange(_health_timer, std::nullopt));
    });
    guarded("Shutdown: failed to invalidate mic timer", [this] {
        if (_mic_timer) platform_.main_loop->cancel_timer(*_mic_timer);
    });
}

void AppDelegate::showWindow_() { platform_.web_view->show_window(); }

void AppDelegate::openSettings_() {
    platform_.web_view->show_window();
    _run_js("switchToSettings()");
}

// Takes the same entry as a hotkey press, so a recording started from the menu follows the same
// path.
void AppDelegate::startRecording_() { _on_record_start(); }


}  // namespace tesk::app
