// A long run of the whole application on the headless platform, to show that
// nothing grows: dictation after dictation through the real recorder on a
// PulseAudio virtual microphone, the DTLN denoiser and Whisper, each followed
// by the page's traffic (history loads and searches, statistics, settings,
// vocabulary). Every `--report-every` dictations it prints the resident size
// and the thread count; after the warm-up (the first report) the resident
// size may grow by at most `--max-growth-mb` and the threads not at all, or
// the run fails.
//
//   soak_bench --model-dir DIR [--dictations N] [--report-every N] [--max-growth-mb MB] clip.wav...
//
// TESK_DATA_DIR must name the data directory holding the DTLN networks.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "app/wiring.h"
#include "core/config.h"
#include "core/logging.h"
#include "core/settings.h"
#include "platform/headless/headless_platform.h"
#include "support/temp_home.h"
#include "virtual_microphone.h"

namespace tesk::app {
namespace {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Options {
    fs::path model_dir;
    int dictations = 1000;
    int report_every = 100;
    double max_growth_mb = 32;
    std::vector<fs::path> clips;
};

Options parse(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) throw std::runtime_error(arg + " needs a value");
            return argv[++i];
        };
        if (arg == "--model-dir") {
            options.model_dir = value();
        } else if (arg == "--dictations") {
            options.dictations = std::max(1, std::stoi(value()));
        } else if (arg == "--report-every") {
            options.report_every = std::max(1, std::stoi(value()));
        } else if (arg == "--max-growth-mb") {
            options.max_growth_mb = std::stod(value());
        } else {
            options.clips.emplace_back(arg);
        }
    }
    if (options.model_dir.empty() || options.clips.empty()) {
        throw std::runtime_error("usage: soak_bench --model-dir DIR [--dictations N] [--report-every N] "
                                 "[--max-growth-mb MB] clip.wav...");
    }
    return options;
}

// The current resident size in MB (not the peak: growth is what is looked for).
double resident_mb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024.0;
    }
    throw std::runtime_error("no VmRSS in /proc/self/status");
}

int thread_count() {
    return static_cast<int>(std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator()));
}

std::string last_lines(const fs::path& file, size_t count) {
    std::ifstream in(file);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    const auto first = lines.size() > count ? lines.end() - static_cast<std::ptrdiff_t>(count) : lines.begin();
    std::string text;
    for (auto it = first; it != lines.end(); ++it) text += *it + "\n";
    return text;
}

// What the page asks for while the user works: the history and a search in
// it, the statistics, the settings and the vocabulary.
const std::vector<std::string> PAGE_TRAFFIC{
    R"({"action": "load_history"})",
    R"({"action": "search_history", "query": "the"})",
    R"({"action": "search_history", "query": "sense \"young man\" OR"})",
    R"({"action": "get_stats"})",
    R"({"action": "load_settings"})",
    R"({"action": "load_vocab"})",
};

int run(const Options& options) {
    const std::string model_name = options.model_dir.filename().string();
    // Before anything initialises PortAudio.
    testing::VirtualMicrophone microphone;
    tesk::testing::use_fresh_home();
    // Tesk's own log, as the application writes it, says why a dictation failed.
    const fs::path log_dir = config::paths().LOG_DIR;
    fs::create_directories(log_dir);
    logging::install_log_writers(log_dir);
    fs::create_directories(config::paths().MODELS_DIR);
    fs::copy(options.model_dir, config::paths().MODELS_DIR / model_name, fs::copy_options::recursive);
    Settings saved = _DEFAULT_SETTINGS();
    saved["setting-model"] = model_name;
    saved["setting-format-mode"] = "verbatim";
    saved["setting-noise-reduce"] = true;
    _persist_settings(saved);

    auto p = platform::make_headless_platform();
    p.workspace->set_frontmost(platform::RunningApplication{"Code", "Visual Studio Code", 4242, 7});
    auto delegate = std::make_shared<AppDelegate>(p.as_platform(), real_factories(p.as_platform()),
                                                  real_services(p.as_platform()));
    delegate->_startup_init();
    if (!delegate->_transcriber->wait_until_ready(300) || delegate->_transcriber->load_error()) {
        throw std::runtime_error("the model did not load");
    }
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (!delegate->_denoiser->loaded() && Clock::now() < deadline) p.main_loop->run_pending();
    if (!delegate->_denoiser->loaded()) throw std::runtime_error("the denoiser did not load");
    p.web_view->finish_load();
    p.main_loop->run_pending();

    fmt::print("model {}, {} dictations, page traffic after each, reports every {}\n", model_name,
               options.dictations, options.report_every);
    fmt::print("{:>10} {:>10} {:>8} {:>9} {:>8}\n", "dictations", "RSS MB", "threads", "failures", "minutes");
    const auto began = Clock::now();
    double baseline_mb = 0;
    int baseline_threads = 0;
    int failures = 0;
    bool grew = false;
    for (int done = 1; done <= options.dictations; ++done) {
        const auto& clip = options.clips[static_cast<size_t>(done - 1) % options.clips.size()];
        const size_t pastes_before = p.pasteboard->writes().size();
        delegate->_on_record_start();
        p.main_loop->run_pending();
        microphone.play(clip);
        delegate->_on_record_stop();
        p.main_loop->run_until([&] { return delegate->background_work() == 0; }, std::chrono::seconds(120));
        p.main_loop->run_pending();
        if (p.pasteboard->writes().size() == pastes_before) {
            ++failures;
            fmt::print(stderr, "dictation {}: nothing was pasted (status {}); the log's last lines:\n{}\n", done,
                       delegate->last_status() ? delegate->last_status()->second : "none",
                       last_lines(log_dir / "app.log", 12));
        }
        for (const auto& message : PAGE_TRAFFIC) p.web_view->post_message(message);
        p.main_loop->run_pending();
        p.main_loop->advance(1.0);  // past the debounce before the next press
        // The doubles' own records are not the application's memory.
        p.web_view->clear_scripts();
        p.keyboard->clear_posted();

        if (done % options.report_every != 0) continue;
        const double rss = resident_mb();
        const int threads = thread_count();
        if (done == options.report_every) {
            baseline_mb = rss;
            baseline_threads = threads;
        } else if (rss > baseline_mb + options.max_growth_mb || threads > baseline_threads) {
            grew = true;
        }
        fmt::print("{:>10} {:>10.1f} {:>8} {:>9} {:>8.1f}\n", done, rss, threads, failures,
                   std::chrono::duration<double>(Clock::now() - began).count() / 60.0);
        std::fflush(stdout);
    }
    delegate->applicationWillTerminate_();
    if (grew) {
        fmt::print("FAILED: grew beyond {:.1f} MB + {:.0f} MB or {} threads after the warm-up\n", baseline_mb,
                   options.max_growth_mb, baseline_threads);
    }
    if (failures > 0) fmt::print("FAILED: {} dictations pasted nothing\n", failures);
    return grew || failures > 0 ? 1 : 0;
}

}  // namespace
}  // namespace tesk::app

int main(int argc, char** argv) {
    try {
        return tesk::app::run(tesk::app::parse(argc, argv));
    } catch (const std::exception& error) {
        fmt::print(stderr, "soak_bench: {}\n", error.what());
        return 2;
    }
}
