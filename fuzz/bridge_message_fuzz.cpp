// Messages from the page through the bridge's handler: whatever the page
// sends, the process must go on (a failure is logged, never a crash).
#include <cstddef>
#include <cstdint>
#include <string>

#include "app/app_delegate.h"
#include "app/dictation_doubles.h"
#include "fuzz_support.h"
#include "platform/headless/headless_platform.h"

namespace {

using namespace tesk;
using namespace tesk::app;

// Builds one AppDelegate whose account, recorder, overlay, transcriber, denoiser and autocorrect
// are doubles and whose services return fixed answers, so a message exercises the delegate's own
// handling.
struct Harness {
    // Declared before delegate because members are destroyed in reverse order: the platform handed
    // over through as_platform() outlives the delegate.
    platform::HeadlessPlatform p = platform::make_headless_platform();
    std::shared_ptr<AppDelegate> delegate;

    Harness() {
        // Comes first so that HOME and the XDG variables already point to the private directory
        // when the delegate is built.
        fuzz::private_home();
        AppFactories factories;
        factories.make_account = [] { return std::make_shared<testing::FakeAccount>(); };
        factories.make_recorder = [] { return std::make_shared<testing::FakeRecorder>(); };
        factories.make_overlay = [](auto, auto) { return std::make_shared<testing::FakeOverlay>(); };
        factories.make_transcriber = [] { return std::make_shared<testing::FakeTranscriber>(); };
        factories.make_denoiser = [] { return std::make_shared<testing::FakeDenoiser>(); };
        factories.make_autocorrect = [](const std::string&) { return std::make_shared<testing::FakeAutocorrect>(); };
        AppServices services;
        services.detect_context = [] { return text::AppContext{}; };
        services.format_text = [](const std::string& raw, const auto&, const auto&, bool, const auto&, const auto&) {
            return FormatResult{raw, std::nullopt};
        };
        services.paste_text = [](const std::string&) { return true; };
        // The path is ignored: any file decodes to 16000 samples of 0.1.
        services.decode_audio_file = [](const std::filesystem::path&) { return AudioBuffer(16000, 0.1f); };
        services.open_test_microphone_stream = [] { return true; };
        services.register_hotkey = [](const Json& setting, auto, auto) {
            return AppServices::HotkeyRegistration{setting, "[1, 2]"};
        };
        services.shut_down_hotkey = [] {};
        AppTimings timings;
        // Pauses taken through the timings return at once, which keeps each input quick.
        timings.sleep_s = [](double) {};
        delegate = std::make_shared<AppDelegate>(p.as_platform(), std::move(factories), std::move(services),
                                                 std::move(timings));
        delegate->_create_components();
        // A quit asked for by the page ends the harness's loop, not the process.
        delegate->terminate = [] {};
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Built on the first input and kept for the process, so state left by one message is still
    // there for the next.
    static Harness harness;
    harness.delegate->handle_bridge_message(std::string(fuzz::as_text(data, size)));
    // Lets background work started by this message finish before the next input, but waits five
    // seconds at most. The run_pending() after it handles what is still queued on the main loop.
    harness.p.main_loop->run_until([] { return harness.delegate->background_work() == 0; },
                                   std::chrono::seconds(5));
    harness.p.main_loop->run_pending();
    return 0;
}
