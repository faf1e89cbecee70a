/*
 * Implements the controller's ports in memory, so that a dictation runs without a microphone, a
 * model, a network or a screen. A test sets the public fields, the controller calls in through the
 * port, and the test then reads the counters and call lists. Recorder and transcriber guard most
 * of that state with a mutex and the denoiser uses atomics, because calls may come from worker
 * threads; the other doubles have no locking.
 */
#pragma once
// Doubles of the components the dictation controller drives, with the
// behaviour each test scripts and a record of what the controller did.

#include <algorithm>
#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/ports.h"

namespace tesk::app::testing {

class FakeRecorder final : public RecorderPort {
public:
    void start() override {
        {
            // The inner scope frees the mutex before on_start runs, so the callback may call back
            // into the recorder without deadlock. The gain is noted before the failure is thrown,
            // so a start that fails still shows which gain it was tried with.
            std::lock_guard guard(mutex);
            gains_at_start.push_back(gain_);
            if (start_fails) throw std::runtime_error("no input device");
        }
        if (on_start) on_start();
    }
    AudioBuffer stop() override {
        std::lock_guard guard(mutex);
        if (stop_fails) throw std::runtime_error("stream vanished");
        return audio;
    }
    double gain() const override {
        std::lock_guard guard(mutex);
        return gain_;
    }
    void set_gain(double gain) override {
        std::lock_guard guard(mutex);
        // Out-of-range values are clamped, so 9.0 is stored as 5.0. The mutex is held here and is
        // not recursive: max_gain() must stay free of locking. The counter goes up even when the
        // value stays the same.
        gain_ = std::clamp(gain, 0.0, max_gain());
        ++gain_changes;
    }
    double max_gain() const override { return 5.0; }
    std::optional<std::string> last_error() const override {
        std::lock_guard guard(mutex);
        return device_error;
    }
    double get_latest_rms() const override { return latest_rms; }
    // The whole of `audio` counts as captured from the start.
    void append_recorded(AudioBuffer& recording) const override {
        std::lock_guard guard(mutex);
        // Only the missing tail is copied: with 10 samples in audio and 3 in recording, 7 are
        // added, and a second call adds none. A follower thus gets the whole recording on its
        // first call.
        if (recording.size() < audio.size()) recording.insert(recording.end(), audio.begin() + recording.size(), audio.end());
    }
    void set_device(std::optional<int> device_index) override {
        std::lock_guard guard(mutex);
        device = device_index;
        // Pushed directly, since record() would lock the mutex already held here.
        calls.push_back("set_device");
    }
    void start_monitor() override { record("start_monitor"); }
    void stop_monitor() override { record("stop_monitor"); }
    void pause_monitor() override { record("pause_monitor"); }
    void resume_monitor() override { record("resume_monitor"); }
    void stop_recycle_timer() override { record("stop_recycle_timer"); }
    std::vector<InputDevice> list_input_devices() override { return devices; }
    void on_input_devices_changed(std::function<void()> notify) override {
        std::lock_guard guard(mutex);
        devices_changed = std::move(notify);
    }

    void record(const char* call) {
        std::lock_guard guard(mutex);
        calls.push_back(call);
    }

    mutable std::mutex mutex;
    std::function<void()> devices_changed;  // what the audio library would call
    std::function<void()> on_start;         // once the microphone runs
    AudioBuffer audio;
    bool start_fails = false;
    bool stop_fails = false;
    std::optional<std::string> device_error;
    double latest_rms = 0;
    std::optional<int> device;
    // The indices are not consecutive, so a list position cannot pass for a device index, and the
    // quotes in the second name must survive escaping on the way to the page.
    std::vector<InputDevice> devices{{0, "pulse"}, {3, "USB \"Mic\""}};
    std::vector<std::string> calls;
    double gain_ = 1.0;
    int gain_changes = 0;
    std::vector<double> gains_at_start;
};

class FakeDenoiser final : public DenoiserPort {
public:
    // Denoises at the finish as process() does; counts how streams end.
    class FakeStream final : public Stream {
    public:
        // A stream keeps a plain reference and counts its own end through it, so the denoiser must
        // outlive every stream it hands out.
        explicit FakeStream(FakeDenoiser& owner) : owner_(owner) {}
        ~FakeStream() override { ++owner_.streams_ended; }
        AudioBuffer finish(AudioBuffer recording) override {
            // Finishing goes through process(), so one finished stream raises both
            // streams_finished and calls by one. A recording denoised a second time as a whole
            // would show as calls being 2.
            ++owner_.streams_finished;
            return owner_.process(recording);
        }

    private:
        FakeDenoiser& owner_;
    };

    bool loaded() const override { return is_loaded; }
    AudioBuffer process(const AudioBuffer& audio) override {
        ++calls;
        AudioBuffer out = audio;
        // Halving keeps the length and changes each sample that is not zero, so a test can tell
        // denoised audio from captured audio.
        for (float& s : out) s *= 0.5f;
        return out;
    }
    std::unique_ptr<Stream> follow(std::shared_ptr<const RecorderPort>) override {
        ++follows;
        return std::make_unique<FakeStream>(*this);
    }
    // Loading is only counted; is_loaded starts out true and a test sets it to false itself to
    // play an unloaded denoiser.
    void load() override { ++loads; }
    void cleanup() override { is_loaded = false; }
    std::atomic<bool> is_loaded{true};
    std::atomic<int> calls{0};
    std::atomic<int> loads{0};
    std::atomic<int> follows{0};
    std::atomic<int> streams_finished{0};
    std::atomic<int> streams_ended{0};  // destroyed, finished or not
};

class FakeTranscriber final : public TranscriberPort {
public:
    bool wait_until_ready(double timeout_s) override {
        waited_s = timeout_s;
        return ready;
    }
    std::optional<std::string> load_error() const override { return failed_load; }
    speech::Transcript transcribe(const AudioBuffer& audio, bool use_vocab_bias, bool noise_reduced,
                                  const speech::LanguageChoice& language, std::stop_token) override {
        std::lock_guard guard(mutex);
        // The arguments are noted before the scripted failure is thrown, so a failed call can be
        // examined like a successful one.
        ++calls;
        last_sample_count = audio.size();
        last_audio = audio;
        last_bias = use_vocab_bias;
        last_noise_reduced = noise_reduced;
        last_language = language;
        if (fails) throw std::runtime_error("decoder exploded");
        // Empty text comes back with an empty language, whatever spoken_language says: nothing was
        // heard, so no language was either.
        return {text, text.empty() ? "" : spoken_language};
    }
    void load_model_async(const std::string& model_name, ModelProgress progress) override {
        std::lock_guard guard(mutex);
        loads.push_back(model_name);
        this->progress = std::move(progress);
    }
    void reload_model(const std::string& model_name, ModelProgress progress) override {
        std::lock_guard guard(mutex);
        // Both ways of loading share one list; the prefix tells a reload of "base.en"
        // ("reload:base.en") from a first load.
        loads.push_back("reload:" + model_name);
        this->progress = std::move(progress);
    }
    void cleanup() override { cleaned_up = true; }

    std::mutex mutex;
    bool ready = true;
    std::optional<std::string> failed_load;
    bool fails = false;
    std::string text = "hello world";
    std::string spoken_language = "en";  // the language the transcript comes back in
    // Negative until the controller waits, so a test can tell no wait at all from a wait of 0
    // seconds.
    double waited_s = -1;
    int calls = 0;
    size_t last_sample_count = 0;
    AudioBuffer last_audio;
    bool last_bias = false;
    bool last_noise_reduced = false;
    speech::LanguageChoice last_language;
    std::vector<std::string> loads;
    // The callback from the latest load or reload; a test may call it to play the model's
    // progress.
    ModelProgress progress;
    bool cleaned_up = false;
};

class FakeAutocorrect final : public AutocorrectPort {
public:
    // Without a tap the start fails silently: running stays false, and is_running() is how the
    // controller learns of it.
    void start() override { running = tap_available; }
    void set_on_state_change(std::function<void()> callback) override { on_state_change = std::move(callback); }
    void stop() override { running = false; }
    void set_mode(const std::string& new_mode) override { current_mode = new_mode; }
    void set_typing_language(autocorrect::TypingLanguage language) override { typing_language = language; }
    bool is_running() const override { return running; }
    std::string mode() const override { return current_mode; }
    bool recognises_password_fields() const override { return running && password_fields_known; }
    bool tap_available = true;
    bool password_fields_known = true;
    bool running = false;
    std::string current_mode = "balanced";
    autocorrect::TypingLanguage typing_language = autocorrect::TypingLanguage::english;
    std::function<void()> on_state_change;
};

class FakeAccount final : public AccountPort {
public:
    // The email is JSON null while signed out, not an empty string.
    Json auth_state() override { return {{"authenticated", signed_in}, {"email", signed_in ? Json("a@b.c") : Json()}}; }
    void start_login(std::function<void()> on_success,
                     std::function<void(const std::string&)> on_error) override {
        if (login_error.empty()) {
            // The state changes before the callback, which runs inside this call, so a callback
            // that asks auth_state() already sees the account signed in.
            signed_in = true;
            on_success();
        } else {
            on_error(login_error);
        }
    }
    void logout() override { signed_in = false; }
    bool sign_in_pending() override { return pending; }
    bool handle_auth_callback(const std::string& url) override {
        links.push_back(url);
        // The link's outcome replaces the state, so a refused link also leaves an account that was
        // signed in signed out.
        signed_in = link_signs_in;
        return link_signs_in;
    }
    bool signed_in = false;
    bool link_signs_in = true;
    bool pending = false;  // whether a sign-in waits for a link
    std::vector<std::string> links;
    std::string login_error;
};

class FakeOverlay final : public OverlayPort {
public:
    void show() override { calls.push_back("show"); }
    void show_processing() override { calls.push_back("show_processing"); }
    void hide() override { calls.push_back("hide"); }
    std::vector<std::string> calls;  // UI thread only
};

}  // namespace tesk::app::testing
