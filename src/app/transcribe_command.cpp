/*
 * Runs transcriptions and model downloads from a terminal. Arguments become setting overrides,
 * laid over the loaded settings before the app's own delegate and components are built on a
 * headless platform. Files are handled one after another, each on a worker thread, while the
 * calling thread serves the main loop until that worker is done. A usage error returns 2 before
 * anything is built; a failed file makes the result 1 but lets the others continue. The models
 * command needs no delegate.
 */
#include "app/transcribe_command.h"

#include <unistd.h>

#include <ostream>
#include <atomic>
#include <thread>

#include "app/wiring.h"
#include "core/config.h"
#include "core/json_file.h"
#include "core/languages.h"
#include "platform/headless/headless_platform.h"
#include "speech/language_choice.h"
#include "speech/model_store.h"

namespace tesk::app {
namespace {

constexpr const char* TRANSCRIBE_USAGE =
    "usage: tesk transcribe [--format verbatim|clean|smart] [--assist] [--no-denoise] [--model NAME] "
    "[--language CODE|auto] [--json] FILE...\n";

bool known_language(const std::string& code) {
    return code == speech::AUTO_LANGUAGE || language_name(code).has_value();
}
constexpr const char* MODELS_USAGE = "usage: tesk models list | pull NAME\n";

struct TranscribeRequest {
    Settings overrides = Settings::object();
    bool json = false;
    std::vector<std::string> files;
};

// nullopt, after printing the usage, for arguments that make no sense.
std::optional<TranscribeRequest> parse(const std::vector<std::string>& arguments, std::ostream& err) {
    TranscribeRequest request;
    for (size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        // An option that lacks its value falls through to the last branch, since it still begins
        // with "--". For "a.wav --model", has_value is false at index 1, so the usage is printed
        // and nothing runs.
        const bool has_value = i + 1 < arguments.size();
        if (argument == "--format" && has_value) {
            const std::string& mode = arguments[++i];
            if (mode != "verbatim" && mode != "clean" && mode != "smart") {
                err << TRANSCRIBE_USAGE;
                return std::nullopt;
            }
            request.overrides["setting-format-mode"] = mode;
        } else if (argument == "--language" && has_value) {
            const std::string& language = arguments[++i];
            if (!known_language(language)) {
                err << "tesk: unknown language \"" << language << "\"\n" << TRANSCRIBE_USAGE;
                return std::nullopt;
            }
            request.overrides["setting-language"] = language;
        } else if (argument == "--model" && has_value) {
            request.overrides["setting-model"] = arguments[++i];
        } else if (argument == "--assist") {
            request.overrides["setting-claude-assist"] = true;
        } else if (argument == "--no-denoise") {
            request.overrides["setting-noise-reduce"] = false;
        } else if (argument == "--json") {
            request.json = true;
        } else if (!argument.starts_with("--")) {
            // Only a leading "--" marks an option, so a name such as "-take.wav" counts as a file.
            request.files.push_back(argument);
        } else {
            err << TRANSCRIBE_USAGE;
            return std::nullopt;
        }
    }
    if (request.files.empty()) {
        err << TRANSCRIBE_USAGE;
        return std::nullopt;
    }
    return request;
}

// Runs the UI thread's queue until `done` holds, showing model statuses on
// standard error when it is a terminal.
void serve_until(platform::HeadlessPlatform& platform, const std::function<bool()>& done, std::ostream& err) {
    const bool show_progress = isatty(STDERR_FILENO);
    // Starts at the scripts already recorded, so a later file does not print the statuses of an
    // earlier one again.
    size_t seen = platform.web_view->scripts().size();
    while (!done()) {
        // Waits in slices of at most 200 ms, so that new statuses are printed while the job is
        // still running.
        platform.main_loop->run_until(done, std::chrono::milliseconds(200));
        const auto scripts = platform.web_view->scripts();
        for (; seen < scripts.size(); ++seen) {
            const std::string& script = scripts[seen];
            // The prefix is 10 characters long, and the closing parenthesis makes 11 to drop. For
            // setStatus("a","b"), 18 characters, substr(10, 7) yields "a","b", which the brackets
            // turn into an array.
            if (!show_progress || !script.starts_with("setStatus(")) continue;
            // The arguments are JSON values: read them back as an array.
            const Json arguments = Json::parse("[" + script.substr(10, script.size() - 11) + "]", nullptr, false);
            // The parse above is told not to throw; malformed text gives a discarded value, which
            // fails is_array.
            if (arguments.is_array() && arguments.size() == 2) err << arguments[1].get<std::string>() << "\n";
        }
    }
}

void print(const ProcessOutcome& outcome, bool json, std::ostream& out) {
    if (!json) {
        out << outcome.text << "\n";
        return;
    }
    // Dereferences row_id, so print may only be given an outcome that was saved. The caller checks
    // this.
    const Json line = {{"id", *outcome.row_id},
                       {"text", outcome.text},
                       {"duration_seconds", outcome.duration_s},
                       {"app_name", outcome.app_name},
                       {"mode", outcome.mode},
                       {"language", outcome.language}};
    // The indent of -1 keeps each object on one line, so several files give one JSON value per
    // line. Invalid UTF-8 is replaced, where the default handler would throw.
    out << line.dump(-1, ' ', false, Json::error_handler_t::replace) << "\n";
}

}  // namespace

int run_transcribe_command(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err) {
    const auto request = parse(arguments, err);
    if (!request) return 2;

    auto platform = platform::make_headless_platform(platform::HeadlessMainLoop::Clock::real);
    auto delegate = make_app_delegate(platform.as_platform());
    delegate->_settings = _load_settings();
    // Overrides win over the loaded values and must be in place before _create_components, which
    // reads the model name from the settings.
    delegate->_settings.update(request->overrides);
    delegate->_create_components();

    int status = 0;
    for (const auto& file : request->files) {
        // The worker publishes its outcome through `finished`; it is read only after the join.
        std::optional<ProcessOutcome> outcome;
        std::atomic<bool> finished{false};
        // The worker gets its own copy of the settings, so it does not read the delegate's while
        // tasks on the main loop may change them.
        std::thread worker([&, settings = delegate->_settings] {
            outcome = delegate->_process_uploaded_file(file, settings);
            finished.store(true, std::memory_order_release);
        });
        // Joining at once would leave the main loop unserved, and nothing posted to it would run
        // until the worker had ended.
        serve_until(platform, [&] { return finished.load(std::memory_order_acquire); }, err);
        worker.join();
        // Runs what was posted just before the worker finished, so it does not spill over into the
        // next file.
        platform.main_loop->run_pending();
        // A row id marks success. Without one the error is printed and the loop goes on.
        if (outcome->row_id) {
            print(*outcome, request->json, out);
        } else {
            err << file << ": " << outcome->error << "\n";
            status = 1;
        }
    }
    delegate->applicationWillTerminate_();
    return status;
}

int run_models_command(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err) {
    if (arguments.size() == 1 && arguments[0] == "list") {
        for (const auto& name : config::VALID_MODELS()) {
            const bool present = speech::is_complete_model(config::paths().MODELS_DIR / name);
            out << name << (present ? "  (downloaded)" : "") << "\n";
        }
        return 0;
    }
    if (arguments.size() == 2 && arguments[0] == "pull") {
        const std::string& name = arguments[1];
        // Checked before any download, so a mistyped name returns 2 as a usage error, while a
        // failed download returns 1.
        if (!config::VALID_MODELS().contains(name)) {
            err << "tesk: unknown model \"" << name << "\"\n";
            return 2;
        }
        const bool show_progress = isatty(STDERR_FILENO);
        try {
            const auto directory = speech::ensure_model(name, [&](const std::string& detail) {
                if (show_progress) err << detail << "\n";
            });
            // Only the directory goes to standard output. Progress goes to the error stream, so a
            // script can capture the path by itself.
            out << directory.string() << "\n";
            return 0;
        } catch (const std::exception& e) {
            err << "tesk: " << e.what() << "\n";
            return 1;
        }
    }
    err << MODELS_USAGE;
    return 2;
}

}  // namespace tesk::app
