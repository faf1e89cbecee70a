#pragma once
// What the application controller needs of the components it drives. The
// application wires these to the real recorder, denoiser, transcriber,
// overlay, engines and free operations; tests wire them to doubles.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "autocorrect/typing_language.h"
#include "core/json_file.h"
#include "speech/language_choice.h"
#include "text/app_context.h"
#include "text/formatter.h"

namespace tesk::app {

// Mono float samples at 16 kHz.
using AudioBuffer = std::vector<float>;

// The microphone. start/stop and the gain are called from the UI thread at a
// press and from the stop stage's thread at a release, never at once.
class RecorderPort {
public:
    virtual ~RecorderPort() = default;
    // Begins capture at once. Throws when no input stream can be opened.
    virtual void start() = 0;
    // Ends capture and returns every sample captured, possibly none. May throw.
    virtual AudioBuffer stop() = 0;
    virtual double gain() const = 0;
    virtual void set_gain(double gain) = 0;  // clamps into [0, max_gain()]
    virtual double max_gain() const = 0;
    // The failure the capture reported since the last start, if any.
    virtual std::optional<std::string> last_error() const = 0;
    virtual double get_latest_rms() const = 0;
    // Appends to `recording`, which holds the first samples of the recording
    // in progress, the samples captured since. Any thread.
    virtual void append_recorded(AudioBuffer& recording) const = 0;

    // The input device by index; nullopt selects the system default.
    virtual void set_device(std::optional<int> device_index) = 0;
    // The keep-warm stream that lets a press start capturing at once.
    virtual void start_monitor() = 0;
    virtual void stop_monitor() = 0;
    virtual void pause_monitor() = 0;
    virtual void resume_monitor() = 0;
    virtual void stop_recycle_timer() = 0;

    struct InputDevice {
        int id;
        std::string name;
    };
    virtual std::vector<InputDevice> list_input_devices() = 0;
    // Calls `notify` when devices come or go, on a thread of the audio
    // library's that must not call back into the recorder.
    virtual void on_input_devices_changed(std::function<void()> notify) = 0;
};

class DenoiserPort {
public:
    // A recording denoised while it is made; dropping it drops the work.
    class Stream {
    public:
        virtual ~Stream() = default;
        // What process(recording) returns, for the whole recording followed.
        virtual AudioBuffer finish(AudioBuffer recording) = 0;
    };

    virtual ~DenoiserPort() = default;
    virtual bool loaded() const = 0;
    // The denoised signal, same length.
    virtual AudioBuffer process(const AudioBuffer& audio) = 0;
    // Starts denoising the recording `recorder` has just begun, on a worker
    // of the stream's own.
    virtual std::unique_ptr<Stream> follow(std::shared_ptr<const RecorderPort> recorder) = 0;
    // Loads the networks; runs on a background thread, logs its own failures.
    virtual void load() = 0;
    // Releases the networks.
    virtual void cleanup() = 0;
};

// phase ("downloading", "loading", "ready", "error") and detail.
using ModelProgress = std::function<void(const std::string& phase, const std::string& detail)>;

class TranscriberPort {
public:
    virtual ~TranscriberPort() = default;
    // Waits until a model load attempt has ended, successfully or not.
    // Returns false when it has not ended within `timeout_s`.
    virtual bool wait_until_ready(double timeout_s) = 0;
    // The failure of the last load attempt, if it failed.
    virtual std::optional<std::string> load_error() const = 0;
    // The recognised text, empty when nothing was recognised, in the language
    // `language` chooses, with the language it is in. Throws on failure, and
    // whisper::Cancelled soon after `stop` is asked to stop.
    virtual speech::Transcript transcribe(const AudioBuffer& audio, bool use_vocab_bias,
                                          bool noise_reduced, const speech::LanguageChoice& language,
                                          std::stop_token stop) = 0;
    // Starts loading `model_name` in the background, reporting through `progress`.
    virtual void load_model_async(const std::string& model_name, ModelProgress progress) = 0;
    // Drops the current model and loads another in the background.
    virtual void reload_model(const std::string& model_name, ModelProgress progress) = 0;
    // Releases the model.
    virtual void cleanup() = 0;
};

// The level overlay; UI thread only.
class OverlayPort {
public:
    virtual ~OverlayPort() = default;
    virtual void show() = 0;
    virtual void show_processing() = 0;
    virtual void hide() = 0;
};

// The system-wide autocorrect engine; UI thread.
class AutocorrectPort {
public:
    virtual ~AutocorrectPort() = default;
    // Starts watching the keyboard; the engine may fail to start (no key tap).
    // Without the spelling dictionary on disk it starts later, after a
    // background download, and then calls the state-change callback.
    virtual void start() = 0;
    // Called on the UI thread when a deferred start has ended.
    virtual void set_on_state_change(std::function<void()> callback) = 0;
    virtual void stop() = 0;
    // Switches the preset; a running engine restarts with it.
    virtual void set_mode(const std::string& mode) = 0;
    // From the next word on: corrects English, leaves any other language alone.
    virtual void set_typing_language(autocorrect::TypingLanguage language) = 0;
    virtual bool is_running() const = 0;
    virtual std::string mode() const = 0;
    // Whether the running engine tells password fields apart (on X11 it
    // needs an accessibility bus); false while stopped.
    virtual bool recognises_password_fields() const = 0;
};

// The user's account on the backend.
class AccountPort {
public:
    virtual ~AccountPort() = default;
    // {"authenticated": bool, "email": string or null}.
    virtual Json auth_state() = 0;
    // Starts the sign-in flow; the callbacks run on the flow's own thread.
    virtual void start_login(std::function<void()> on_success,
                             std::function<void(const std::string& message)> on_error) = 0;
    virtual void logout() = 0;
    // True while a sign-in started by start_login waits for its answer.
    virtual bool sign_in_pending() = 0;
    // Signs in from a "tesk://auth-callback" link; true when a session was
    // stored. Blocks for its requests: never call it on the UI thread.
    virtual bool handle_auth_callback(const std::string& url) = 0;
};

using FormatResult = text::FormatResult;
using FormatStatusCallback = text::FormatStatusCallback;
// Spoken form → written form, in stored order (a JSON object).
using Corrections = Json;

// The free operations the controller calls, and the hooks of services that
// live outside the application core. An empty hook does nothing.
struct AppServices {
    // Starts a detached background thread; _safe_thread when empty. Throws
    // when the system cannot start one.
    std::function<void(std::string name, std::function<void()> body)> start_thread;
    // The frontmost application's context; UI thread.
    std::function<text::AppContext()> detect_context;
    // `language`: the code of the language dictated.
    std::function<FormatResult(const std::string& raw_text, const std::optional<text::AppContext>& context,
                               const std::optional<Corrections>& corrections, bool claude_assist,
                               const std::string& language, const FormatStatusCallback& status_callback)>
        format_text;
    // Whether the system's voice-isolation microphone mode is on; may throw.
    std::function<bool()> is_voice_isolation_active;
    // False when the system refused the synthetic paste keystroke.
    std::function<bool(const std::string& text)> paste_text;
    // Decodes an audio file into mono 16 kHz samples. Throws with a message
    // fit to show after "Upload failed: ".
    std::function<AudioBuffer(const std::filesystem::path& file)> decode_audio_file;
    // Opens, starts, stops and closes a microphone stream; false on any failure.
    std::function<bool()> open_test_microphone_stream;

    // Registers the push-to-talk hotkey from its setting; returns the hotkey
    // actually in force (the fall-back when the setting is unusable) and a
    // description of the registration handles for the log.
    struct HotkeyRegistration {
        Json in_force;
        std::string handles;
        bool registered = true;  // false: the platform refused every combination, no hotkey is in force
    };
    std::function<HotkeyRegistration(const Json& setting, std::function<void()> on_key_down,
                                     std::function<void()> on_key_up)>
        register_hotkey;
    // While the page records a new hotkey the one in force stays out of its
    // way; resuming reports the hotkey then in force.
    std::function<void()> suspend_hotkey;
    std::function<HotkeyRegistration()> resume_hotkey;
    // "setting-hotkey-mode": hold or toggle, from the next press.
    std::function<void(const Json& mode)> set_hotkey_mode;
    // Silences the hotkey for good (termination).
    std::function<void()> shut_down_hotkey;

    // The backend's answer to the update check (throws what the request
    // throws); the periodic health check.
    std::function<Json()> fetch_update_reply;
    std::function<void()> health_check;
    // Whether Tesk may replace its own installation: a prefix of its own,
    // not one the package manager looks after.
    std::function<bool()> is_self_managed;
    // Whether this installation is the tesk package from an apt repository,
    // which brings the update itself. Runs apt-cache: background threads only.
    std::function<bool()> is_from_package_repository;
    // Installs the update archive at `archive_url` over this installation and
    // returns the new executable; `on_installing` runs once the download has
    // been checked. Throws with the message the install-failed alert shows.
    // Empty where this build installs no updates.
    std::function<std::filesystem::path(const std::string& archive_url, const std::function<void()>& on_installing)>
        install_update;
    // Starts `executable` once this process has ended. Throws when it cannot.
    std::function<void(const std::filesystem::path& executable)> relaunch;
};

// Makers of the long-lived components, called by the start-up in its order.
// The account, denoiser and autocorrect makers may be empty: the application
// then runs without that component.
struct AppFactories {
    std::function<std::shared_ptr<AccountPort>()> make_account;
    std::function<std::shared_ptr<RecorderPort>()> make_recorder;
    std::function<std::shared_ptr<OverlayPort>(std::function<double()> level_source,
                                               std::function<void()> on_tick)>
        make_overlay;
    std::function<std::shared_ptr<TranscriberPort>()> make_transcriber;
    std::function<std::shared_ptr<DenoiserPort>()> make_denoiser;
    std::function<std::shared_ptr<AutocorrectPort>(const std::string& mode)> make_autocorrect;
};

}  // namespace tesk::app
