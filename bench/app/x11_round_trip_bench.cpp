// What the user waits for on an X11 desktop, from the real tesk process to
// the text in a real X client (a GTK text view, as in the desktop tests):
//
//   dictation: the hotkey (Alt+Space, held with XTest while the clip is
//              spoken into the PulseAudio virtual microphone) let go → the
//              transcript is in the text view's buffer;
//   autocorrect: the space after "teh" pressed → the text view shows "the ".
//
// Each runs in a private Xvfb + openbox session with a fresh home.
//
//   x11_round_trip_bench --model-dir DIR [--runs N] clip.wav
//
// TESK_BUILD_DIR names the build folder (for src/tesk and the text view),
// TESK_DATA_DIR the data directory.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../../tests/audio/audio_test_support.h"
#include "../../tests/desktop/tesk_process.h"
#include "../../tests/desktop/x_session.h"
#include "core/config.h"
#include "core/json_file.h"
#include "core/settings.h"
#include "support/temp_home.h"
#include "virtual_microphone.h"

namespace tesk::testing {
namespace {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

// Polls `file` every millisecond until `done` holds for its text; false after 60 s.
template <typename Done>
bool wait_for(const fs::path& file, Done done) {
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < deadline) {
        if (done(read_file(file).value_or(""))) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// The text view of the desktop tests, focused.
struct TextView {
    TextView(const fs::path& dir, const std::string& title) : output(dir / "text.txt") {
        pid = spawn_program({(fs::path(std::getenv("TESK_BUILD_DIR")) / "tests/desktop/desktop_text_window").string(),
                             title, output.string()},
                            "/dev/null", dir / "text.log");
        window = wait_for_window(title, pid);
        x_tool({"xdotool", "windowactivate", "--sync", window});
    }
    ~TextView() { end_process(pid); }
    std::string text() const { return read_file(output).value_or(""); }

    fs::path output;
    pid_t pid = -1;
    std::string window;
};

size_t count_of(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

int run(const fs::path& model_dir, int runs, const fs::path& clip) {
    use_fresh_home();
    XSession session;
    VirtualMicrophone microphone;
    const fs::path out = make_temp_dir("tesk-x11-bench");
    fs::create_directories(config::paths().MODELS_DIR);
    const std::string model = model_dir.filename().string();
    fs::copy(model_dir, config::paths().MODELS_DIR / model, fs::copy_options::recursive);
    Settings saved = _DEFAULT_SETTINGS();
    saved["setting-model"] = model;
    saved["setting-format-mode"] = "verbatim";
    saved["setting-autocorrect"] = true;
    _persist_settings(saved);

    TeskProcess tesk(out);
    if (wait_for_window("Tesk", tesk.pid()).empty() || !tesk.wait_for_output("Started (mode=", 60)) {
        std::fprintf(stderr, "tesk did not start:\n%s\n", tesk.output().c_str());
        return 1;
    }
    const fs::path app_log = config::paths().LOG_DIR / "app.log";
    // Ready once the model has loaded: the first dictation would wait for it.
    std::this_thread::sleep_for(std::chrono::seconds(5));

    std::vector<double> dictation_ms, autocorrect_ms;
    for (int i = 0; i <= runs; ++i) {  // the first is the warm-up
        TextView view(out, fmt::format("Bench target {}", i));
        x_tool({"xdotool", "keydown", "alt+space"});
        if (wait_for_window("Tesk level", tesk.pid(), 10).empty()) {
            std::fprintf(stderr, "no recording started\n%s\n", read_file(app_log).value_or("").c_str());
            return 1;
        }
        microphone.play(clip);
        const auto released = Clock::now();
        x_tool({"xdotool", "keyup", "space"});
        x_tool({"xdotool", "keyup", "alt"});
        if (!wait_for(view.output, [](const std::string& text) { return !text.empty(); })) {
            std::fprintf(stderr, "no text arrived\n%s\n", read_file(app_log).value_or("").c_str());
            return 1;
        }
        if (i > 0) dictation_ms.push_back(ms_since(released));
        std::fprintf(stderr, "dictation %d: %.0f ms: %s\n", i, ms_since(released), view.text().c_str());

        // Corrections in the same window, each after a fresh line.
        x_tool({"xdotool", "key", "Return"});
        for (int j = 0; j < 3; ++j) {
            const size_t before = count_of(view.text(), "the ");
            x_tool({"xdotool", "type", "--delay", "40", "teh"});
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            const auto boundary = Clock::now();
            x_tool({"xdotool", "key", "space"});
            if (!wait_for(view.output, [&](const std::string& text) { return count_of(text, "the ") > before; })) {
                std::fprintf(stderr, "no correction: [%s]\n%s\n", view.text().c_str(), tesk.output().c_str());
                return 1;
            }
            if (i > 0) autocorrect_ms.push_back(ms_since(boundary));
        }
        // Tesk types corrections on spare key codes lent the characters for a
        // second. xdotool presses "space" on whichever key code carries it, so
        // within that second it may press a lent one, which is not the hotkey.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    }
    // Where the time went, from the application's own log lines.
    std::istringstream log(read_file(app_log).value_or(""));
    for (std::string line; std::getline(log, line);) {
        for (const char* stage : {"RELEASED", "Transcribing", "Processing:", "Pasting with"}) {
            if (line.find(stage) != std::string::npos) std::fprintf(stderr, "%s\n", line.c_str());
        }
    }
    std::printf("%s: hotkey released -> transcript in the text view: median %.0f ms, min %.0f, max %.0f (%d runs)\n",
                model.c_str(), median(dictation_ms), *std::min_element(dictation_ms.begin(), dictation_ms.end()),
                *std::max_element(dictation_ms.begin(), dictation_ms.end()), runs);
    std::printf("autocorrect: space after \"teh\" -> \"the \" shown: median %.0f ms, min %.0f, max %.0f (%zu words)\n",
                median(autocorrect_ms), *std::min_element(autocorrect_ms.begin(), autocorrect_ms.end()),
                *std::max_element(autocorrect_ms.begin(), autocorrect_ms.end()), autocorrect_ms.size());
    return 0;
}

}  // namespace
}  // namespace tesk::testing

int main(int argc, char** argv) {
    std::filesystem::path model_dir, clip;
    int runs = 5;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--model-dir" && i + 1 < argc) {
            model_dir = argv[++i];
        } else if (arg == "--runs" && i + 1 < argc) {
            runs = std::max(1, std::atoi(argv[++i]));
        } else {
            clip = arg;
        }
    }
    if (model_dir.empty() || clip.empty()) {
        std::fprintf(stderr, "usage: x11_round_trip_bench --model-dir DIR [--runs N] clip.wav\n");
        return 2;
    }
    try {
        return tesk::testing::run(model_dir, runs, clip);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
}
