/*
 * Wires a controller to lambdas over the fixture's own members, so a test steers the outside world
 * by setting a member and reads back what was recorded. create() makes the controller, dictate()
 * plays one recording through it, and drain() runs the main loop until the background work is
 * over. Most members are read when a service is called and may change after create(), but
 * semaphore_wait_s is copied and rewire_services runs there, so both must be set before it.
 */
#pragma once
// A whole application controller on the headless platform, with doubles for
// the components and the outside services, real settings, history and
// vocabulary in a fresh home, and an injected clock.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <mutex>

#include "app/app_delegate.h"
#include "dictation_doubles.h"
#include "platform/headless/headless_platform.h"
#include "speech/vocabulary.h"
#include "storage/storage.h"
#include "support/temp_home.h"

namespace tesk::app::testing {

// The phase moves 0.05 radians a sample, so one period takes about 126 samples and the buffer
// starts at zero.
inline AudioBuffer tone(size_t samples, float amplitude = 0.1f) {
    AudioBuffer audio(samples);
    for (size_t i = 0; i < samples; ++i) audio[i] = amplitude * std::sin(0.05f * static_cast<float>(i));
    return audio;
}

inline const text::AppContext kEditor{"com.microsoft.VSCode", "Code", "Visual Studio Code", "code", ""};

// Holds copies, so a test can look at the arguments after the references passed to the formatter
// are gone.
struct FormatCall {
    std::string raw;
    std::optional<text::AppContext> context;
    std::optional<Corrections> corrections;
    bool claude_assist;
    std::string language;
};

class AppTest : public ::testing::Test {
public:
    void SetUp() override { tesk::testing::use_fresh_home(); }

    void TearDown() override {
        // Work still running could use this fixture's members, so it has to end before they are
        // destroyed. delegate is null when a test never called create().
        if (delegate) drain();
        EXPECT_EQ(p.ui_thread_check->violations(), std::vector<std::string>{})
            << "UI-thread-only calls made from another thread";
    }

    // A controller with `overrides` over the default settings; with
    // `components` its components made as the start-up makes them.
    void create(Settings overrides = Settings::object(), bool components = true) {
        AppFactories factories;
        factories.make_account = [this] { return account; };
        factories.make_recorder = [this] { return recorder; };
        factories.make_overlay = [this](std::function<double()>, std::function<void()>) { return overlay; };
        factories.make_transcriber = [this] {
            // The choice is made when the factory runs: setting real_transcriber later does not
            // replace what was already handed out.
            return real_transcriber ? real_transcriber : std::shared_ptr<TranscriberPort>(transcriber);
        };
        factories.make_denoiser = [this] {
            return real_denoiser ? real_denoiser : std::shared_ptr<DenoiserPort>(denoiser);
        };
        factories.make_autocorrect = [this](const std::string& mode) {
            // The same double serves each mode and only current_mode changes, so a test can follow
            // one object across mode changes.
            autocorrect->current_mode = mode;
            return autocorrect;
        };
        AppServices services;
        services.detect_context = [this] { return context.value_or(text::AppContext{}); };
        services.format_text = [this](const std::string& raw, const std::optional<text::AppContext>& c,
                                      const std::optional<Corrections>& corrections, bool assist,
                                      const std::string& language,
                                      const FormatStatusCallback& status) -> FormatResult {
            // The lock is held during the status callback too, so that callback must not paste or
            // sleep through these doubles on the same thread: both lock the mutex again.
            std::lock_guard guard(mutex);
            // Recorded before the retry notice and the throw, so a failed call is listed as well.
            format_calls.push_back({raw, c, corrections, assist, language});
            if (retry_once) status("retrying", "HTTP 429");
            if (formatter_throws) throw std::runtime_error("connection reset");
            return formatter_result;
        };
        services.is_voice_isolation_active = [this] { return voice_isolation; };
        services.paste_text = [this](const std::string& text) {
            std::lock_guard guard(mutex);
            // Lists attempts, not successes: the text is kept even when paste_succeeds is false.
            pasted.push_back(text);
            return paste_succeeds;
        };
        services.decode_audio_file = [this](const std::filesystem::path& file) {
            // Only the extension is looked at, so the file need not exist; any name not ending in
            // .bad yields decoded_audio.
            if (file.extension() == ".bad") throw std::runtime_error("Invalid data found when processing input");
            return decoded_audio;
        };
        services.open_test_microphone_stream = [this] { return microphone_opens; };
        // Accepts any hotkey but the key "Bogus", which falls back to Option+Space.
        services.register_hotkey = [this](const Json& setting, std::function<void()> down,
                                          std::function<void()> up) {
            // Kept so that a test can press and release the hotkey itself; a later registration
            // replaces both.
            hotkey_down = std::move(down);
            hotkey_up = std::move(up);
            // is_object() goes first because value() throws on other JSON types. An object without
            // a "key" counts as usable.
            const bool usable = setting.is_object() && setting.value("key", "") != "Bogus";
            return AppServices::HotkeyRegistration{usable ? setting : _DEFAULT_SETTINGS()["setting-hotkey"],
                                                   "[1, 2]"};
        };
        services.shut_down_hotkey = [this] { hotkey_shut_down = true; };
        // Runs once all doubles are in place and before the services are moved away, so it can
        // replace one and leave the rest.
        if (rewire_services) rewire_services(services);

        AppTimings timings;
        timings.semaphore_wait_s = semaphore_wait_s;
        timings.monotonic_s = [this] { return clock_s.load(); };
        timings.sleep_s = [this](double s) {
            std::lock_guard guard(mutex);
            // Only notes the length. The clock stands still, so a test that needs time to pass
            // raises clock_s itself.
            sleeps.push_back(s);
        };
        // On a second create() the first controller finishes its work before it is let go.
        if (delegate) drain();
        delegate = std::make_shared<AppDelegate>(p.as_platform(), std::move(factories), std::move(services),
                                                 std::move(timings));
        delegate->_settings.update(overrides);
        if (components) delegate->_create_components();
    }

    void drain() {
        // A failed ASSERT leaves only drain() itself; the calling test carries on.
        ASSERT_TRUE(p.main_loop->run_until([&] { return delegate->background_work() == 0; },
                                           std::chrono::seconds(20)));
        // The count can reach zero with a posted step still queued, which this runs before the
        // caller looks at results.
        p.main_loop->run_pending();
    }

    // One press and release, two seconds apart, then every background step.
    void dictate() {
        // From 100.0 the first press falls at 101.0 and the release at 103.0; a second dictation
        // runs from 104.0 to 106.0.
        clock_s = clock_s + 1.0;
        delegate->_on_record_start();
        p.main_loop->run_pending();
        clock_s = clock_s + 2.0;
        delegate->_on_record_stop();
        drain();
    }

    platform::HeadlessPlatform p = platform::make_headless_platform();
    std::shared_ptr<FakeRecorder> recorder = std::make_shared<FakeRecorder>();
    std::shared_ptr<FakeDenoiser> denoiser = std::make_shared<FakeDenoiser>();
    std::shared_ptr<DenoiserPort> real_denoiser;  // used instead of the double when set
    std::shared_ptr<FakeTranscriber> transcriber = std::make_shared<FakeTranscriber>();
    std::shared_ptr<TranscriberPort> real_transcriber;  // used instead of the double when set
    std::shared_ptr<FakeOverlay> overlay = std::make_shared<FakeOverlay>();
    std::shared_ptr<testing::FakeAutocorrect> autocorrect = std::make_shared<testing::FakeAutocorrect>();
    std::shared_ptr<testing::FakeAccount> account = std::make_shared<testing::FakeAccount>();
    std::shared_ptr<AppDelegate> delegate;

    std::optional<text::AppContext> context = kEditor;
    // Atomic because the controller may read the time on another thread. dictate() reads and then
    // writes it in two steps, so only the test's thread may change it.
    std::atomic<double> clock_s{100.0};
    double semaphore_wait_s = 10.0;
    bool voice_isolation = true;  // no hint unless a test asks for one
    bool paste_succeeds = true;
    bool formatter_throws = false;
    bool retry_once = false;
    FormatResult formatter_result{"Hello, world.", std::nullopt};
    AudioBuffer decoded_audio;
    std::function<void()> hotkey_down, hotkey_up;
    bool hotkey_shut_down = false;
    bool microphone_opens = true;
    // Replaces some of the doubles above with real services before the
    // controller is made.
    std::function<void(AppServices&)> rewire_services;

    // Guards the three lists below; a test reads them without it only after drain().
    std::mutex mutex;
    std::vector<FormatCall> format_calls;
    std::vector<std::string> pasted;
    std::vector<double> sleeps;
};

}  // namespace tesk::app::testing
