// The application as the process entry runs it, on the headless platform
// with doubles for the components: for tests of what run() does to the
// process (the single-instance lock, SIGTERM, the log files, links handed
// over). An argument is the tesk:// link it is started with.
#include <unistd.h>

#include <fstream>

#include "app/run.h"
#include "app/wiring.h"
#include "core/config.h"
#include "dictation_doubles.h"
#include "platform/headless/headless_platform.h"

using namespace tesk;

int main(int argc, char** argv) {
    auto headless = platform::make_headless_platform(platform::HeadlessMainLoop::Clock::real);
    app::RunOptions options;
    options.platform = headless.as_platform();
    if (argc > 1) options.open_link = argv[1];
    // Which processes would send the crash log: one line per process id.
    options.upload_crash_reports = [] {
        std::ofstream(config::home_dir() / "crash-uploads.txt", std::ios::app) << getpid() << "\n";
    };
    options.make_delegate = [](const platform::Platform& platform) {
        app::AppFactories factories;
        factories.make_recorder = [] { return std::make_shared<app::testing::FakeRecorder>(); };
        factories.make_overlay = [](auto, auto) { return std::make_shared<app::testing::FakeOverlay>(); };
        factories.make_transcriber = [] { return std::make_shared<app::testing::FakeTranscriber>(); };
        factories.make_denoiser = [] { return std::make_shared<app::testing::FakeDenoiser>(); };
        factories.make_autocorrect = [](const std::string&) {
            return std::make_shared<app::testing::FakeAutocorrect>();
        };
        app::AppServices services;
        app::wire_hotkey_services(services, platform);
        return std::make_shared<app::AppDelegate>(platform, factories, services);
    };
    return app::run(std::move(options));
}
