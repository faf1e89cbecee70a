// The dictation controller: the idle/recording/processing state machine, the
// stop stage that checks the captured audio, and the pipeline that turns one
// recording into a saved, pasted transcript.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fmt/format.h>
#include <thread>

#include "app/app_delegate.h"
#include "app/language_settings.h"
#include "app/page_script.h"
#include "core/config.h"
#include "core/logging.h"
#include "core/threads.h"
#include "core/trace.h"
#include "core/utf8_text.h"
#include "hotkey/hotkey.h"
#include "speech/vocabulary.h"
#include "storage/storage.h"

namespace tesk::app {
namespace {

constexpr int SAMPLE_RATE = 16000;
constexpr size_t MIN_SAMPLES = 8000;  // 0.5 s
// Compared with the RMS of the whole recording, so long pauses around a few words pull the value
// down.
constexpr double QUIET_RMS = 0.002;

auto logger() {
    static auto instance = logging::get("app");
    return instance;
}

std::string setting_text(const Settings& settings, const char* key, const char* fallback) {
    auto it = settings.find(key);
    // A value of another type counts as missing.
    if (it == settings.end() || !it->is_string()) return fallback;
    return it->get<std::string>();
}

// An exception_ptr gives up its message only by being thrown again. Exceptions outside
// std::exception have none, hence the fixed text.
std::string error_text(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

// Needs at least one sample: an empty buffer would divide zero by zero. passes_audio_checks keeps
// to this by testing the length first.
double rms(const AudioBuffer& audio) {
    double sum = 0;
    for (float sample : audio) sum += static_cast<double>(sample) * sample;
    return std::sqrt(sum / static_cast<double>(audio.size()));
}

page::Banner warning(const char* title, std::optional<std::string> description, int auto_hide_ms,
                     std::optional<std::string> icon = std::nullopt) {
    return {"warning", title, std::move(description), auto_hide_ms, std::move(icon)};
}

}  // namespace

// Only stores what it is given. Work that needs shared_from_this, such as start_background, cannot
// start here, because no shared pointer owns the object yet.
AppDelegate::AppDelegate(platform::Platform platform, AppFactories factories, AppServices services,
                         AppTimings timings)
    : _settings(_DEFAULT_SETTINGS()),
      platform_(std::move(platform)),
      factories_(std::move(factories)),
      services_(std::move(services)),
      timings_(std::move(timings)) {}

// Runs `body` on its own thread and counts it in background_work_ until it ends. The count goes up
// before the thread starts, so there is no moment at which started work is uncounted. The thread
// owns the delegate while it runs.
void AppDelegate::start_background(std::string name, std::function<void()> body) {
    ++background_work_;
    auto counted = [self = shared_from_this(), body = std::move(body)] {
        // The destructor lowers the count, so it is also lowered when `body` throws.
        struct Done {
            std::atomic<int>& counter;
            ~Done() { --counter; }
        } done{self->background_work_};
        body();
    };
    try {
        if (services_.start_thread) {
            services_.start_thread(std::move(name), std::move(counted));
        } else {
            _safe_thread(std::move(name), std::move(counted));
        }
    } catch (...) {
        // No thread was started, so nothing else would take back the increment above.
        --background_work_;
        throw;
    }
}

// The hooks in timings_ replace the real sleep and clock when they are set.
void AppDelegate::pause_s(double seconds) const {
    if (timings_.sleep_s) {
        timings_.sleep_s(seconds);
    } else {
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    }
}

double AppDelegate::now_s() const {
    if (timings_.monotonic_s) return timings_.monotonic_s();
    // The steady clock does not jump when the system time is changed; the debounce compares two of
    // its readings.
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string AppDelegate::recording_state() {
    std::lock_guard guard(_recording_lock);
    return _recording_state;
}

// Sets the state without looking at the old one. The start and stop of a recording must check it
// first, so they do both under one lock themselves.
void AppDelegate::set_state(const char* state) {
    std::lock_guard guard(_recording_lock);
    _recording_state = state;
}

// May be called from any thread of the dictation: the overlay's method itself runs on the main
// loop. Without an overlay nothing is posted.
void AppDelegate::post_overlay(void (OverlayPort::*call)()) {
    auto overlay = _waveform;
    if (!overlay) return;
    platform_.main_loop->post([overlay, call] { ((*overlay).*call)(); });
}

void AppDelegate::add_error_entry(const std::string& message) {
    // The second argument marks the entry as an error; run_pipeline passes "false" there for a
    // real transcript.
    _run_js(page::call("addTranscript", {page::json_string(message), "true"}));
}

// Moves the machine from idle to recording, then starts the microphone and its helpers. The check
// and the change happen under one lock, so of two starts at once only one gets through. The lock
// is released before the recorder starts, so a slow device does not block readers of the state.
void AppDelegate::_on_record_start() {
    // Settings tells the user once the compositor's bindings have reached Tesk.
    if (platform_.session.wayland && !_told_first_hotkey_command && hotkey::first_hotkey_command_at()) {
        _send_desktop_session();
    }
    {
        std::lock_guard guard(_recording_lock);
        const double now = now_s();
        // Measured from the last accepted start or stop. Ignored starts do not move that time, so
        // a bouncing key cannot prolong the wait.
        if (now - _last_state_transition < timings_.debounce_s) {
            logger()->debug("Debounce: ignoring rapid record start");
            return;
        }
        if (_recording_state != "idle") {
            logger()->warn("Ignoring record start: state={}", _recording_state);
            return;
        }
        _recording_state = "recording";
        _last_state_transition = now;
    }
    _set_status("recording", "Recording...");
    post_overlay(&OverlayPort::show);

    auto& recorder = *_recorder;
    // The gain is raised to its maximum for this recording only. The old value waits in
    // _pre_record_gain until _on_record_stop takes it and _stop_and_process sets it back.
    if (setting_on(_settings, "setting-auto-gain", true)) {
        _pre_record_gain = recorder.gain();
        recorder.set_gain(recorder.max_gain());
    }
    try {
        recorder.start();
    } catch (...) {
        logger()->error("Failed to start recording: {}", error_text(std::current_exception()));
        // Undoes the steps above: the gain, the state and the overlay. Without this the machine
        // would stay in "recording" with no microphone running, and later starts would be ignored.
        if (_pre_record_gain) {
            recorder.set_gain(*_pre_record_gain);
            _pre_record_gain.reset();
        }
        set_state("idle");
        _set_status("ready", "Microphone unavailable");
        post_overlay(&OverlayPort::hide);
        return;
    }
    // Asked once the microphone runs: on GNOME the answer walks the
    // accessibility bus, where an application slow to answer must not cost
    // the first word.
    _prev_app = platform_.workspace->frontmost_application();
    // Comes before the early transcription, which does not start when a denoising follower exists.
    start_denoising();
    start_early_transcription();
    start_mic_mode_hint(_settings);
}

// The denoiser runs while the user speaks, so that only the last blocks are
// left at the release. Without its worker the pipeline denoises the whole
// recording instead.
void AppDelegate::start_denoising() {
    // An unloaded denoiser is skipped rather than waited for, as the user is already speaking.
    if (!setting_on(_settings, "setting-noise-reduce", false) || !_denoiser || !_denoiser->loaded()) return;
    try {
        _followers.denoising = _denoiser->follow(_recorder);
    } catch (...) {
        logging::log_exception(*logger(), spdlog::level::warn, "Denoising during the recording not started");
    }
}

// Skipped together with denoising, because it would transcribe the raw sound while the pipeline
// uses the denoised one. The wait of 0 only asks whether the model is ready. In all these cases
// run_pipeline transcribes after the release.
void AppDelegate::start_early_transcription() {
    if (_followers.denoising || !_transcriber->wait_until_ready(0) || _transcriber->load_error()) return;
    try {
        // The first function appends what the recorder has so far, the second transcribes it and
        // can be stopped. Vocabulary bias and language are fixed here, so an early transcript uses
        // the values from the start of the recording.
        _followers.transcription = std::make_shared<speech::EarlyTranscription>(
            [recorder = std::shared_ptr<const RecorderPort>(_recorder)](AudioBuffer& recording) {
                recorder->append_recorded(recording);
            },
            [transcriber = _transcriber, use_vocab_bias = setting_on(_settings, "setting-vocab-bias", true),
             language = language_choice(_settings)](const AudioBuffer& audio, std::stop_token stop) {
                return transcriber->transcribe(audio, use_vocab_bias, false, language, std::move(stop));
            });
    } catch (...) {
        logging::log_exception(*logger(), spdlog::level::warn, "Transcription during the recording not started");
    }
}

// Tells the user about the microphone mode only if noise reduction is on, the hint was not
// dismissed and the probe exists.
void AppDelegate::start_mic_mode_hint(const Settings& settings) {
    if (!setting_on(settings, "setting-noise-reduce", false) ||
        setting_on(settings, "_mic_mode_hint_dismissed", false) || !services_.is_voice_isolation_active) {
        return;
    }
    try {
        // Probed on its own thread, so a slow answer does not delay the recording. A thread that
        // cannot start is only logged, as the recording works without the hint.
        start_background("mic_mode_hint", [self = shared_from_this()] {
            bool active;
            try {
                active = self->services_.is_voice_isolation_active();
            } catch (...) {
                return;  // the probe is advisory: a failure shows nothing
            }
            if (!active) self->_run_js(page::call("showMicModeHint"));
        });
    } catch (...) {
        logging::log_exception(*logger(), spdlog::level::warn, "Microphone mode probe not started");
    }
}

// Claims the recording by moving to "processing" under the lock. When the key's release and the
// page's stop button come together, the second finds another state and is ignored.
void AppDelegate::_on_record_stop() {
    {
        std::lock_guard guard(_recording_lock);
        if (_recording_state != "recording") {
            logger()->warn("Ignoring record stop: state={}", _recording_state);
            return;
        }
        _recording_state = "processing";
        // A stop also starts the debounce time, so a press right after the release is ignored.
        _last_state_transition = now_s();
    }
    std::optional<text::AppContext> context;
    // Taken at the release rather than at the paste, by which time another window may be in front.
    if (setting_on(_settings, "setting-context-aware", true) && services_.detect_context) {
        context = services_.detect_context();
    }
    std::optional<platform::RunningApplication> prev_app = _prev_app;
    // The pipeline works on this copy, so settings changed while it runs apply from the next
    // recording on.
    Settings snapshot = _settings;
    // Taken out, not copied, like the followers below: the next recording must not inherit them
    // from this one.
    std::optional<double> gain = std::exchange(_pre_record_gain, std::nullopt);
    RecordingFollowers followers = std::exchange(_followers, {});
    try {
        start_background("stop_and_process",
                         [self = shared_from_this(), context = std::move(context), prev_app = std::move(prev_app),
                          snapshot = std::move(snapshot), gain, followers = std::move(followers)]() mutable {
                             // Handed on, not copied: the followers' workers end with the stop
                             // stage, before this work counts as done.
                             self->_stop_and_process(context, prev_app, snapshot, gain, std::move(followers));
                         });
    } catch (const std::exception& e) {
        // Without its thread the recording cannot be processed: drop it, and
        // leave the machine idle rather than stuck in "processing".
        logging::log_exception(*logger(), spdlog::level::err, "Failed to start processing");
        // The recorder is still running, as the thread that should have stopped it never started.
        // A failure here is only logged, so that the reset to idle below is reached.
        try {
            _recorder->stop();
            if (gain) _recorder->set_gain(*gain);
        } catch (...) {
            logging::log_exception(*logger(), spdlog::level::err, "Failed to stop the recorder");
        }
        _reset_to_idle(std::string("Error: ") + e.what());
    }
}

// Stopping from the page takes the same path as releasing the key. When nothing is being recorded
// it only logs a warning.
void AppDelegate::_force_stop_recording() { _on_record_stop(); }

// Runs on the background thread: stops the recorder, restores the gain, reports device trouble,
// checks the audio and passes it to _process. Each early return has already put the machine back
// to idle.
void AppDelegate::_stop_and_process(std::optional<text::AppContext> context,
                                    std::optional<platform::RunningApplication> prev_app,
                                    Settings settings, std::optional<double> pre_record_gain,
                                    RecordingFollowers followers) {
    // Nothing below may leave the machine in "processing": an unexpected
    // failure before the pipeline takes over returns it to idle.
    try {
        auto& recorder = *_recorder;
        std::optional<AudioBuffer> audio;
        try {
            // If this throws, `audio` stays empty: the gain is still restored below and the stage
            // then ends at the check for empty audio.
            audio = recorder.stop();
        } catch (...) {
            logger()->error("Failed to stop recording: {}", error_text(std::current_exception()));
        }
        // Only after the stop, so that no part of the recording is made with the lower gain.
        if (pre_record_gain) recorder.set_gain(*pre_record_gain);
        // A device error is a warning, not an end: whatever was captured is still transcribed.
        if (auto device_error = recorder.last_error()) {
            logger()->warn("Recording had device error: {}", *device_error);
            _run_js(
                page::show_banner(warning("Microphone issue detected",
                                          "Audio may be incomplete. Try again if needed.", 5000)));
        }
        if (!audio || audio->empty()) {
            _reset_to_idle();
            return;
        }
        if (!passes_audio_checks(*audio)) return;

        std::string label;
        // A context with a mode of its own is named in the status, for example "Processing...
        // (Mail)"; the "default" mode is not.
        if (context && !context->app_name.empty() && context->mode != "default") {
            label = " (" + context->app_name + ")";
        }
        post_overlay(&OverlayPort::show_processing);
        _set_status("processing", "Processing..." + label);
        // Put back into the member because paste_result reads it there.
        _prev_app = std::move(prev_app);
        _process(std::move(*audio), context, std::move(settings), std::move(followers));
    } catch (...) {
        logging::log_exception(*logger(), spdlog::level::err, "Stop stage failed");
        _reset_to_idle();
    }
}

// Returns false after it has itself told the user and reset the machine, so the caller just
// returns. The length comes first: 7999 samples are too short, 8000 go on to the loudness check.
bool AppDelegate::passes_audio_checks(const AudioBuffer& audio) {
    if (audio.size() < MIN_SAMPLES) {
        _reset_to_idle("Recording too short");
        return false;
    }
    // A steady level of 0.001 gives an RMS of 0.001, below the limit of 0.002, and is refused.
    if (rms(audio) < QUIET_RMS) {
        _run_js(
            page::show_banner(warning("Recording was very quiet", "Check your microphone input.",
                                      4000, page::MICROPHONE_ICON)));
        _reset_to_idle("Recording was very quiet \u2014 check your microphone");
        return false;
    }
    return true;
}

ProcessOutcome AppDelegate::_process(AudioBuffer audio, std::optional<text::AppContext> context,
                                     std::optional<Settings> settings,
                                     RecordingFollowers followers) {
    using namespace std::chrono;
    // The setting is in fractional seconds, which must be converted explicitly to the clock's
    // whole ticks.
    const auto wait = duration_cast<steady_clock::duration>(duration<double>(timings_.semaphore_wait_s));
    // Waits a limited time for an earlier transcription to finish. When the time is up this
    // recording is dropped, and the machine returns to idle without releasing a permit it never
    // got.
    if (!_process_semaphore.try_acquire_for(wait)) {
        logger()->warn("Processing queue full \u2014 dropping transcription");
        _set_status("ready", "Ready");
        set_state("idle");
        post_overlay(&OverlayPort::hide);
        return ProcessOutcome::failure("Processing queue full");
    }
    ProcessOutcome outcome;
    try {
        // Callers that pass no settings get the defaults, not the user's current ones.
        outcome = run_pipeline(std::move(audio), context, settings ? *settings : _DEFAULT_SETTINGS(), followers);
    } catch (...) {
        const std::exception_ptr failure = std::current_exception();
        // The trace goes to stderr for the developer; the history entry, the banner and the status
        // carry the short message for the user.
        std::fprintf(stderr, "%s\n", describe_exception(failure).c_str());
        const std::string message = "Error: " + error_text(failure);
        add_error_entry(message);
        _run_js(page::show_banner(warning("Transcription error", message, 6000)));
        _set_status("ready", "Error occurred");
        outcome = ProcessOutcome::failure(message);
    }
    // Reached after a success, an early end and a failure alike, which is why the early returns in
    // run_pipeline do not set the state. A new recording may begin before the permit is free; its
    // own _process then waits for it.
    set_state("idle");
    post_overlay(&OverlayPort::hide);
    _process_semaphore.release();
    return outcome;
}

// The pipeline's steps between taking and releasing the semaphore. Early ends
// return; failures propagate to _process's failure branch.
ProcessOutcome AppDelegate::run_pipeline(AudioBuffer audio, const std::optional<text::AppContext>& context,
                                         const Settings& settings,
                                         const RecordingFollowers& followers) {
    const bool use_vocab_bias = setting_on(settings, "setting-vocab-bias", true);
    const bool autopaste = setting_on(settings, "setting-autopaste", true);
    const bool noise_reduce = setting_on(settings, "setting-noise-reduce", false);

    bool noise_reduced = false;
    // A follower that ran during the recording has only the rest left to do; without one the whole
    // recording is denoised now. noise_reduced is passed to the transcriber and also rules out the
    // early transcript, which was made from the raw sound.
    if (noise_reduce && _denoiser && _denoiser->loaded()) {
        audio = followers.denoising ? followers.denoising->finish(std::move(audio)) : _denoiser->process(audio);
        noise_reduced = true;
    }
    auto& transcriber = *_transcriber;
    if (!transcriber.wait_until_ready(timings_.model_wait_s)) {
        add_error_entry("Model still loading \u2014 please try again");
        _run_js(page::show_banner(
            warning("Model still loading",
                    "The transcription model is downloading. Try again shortly.", 5000)));
        _set_status("ready", "Ready");
        post_overlay(&OverlayPort::hide);
        return ProcessOutcome::failure("Model still loading \u2014 please try again");
    }
    // Being ready does not mean the model loaded, so the error is asked for separately once the
    // wait is over.
    if (auto load_error = transcriber.load_error()) {
        _run_js(page::show_banner(warning("Transcription model failed to load", *load_error, 6000,
                                          page::ALERT_CIRCLE_ICON)));
        _set_status("ready", "Ready");
        post_overlay(&OverlayPort::hide);
        return ProcessOutcome::failure("Transcription model failed to load: " + *load_error);
    }
    const size_t sample_count = audio.size();
    // 48000 samples at 16000 a second are 3.0 s. Computed now because the buffer is emptied
    // further down.
    const double duration = static_cast<double>(sample_count) / SAMPLE_RATE;
    logger()->info("Transcribing {:.1f}s of audio", duration);
    // The early transcription gets the complete recording and settles the final text; without one
    // the model is called directly. The default stop token at the end means that this call is not
    // cancelled.
    const auto transcript =
        followers.transcription && !noise_reduced
            ? followers.transcription->finish(audio)
            : transcriber.transcribe(audio, use_vocab_bias, noise_reduced, language_choice(settings), {});
    if (followers.transcription && followers.transcription->answered_early())
        logger()->info("Transcribed at the pause before the release");
    const std::string& raw = transcript.text;
    // A transcript without text is treated as silence: nothing is saved or pasted, and the page
    // shows an error entry.
    if (raw.empty()) {
        add_error_entry("Recording was silent");
        _set_status("ready", "Ready");
        post_overlay(&OverlayPort::hide);
        return ProcessOutcome::failure("Recording was silent");
    }
    // Swapping with a temporary frees the memory at once; clear() would keep the capacity through
    // formatting and pasting.
    AudioBuffer().swap(audio);  // the recording is no longer needed

    const FormatResult formatted = format_by_mode(transcript, context, settings);
    // Not an end: format_by_mode puts the raw text in the result when formatting throws, and the
    // steps below go on with it.
    if (formatted.error) {
        _run_js(
            page::show_banner(warning("Formatting unavailable", "Using raw transcription.", 4000)));
    }
    const std::string& result = formatted.text;
    // Counts the words of the formatted text, split at Unicode spaces: "Good morning, all." has 3.
    const auto word_count = static_cast<int64_t>(split_unicode_space(result).size());
    const std::string app_name = context ? context->app_name : "";
    const std::string mode = context ? context->mode : "default";
    ProcessOutcome saved;
    try {
        // The raw and the formatted text are both stored, along with where and in which language
        // it was spoken.
        saved.row_id =
            storage::save_transcript(raw, result, app_name, mode, duration, word_count, transcript.language);
    } catch (const std::exception& error) {
        // A full disk or a damaged history must not cost the user the words
        // they just spoke: they are still pasted, only the history lacks them.
        logging::log_exception(*logger(), spdlog::level::err, "Saving the transcript to the history failed");
        saved.error = std::string("Not saved to history: ") + error.what();
        _run_js(page::show_banner(warning("Not saved to history", error.what(), 6000, page::ALERT_CIRCLE_ICON)));
    }

    // Posted because this runs on a background thread, while the last language and the autocorrect
    // engine are also used by the page's actions. The language is captured by value, since the
    // transcript may be gone by then.
    platform_.main_loop->post([self = shared_from_this(), language = transcript.language] {
        self->_last_dictation_language = language;
        self->_apply_typing_language();
    });
    // The paste comes before the page's new row, so the user's text does not wait for the history
    // display.
    if (autopaste) paste_result(result);
    // The row on the page needs the database id, so a transcript that could not be saved gets
    // none. The duration goes with one decimal, 3.04 as 3.0.
    if (saved.row_id) {
        _run_js(page::call("addTranscript", {page::json_string(result), "false", page::fixed(duration, 1),
                                             fmt::format("{}", *saved.row_id), page::json_string(app_name),
                                             page::json_string(mode), page::json_string(transcript.language)}));
    }
    _set_status("ready", "Ready");
    // The text is filled in even when `error` says the history lacks it, so an error does not mean
    // that there is no transcript.
    saved.text = result;
    saved.duration_s = duration;
    saved.app_name = app_name;
    saved.mode = mode;
    saved.language = transcript.language;
    return saved;
}

// The assist setting wins over the format mode. "verbatim" returns the raw text without calling
// the service, "clean" formats without context and corrections, and any other value is handled as
// "smart", with both. An exception in here gives the raw text plus the reason, so formatting
// cannot cost the user the transcript.
FormatResult AppDelegate::format_by_mode(const speech::Transcript& transcript,
                                         const std::optional<text::AppContext>& context,
                                         const Settings& settings) {
    const std::string& raw = transcript.text;
    const std::string& language = transcript.language;
    const bool claude_assist = setting_on(settings, "setting-claude-assist", false);
    const std::string format_mode = setting_text(settings, "setting-format-mode", "smart");
    logger()->info("Processing: claude_assist={}, format_mode={}", claude_assist ? "True" : "False",
                   format_mode);
    auto self = shared_from_this();
    // Of the phases the service reports, only a retry is shown; the status otherwise stays at
    // "Processing...".
    const FormatStatusCallback on_status = [self](const std::string& phase, const std::string&) {
        if (phase == "retrying") self->_set_status("processing", "Retrying formatting\u2026");
    };
    // Set just before each risky step, so that the one handler below can say which kind of
    // formatting failed.
    const char* failure_log = "";
    try {
        if (claude_assist) {
            failure_log = "Claude Assist failed, using raw text: {}";
            return services_.format_text(raw, context, std::nullopt, true, language, on_status);
        }
        if (format_mode == "verbatim") return {raw, std::nullopt};
        if (format_mode == "clean") {
            failure_log = "Formatting failed, using raw text: {}";
            return services_.format_text(raw, std::nullopt, std::nullopt, false, language, on_status);
        }
        failure_log = "Smart formatting failed, using raw text: {}";
        // Stays empty when the setting is off or no corrections exist. Failing to read them also
        // ends in the raw text, as this lies within the try block.
        std::optional<Corrections> corrections;
        if (setting_on(settings, "setting-vocab-corrections", true)) {
            Corrections all = speech::get_corrections();
            if (!all.empty()) corrections = std::move(all);
        }
        return services_.format_text(raw, context, corrections, false, language, on_status);
    } catch (...) {
        const std::string why = error_text(std::current_exception());
        // The message text is chosen at run time, so fmt cannot check it while compiling and needs
        // fmt::runtime. The finished line is passed as an argument to "{}", so braces in the
        // reason are not read as placeholders.
        logger()->warn("{}", fmt::format(fmt::runtime(failure_log), why));
        return {raw, why};
    }
}

// The transcript stays on the clipboard for the user to paste: a chord that
// could not be sent is never reported as a paste.
void AppDelegate::leave_on_clipboard(const std::string& result) {
    if (!platform_.pasteboard->write_text(result)) logger()->warn("Could not leave the transcript on the clipboard");
    _run_js(page::show_banner(warning("Press Ctrl+V to paste", "The transcript is on the clipboard.", 8000)));
}

// Brings the application from before the recording back to the front and sends the paste chord, or
// leaves the text on the clipboard where the chord could land in the wrong window. Exceptions are
// only logged, so the pipeline still reports its transcript.
void AppDelegate::paste_result(const std::string& result) {
    try {
        const bool wayland = platform_.session.wayland;
        if (_prev_app) {
            // The paste must reach the application only once it has the focus.
            const bool activated = platform_.workspace->activate(*_prev_app);
            // Wayland gives the focus to no window of Tesk's asking: where
            // the application cannot be brought back, the chord would land
            // in whatever has the focus now.
            if (wayland && !activated) {
                logger()->info("The application in front is gone or cannot be activated; not pasting");
                return leave_on_clipboard(result);
            }
            // When the focus is not confirmed, a pause of the same length gives the window more
            // time, and the paste is then tried anyway.
            if (!platform_.workspace->wait_until_active(*_prev_app, timings_.reactivate_pause_s)) {
                pause_s(timings_.reactivate_pause_s);
            }
        }
        // Tesk's own window in front: the text is for another application.
        // Where not every window is seen, no answer may be a native window,
        // into which the chord goes as the desktop sends it; elsewhere it is
        // Tesk's own window or none.
        // The focus may also have come to Tesk's window since the recording began.
        const auto is_own = [](const std::optional<platform::RunningApplication>& app) {
            // No application at all counts as not its own window; that case is decided separately
            // below.
            return app && app->bundle_id == platform::OWN_WINDOW_CLASS;
        };
        // With a remembered application, its own window then or now stops the paste. With none,
        // the paste is stopped if the session sees every window, because then really nothing was
        // in front; otherwise only its own window being in front now stops it.
        if (wayland && ((_prev_app ? is_own(_prev_app) : platform_.session.sees_every_window()) ||
                        is_own(platform_.workspace->frontmost_application()))) {
            logger()->info("Tesk's own window or none is in front; not pasting");
            return leave_on_clipboard(result);
        }
        if (!services_.paste_text(result)) {
            // The chord was not sent, so the user gets the text on the clipboard and is told about
            // the permission.
            leave_on_clipboard(result);
            _notify_missing_permission("autopaste");
        }
    } catch (...) {
        logging::log_exception(*logger(), spdlog::level::err, "Autopaste failed");
    }
}

// The common way back to idle outside the pipeline. A missing or empty message adds no entry. The
// state is set last, so a new recording cannot begin, and post its overlay, before this hide is
// posted.
void AppDelegate::_reset_to_idle(const std::optional<std::string>& error_msg) {
    if (error_msg && !error_msg->empty()) add_error_entry(*error_msg);
    post_overlay(&OverlayPort::hide);
    _set_status("ready", "Ready");
    set_state("idle");
}

// Shows the model's loading phases in the page's status and in the menu; an unknown phase changes
// nothing. "ready" passes an empty text, which hides the menu item again.
void AppDelegate::_on_model_progress(const std::string& phase, const std::string& detail) {
    if (phase == "downloading") {
        _set_status("processing", "Downloading model " + detail + "\u2026");
        _show_model_state_in_menu("Downloading model " + detail + "\u2026");
    } else if (phase == "loading") {
        _set_status("processing", "Loading model " + detail + "\u2026");
        _show_model_state_in_menu("Loading model " + detail + "\u2026");
    } else if (phase == "ready") {
        logger()->info("Speech model ready");
        _set_status("ready", "Ready");
        _show_model_state_in_menu("");
    } else if (phase == "error") {
        _run_js(page::show_banner(warning("Model failed to load", detail, 6000)));
        _set_status("ready", "Model error");
        _show_model_state_in_menu("Speech model not available");
    }
}

// The indicator has no tooltip, so the model's progress shows as a disabled
// item at the top of the status-area menu while it lasts.
void AppDelegate::_show_model_state_in_menu(const std::string& text) {
    auto menu = platform_.status_menu;
    // Called from the loader's callback, so the menu itself is changed on the main loop.
    platform_.main_loop->post([menu, text] {
        menu->set_title("model", text);
        menu->set_hidden("model", text.empty());
    });
}

void AppDelegate::_reload_model(const std::string& name) {
    _set_status("processing", "Loading model...");
    // The transcriber keeps the callback: a weak reference avoids a cycle.
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    _transcriber->reload_model(name, [weak](const std::string& phase, const std::string& detail) {
        if (auto delegate = weak.lock()) delegate->_on_model_progress(phase, detail);
    });
    // The wait has a thread of its own, so callers such as _save_settings return at once. After a
    // load error the status set by _on_model_progress stays.
    start_background("model_reload_wait", [self = shared_from_this()] {
        self->_transcriber->wait_until_ready(self->timings_.model_reload_wait_s);
        if (!self->_transcriber->load_error()) self->_set_status("ready", "Ready");
    });
}

void AppDelegate::_retry_model_load() {
    // Acts only after a failed load, so pressing retry does not restart a model that works or is
    // still loading.
    if (!_transcriber || !_transcriber->load_error()) return;
    const Json& model = _settings["setting-model"];
    // A missing, non-text or empty setting falls back to the configured default model.
    _reload_model(model.is_string() && !model.get<std::string>().empty() ? model.get<std::string>()
                                                                         : config::WHISPER_MODEL);
}

void AppDelegate::_on_waveform_tick() {
    // Called by the timer that start_mic_monitor adds. Four decimals keep quiet levels visible:
    // 0.01234 is sent as 0.0123.
    _run_js(page::call("updateSettingsLevel", {page::fixed(_recorder->get_latest_rms(), 4)}));
}

void AppDelegate::copyLastTranscription_() {
    try {
        // The history is read before the clipboard is cleared, so an empty or unreadable one
        // leaves the clipboard's content alone.
        const auto rows = storage::load_recent(1);
        if (rows.empty()) return;
        platform_.pasteboard->clear();
        platform_.pasteboard->write_text(rows.front().formatted_text);
    } catch (...) {
        logging::log_exception(*logger(), spdlog::level::err, "copyLastTranscription_ failed");
    }
}

}  // namespace tesk::app
