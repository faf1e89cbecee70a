#pragma once
// The application controller: one object for the life of the process that
// owns the settings and the long-lived components and runs the dictation
// controller. Its members are defined in several files by concern
// (dictation.cpp for the controller, page_calls.cpp for talking to the page).
// Unless a member says otherwise it runs on the UI thread.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <string>

#include "app/dictation_ports.h"
#include "core/settings.h"
#include "platform/platform.h"

namespace tesk::app {

// The controller's waits, injectable so that tests need not sleep.
struct DictationTimings {
    double debounce_s = 0.3;             // between accepted starts and stops
    double semaphore_wait_s = 10.0;      // for the one-at-a-time pipeline
    double model_wait_s = 30.0;          // for the speech model to finish loading
    double reactivate_pause_s = 0.1;     // between reactivating the target and pasting
    std::function<double()> monotonic_s;          // the clock; steady_clock when empty
    std::function<void(double seconds)> sleep_s;  // the pause; a real sleep when empty
};

// The long-lived components the controller drives.
struct DictationComponents {
    std::shared_ptr<RecorderPort> recorder;
    std::shared_ptr<DenoiserPort> denoiser;
    std::shared_ptr<TranscriberPort> transcriber;
    std::shared_ptr<OverlayPort> overlay;
};

class AppDelegate : public std::enable_shared_from_this<AppDelegate> {
public:
    AppDelegate(platform::Platform platform, DictationComponents components,
                DictationServices services, Settings settings, DictationTimings timings = {});

    // Dictation controller.
    void _on_record_start();
    void _on_record_stop();
    void _force_stop_recording();
    // Background thread: stops the recorder, checks the audio, runs the pipeline.
    void _stop_and_process(std::optional<text::AppContext> context,
                           std::optional<platform::RunningApplication> prev_app, Settings settings,
                           std::optional<double> pre_record_gain);
    // Background thread: one recording from audio to the page. Context and
    // settings may be absent (no context; the default settings).
    void _process(AudioBuffer audio, std::optional<text::AppContext> context,
                  std::optional<Settings> settings);
    // Any thread.
    void _reset_to_idle(const std::optional<std::string>& error_msg = std::nullopt);
    void _on_model_progress(const std::string& phase, const std::string& detail);
    void _on_waveform_tick();
    void copyLastTranscription_();

    // Talking to the page; any thread.
    void _set_status(const std::string& state, const std::string& text);
    void _run_js(const std::string& script);

    // The state machine's state ("idle", "recording", "processing").
    std::string recording_state();
    std::optional<std::pair<std::string, std::string>> last_status();

    // How many of the controller's background threads (stop stages, pipelines,
    // microphone-mode probes) are still running; tests drain them to zero.
    int background_work() const { return background_work_.load(); }

    // The settings map; UI thread.
    Settings _settings;

private:
    // Runs `body` on a detached thread counted by background_work().
    void start_background(std::string name, std::function<void()> body);
    double now_s() const;
    void post_overlay(void (OverlayPort::*call)());
    void set_state(const char* state);
    void show_banner(const std::string& banner_literal);
    void add_error_entry(const std::string& message_literal);
    void start_mic_mode_hint(const Settings& settings);
    bool passes_audio_checks(const AudioBuffer& audio);
    void run_pipeline(AudioBuffer audio, const std::optional<text::AppContext>& context,
                      const Settings& settings);
    FormatResult format_by_mode(const std::string& raw, const std::optional<text::AppContext>& context,
                                const Settings& settings);
    void paste_result(const std::string& result);

    const platform::Platform platform_;
    const DictationComponents components_;
    const DictationServices services_;
    const DictationTimings timings_;

    // Guards _recording_state and _last_state_transition.
    std::mutex _recording_lock;
    std::string _recording_state = "idle";
    double _last_state_transition = 0.0;
    std::counting_semaphore<1> _process_semaphore{1};

    // Written at a start (UI thread) and by the stop stage's thread; only one
    // recording is in flight at a time.
    std::optional<platform::RunningApplication> _prev_app;
    std::optional<double> _pre_record_gain;

    std::atomic<int> background_work_{0};

    std::mutex status_lock_;  // _set_status runs on any thread
    std::optional<std::pair<std::string, std::string>> _last_status;
};

}  // namespace tesk::app
