#pragma once
// The application controller: one object for the life of the process that
// owns the settings and the long-lived components, runs the dictation
// controller, answers the page and drives start-up and termination. Its
// members are defined in several files by concern: dictation.cpp (the
// controller), page_calls.cpp, bridge.cpp (page actions and senders),
// shell.cpp (start-up, page-ready, activation, termination, menu),
// permissions.cpp and files.cpp (export and audio-file upload).
// Unless a member says otherwise it runs on the UI thread.

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <string>

#include "app/ports.h"
#include "core/settings.h"
#include "platform/platform.h"
#include "speech/early_transcription.h"

namespace tesk::app {

// What became of one recording or audio file: a saved transcript, or the
// error entry the page was given (empty when it got none). A transcript the
// history could not store has its text and the reason in `error`, no row.
struct ProcessOutcome {
    std::optional<int64_t> row_id;  // set when a transcript was saved
    std::string text;
    double duration_s = 0;
    std::string app_name;
    std::string mode;
    std::string language;  // code of the language transcribed
    std::string error;

    static ProcessOutcome failure(std::string message) {
        ProcessOutcome outcome;
        outcome.error = std::move(message);
        return outcome;
    }
};

// The controller's waits, injectable so that tests need not sleep.
struct AppTimings {
    double debounce_s = 0.3;             // between accepted starts and stops
    double semaphore_wait_s = 10.0;      // for the one-at-a-time pipeline
    double model_wait_s = 30.0;          // for the speech model to finish loading
    double reactivate_pause_s = 0.1;     // between reactivating the target and pasting
    double model_reload_wait_s = 120.0;  // for a model changed in the settings
    double page_ready_fallback_s = 1.0;  // before pushing data to a page that never said it loaded
    double health_interval_s = 60.0;
    std::function<double()> monotonic_s;          // the clock; steady_clock when empty
    std::function<void(double seconds)> sleep_s;  // the pause; a real sleep when empty
};

class AppDelegate : public std::enable_shared_from_this<AppDelegate> {
public:
    AppDelegate(platform::Platform platform, AppFactories factories, AppServices services,
                AppTimings timings = {});

    // Start-up and lifecycle (shell.cpp).
    void applicationDidFinishLaunching_();
    void _startup_init();
    void _create_components();  // start-up steps 9 to 16
    void _on_webview_ready();   // the page-ready routine; run_page_ready runs it once
    void _send_mic_devices();
    // The line printed once started: the hotkey in force, as the page names it.
    std::string _ready_line() const;
    void _onWebviewReady_();    // its 1.0 s watch on a slow page
    void webView_didFinishNavigation_();
    void webView_didFailNavigation_(const std::string& error);
    void applicationDidBecomeActive_();
    void applicationDidResignActive_();
    bool applicationShouldHandleReopen_hasVisibleWindows_();
    void applicationWillTerminate_();
    void showWindow_();
    void openSettings_();
    void startRecording_();
    void openUpdateURL_();
    void checkForUpdates_();
    // Called when the application should end (menu "Quit Tesk", a failed start).
    std::function<void()> terminate;

    // Dictation controller (dictation.cpp).
    void _on_record_start();
    void _on_record_stop();
    void _force_stop_recording();
    // What worked on a recording while it was made, each absent when it did
    // not run: the denoiser's stream, and the transcription at the pauses.
    struct RecordingFollowers {
        std::shared_ptr<DenoiserPort::Stream> denoising;
        std::shared_ptr<speech::EarlyTranscription> transcription;
    };
    // Background thread: stops the recorder, checks the audio, runs the pipeline.
    void _stop_and_process(std::optional<text::AppContext> context,
                           std::optional<platform::RunningApplication> prev_app, Settings settings,
                           std::optional<double> pre_record_gain, RecordingFollowers followers);
    // Background thread: one recording from audio to the page. Context and
    // settings may be absent (no context; the default settings); `followers`
    // are what followed the recording, if anything did.
    // Returns what became of it, as the page was told.
    ProcessOutcome _process(AudioBuffer audio, std::optional<text::AppContext> context,
                            std::optional<Settings> settings, RecordingFollowers followers = {});
    // Any thread.
    void _reset_to_idle(const std::optional<std::string>& error_msg = std::nullopt);
    void _on_model_progress(const std::string& phase, const std::string& detail);
    void _show_model_state_in_menu(const std::string& text);
    // Creates or removes the autostart entry; a failure is shown on the page.
    void _apply_start_at_login(bool enabled);
    // Reloads the model `name`, the status line following its progress.
    void _reload_model(const std::string& name);
    // After a failed load (offline, host refused), the page's Retry: loads the
    // chosen model again.
    void _retry_model_load();
    void _on_waveform_tick();
    void copyLastTranscription_();

    // Talking to the page; any thread (page_calls.cpp).
    void _set_status(const std::string& state, const std::string& text);
    void _run_js(const std::string& script);

    // The page's messages and the senders (bridge.cpp). Never throws.
    void handle_bridge_message(const std::string& body);
    void _send_history();
    void _search_history(const std::string& query);
    void _send_stats();
    void _send_vocab();
    void _send_settings();
    void _send_autocorrect_state();
    void _send_auth_state();
    void _save_settings(const Json& settings);
    void _update_hotkey(const Json& hotkey);
    void _resume_hotkey();
    void _toggle_autocorrect(const Json& enabled);
    void _set_autocorrect_mode(const Json& mode);
    // Tells autocorrect whether the user writes English now: from the
    // language settings and the last dictation's language. UI thread.
    void _apply_typing_language();

    // Permissions and onboarding (permissions.cpp).
    // Whether the keyboard may be used, without asking the user, told to
    // `done` on the UI thread when the system answers (a portal answers later).
    void _is_accessibility_granted(std::function<void(bool granted)> done);
    void _request_mic_permission();  // background thread
    void _request_accessibility_permission();
    void _check_permissions();  // the microphone part on a background thread
    void _complete_onboarding();
    void _notify_missing_permission(const std::string& feature);  // any thread

    // A link handed to Tesk ("tesk://auth-callback…", url_callback.cpp): signs
    // in on a background thread and tells the page. UI thread.
    void _handle_url_callback(const std::string& url);

    // Updates (updates.cpp). The check runs on a background thread.
    void _check_for_updates(bool manual);
    void _maybe_show_whats_new(const std::string& version, const Json& reply);
    void _show_update_alert(const std::string& version);  // any thread
    bool _updates_installed_elsewhere() const;
    void _download_and_install_update();  // background thread
    void _show_relaunch_alert(const std::filesystem::path& install_path);  // any thread
    void _relaunch(const std::filesystem::path& install_path);
    void _show_update_error(const std::string& message);  // any thread

    // Export and audio-file upload (files.cpp).
    void _export_transcripts(const std::string& content, const std::string& format);
    // The whole history in the command line's export form: the page holds
    // only the rows it was sent.
    void _export_history(const std::string& format);
    void _open_upload_file_picker();
    // Background thread; `settings` is a copy of the map taken on the UI thread.
    ProcessOutcome _process_uploaded_file(const std::filesystem::path& path, Settings settings);

    // The state machine's state ("idle", "recording", "processing").
    std::string recording_state();
    std::optional<std::pair<std::string, std::string>> last_status();

    // How many of the controller's background threads are still running;
    // tests drain them to zero.
    int background_work() const { return background_work_.load(); }

    // The settings map; UI thread.
    Settings _settings;

    // Long-lived components, created by _create_components.
    std::shared_ptr<AccountPort> _auth;
    std::shared_ptr<RecorderPort> _recorder;
    std::shared_ptr<OverlayPort> _waveform;
    std::shared_ptr<TranscriberPort> _transcriber;
    std::shared_ptr<DenoiserPort> _denoiser;
    std::shared_ptr<AutocorrectPort> _autocorrect;
    // The language of the latest transcript (a code, empty when unknown);
    // UI thread.
    std::string _last_dictation_language;

private:
    // Runs `body` on a detached thread counted by background_work().
    void start_background(std::string name, std::function<void()> body);
    // The save panel, then `content()` written to the chosen file; banners say how it went.
    void save_export(const std::string& format, std::function<std::string()> content);
    double now_s() const;
    void pause_s(double seconds) const;
    void post_overlay(void (OverlayPort::*call)());
    void set_state(const char* state);
    void add_error_entry(const std::string& message);
    void start_mic_mode_hint(const Settings& settings);
    bool passes_audio_checks(const AudioBuffer& audio);
    void start_denoising();
    // Transcribes at the speaker's pauses while the key is held, unless the
    // recording is denoised (its samples are then the denoiser's until the
    // release) or no model is ready.
    void start_early_transcription();
    ProcessOutcome run_pipeline(AudioBuffer audio, const std::optional<text::AppContext>& context,
                                const Settings& settings, const RecordingFollowers& followers);
    FormatResult format_by_mode(const speech::Transcript& transcript, const std::optional<text::AppContext>& context,
                                const Settings& settings);
    void paste_result(const std::string& result);
    void write_export(const std::string& format, const std::function<std::string()>& content);
    void start_upload();
    void dispatch_action(const std::string& action, const Json& message);
    void persist_settings();
    void build_status_menu();
    void register_hotkey_at_start();
    void leave_on_clipboard(const std::string& result);
    // The desktop session, the ways in force and the hotkey's bindings lines, for Settings.
    void _send_desktop_session();
    // Adds Tesk's shortcut to the desktop's settings (and turns toggle mode
    // on: such shortcuts report presses only), or removes it.
    void _set_desktop_shortcut(bool wanted);
    // Puts Tesk's shortcut on the first free combination for the hotkey in
    // force; false (and a banner) when none could be set.
    bool _install_desktop_shortcut();
    // A shortcut already there follows the hotkey in force.
    void _follow_hotkey_with_desktop_shortcut();
    // Runs the page-ready routine unless it ran already; a failure is logged
    // with `failure_text`.
    void run_page_ready(const char* failure_text);

    const platform::Platform platform_;
    const AppFactories factories_;
    const AppServices services_;
    const AppTimings timings_;

    // Guards _recording_state and _last_state_transition.
    std::mutex _recording_lock;
    std::string _recording_state = "idle";
    double _last_state_transition = 0.0;
    std::counting_semaphore<1> _process_semaphore{1};

    // Written at a start (UI thread) and by the stop stage's thread; only one
    // recording is in flight at a time.
    std::optional<platform::RunningApplication> _prev_app;
    std::optional<double> _pre_record_gain;
    RecordingFollowers _followers;  // the recording's, while it is made

    std::atomic<int> background_work_{0};

    // What the last check found newer; set once found, never cleared.
    mutable std::mutex update_lock_;
    std::optional<std::string> _update_version;         // guarded by update_lock_
    std::optional<std::string> _update_release_notes;   // guarded by update_lock_
    std::optional<std::string> _update_dmg_url;         // guarded by update_lock_
    std::optional<std::string> _update_archive_url;     // guarded by update_lock_
    bool update_from_repository_ = false;              // guarded by update_lock_
    std::atomic<bool> installing_update_{false};       // one installation at a time
    std::mutex status_lock_;  // _set_status runs on any thread
    std::optional<std::pair<std::string, std::string>> _last_status;

    // Shell state; UI thread.
    bool _did_finish = false;  // the navigation delegate saw the first load
    bool _page_ready_ran = false;  // the page-ready routine ran (once per process: the page never reloads)
    bool _backgrounded_during_session = false;
    std::string _hotkey_refs;
    bool _hotkey_registered = false;  // a hotkey registration is in force
    bool _told_first_hotkey_command = false;  // the page knows the bindings' first press arrived
    std::optional<platform::MainLoop::TimerId> _health_timer;
    std::optional<platform::MainLoop::TimerId> _mic_timer;
    // Sends the level to the settings page while the page's monitor runs.
    std::optional<platform::MainLoop::TimerId> _level_timer;
};

}  // namespace tesk::app
