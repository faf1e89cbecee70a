#include "speech/transcriber.h"

#include <fmt/format.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

#include "core/config.h"
#include "core/lock_within.h"
#include "core/logging.h"
#include "core/threads.h"
#include "core/utf8_text.h"
#include "speech/model_store.h"
#include "speech/vocabulary.h"
#include "whisper/language.h"
#include "whisper/token_rules.h"

namespace tesk::speech {

namespace fs = std::filesystem;

const int _CPU_THREADS = [] {
    const unsigned processors = std::thread::hardware_concurrency();
    return processors == 0 ? 4 : static_cast<int>(std::min(4u, processors));
}();

namespace detail {

std::chrono::duration<double> seconds(double value) {
    return std::chrono::duration<double>(value);
}

// A manual-reset event: once set, every wait returns at once until cleared.
class ReadyEvent {
  public:
    void set() {
        {
            std::lock_guard guard(mutex_);
            set_ = true;
        }
        changed_.notify_all();
    }
    void clear() {
        std::lock_guard guard(mutex_);
        set_ = false;
    }
    bool wait_for(double timeout_s) {
        std::unique_lock guard(mutex_);
        return changed_.wait_for(guard, seconds(timeout_s), [this] { return set_; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool set_ = false;
};

// A built model, shared by the transcriber and any decoding worker still
// running on it, so that dropping it never frees weights in use.
struct LoadedModel {
    explicit LoadedModel(std::shared_ptr<const whisper::Model> built) : model(std::move(built)) {}
    // Whoever lets go last gives the freed weights back to the system at once,
    // so that a reload never has two models' worth of memory resident.
    ~LoadedModel() {
        model.reset();
        malloc_trim(0);
    }
    std::shared_ptr<const whisper::Model> model;
    // Held by the decoding worker: one decoding per model at a time, so a
    // decoding asked for while an abandoned worker still runs queues behind it.
    std::mutex worker_slot;
};

// One decoding's outcome, handed from its worker to the waiting caller.
class Decoding {
  public:
    void finish(Transcript text, std::exception_ptr error) {
        {
            std::lock_guard guard(mutex_);
            text_ = std::move(text);
            error_ = std::move(error);
            done_ = true;
        }
        changed_.notify_all();
    }
    // The text; rethrows the worker's error. False when not done in time.
    bool wait_for(double timeout_s, Transcript& text) {
        std::unique_lock guard(mutex_);
        if (!changed_.wait_for(guard, seconds(timeout_s), [this] { return done_; })) return false;
        if (error_) std::rethrow_exception(error_);
        text = text_;
        return true;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool done_ = false;
    Transcript text_;
    std::exception_ptr error_;
};

// The decoding worker's body. It lets go of the model before it hands over
// the outcome: a reload that follows the transcription must find the old
// model freed, unless an abandoned worker still decodes on it.
void run_worker(std::shared_ptr<LoadedModel> model, const AudioBuffer& samples,
                const whisper::TranscribeOptions& options,
                const decltype(TranscriberEngine::transcribe)& decode, Decoding& decoding) {
    Transcript text;
    std::exception_ptr error;
    {
        std::lock_guard slot(model->worker_slot);
        try {
            text = join_segments(decode(*model->model, samples, options));
        } catch (...) {
            error = std::current_exception();
        }
    }
    model.reset();
    decoding.finish(std::move(text), std::move(error));
}

const std::shared_ptr<spdlog::logger>& logger() {
    static const auto instance = logging::get("transcriber");
    return instance;
}

void report(const ModelProgress& callback, const char* phase, const std::string& detail) {
    if (callback) callback(phase, detail);
}

std::string current_message() {
    try {
        throw;
    } catch (const std::exception& error) {
        return error.what();
    } catch (...) {
        return "unknown error";
    }
}

}  // namespace detail

struct Transcriber::State {
    explicit State(TranscriberOptions options_) : options(std::move(options_)) {}

    void first_load();
    void reload(const std::string& name);
    std::shared_ptr<detail::LoadedModel> build(const std::string& name,
                                               const ModelProgress& callback) const;
    void record_failure(const char* what_failed, const std::string& name,
                        const ModelProgress& callback);

    const TranscriberOptions options;

    // Held while a model is built or dropped and for the whole of a
    // transcription (not re-entrant).
    std::mutex _lock;
    std::shared_ptr<detail::LoadedModel> _model;  // guarded by _lock
    detail::ReadyEvent _ready;                    // the latest load attempt has ended

    mutable std::mutex _fields;  // guards the three below; never held across a call out
    std::string _model_name = config::WHISPER_MODEL;
    std::optional<std::string> _load_error;
    ModelProgress _progress_callback;
};

std::shared_ptr<detail::LoadedModel> Transcriber::State::build(
    const std::string& name, const ModelProgress& callback) const {
    const auto directory = ensure_model(
        name, [&](const std::string& detail) { detail::report(callback, "loading", detail); });
    whisper::LoadOptions load_options;
    load_options.threads = _CPU_THREADS;
    // int8, as faster-whisper runs on the CPU: faster than float32 and a
    // quarter of its weight memory (bench/whisper/README.md).
    load_options.compute_type = whisper::ComputeType::int8;
    return std::make_shared<detail::LoadedModel>(
        options.engine.load_model(directory, load_options));
}

void Transcriber::State::record_failure(const char* what_failed, const std::string& name,
                                        const ModelProgress& callback) {
    const auto message = detail::current_message();
    detail::logger()->error("{} {}: {}", what_failed, name, message);
    {
        std::lock_guard guard(_fields);
        _load_error = message;
    }
    // Whatever the receiver does, waiters must still learn that the load ended.
    try {
        detail::report(callback, "error", message);
    } catch (...) {
        logging::log_exception(*detail::logger(), spdlog::level::err,
                               "Model progress callback failed");
    }
}

void Transcriber::State::first_load() {
    ModelProgress callback;
    std::string name;
    {
        std::lock_guard guard(_fields);
        callback = _progress_callback;
        name = _model_name;
    }
    try {
        fs::create_directories(config::paths().MODELS_DIR);
        detail::report(callback, "downloading", name);
        {
            std::lock_guard lock(_lock);
            detail::report(callback, "loading", name);
            _model = build(name, callback);
        }
        detail::report(callback, "ready", name);
    } catch (...) {
        record_failure("Failed to load model", name, callback);
    }
    _ready.set();
}

void Transcriber::State::reload(const std::string& name) {
    ModelProgress callback;
    {
        std::lock_guard guard(_fields);
        callback = _progress_callback;
    }
    try {
        fs::create_directories(config::paths().MODELS_DIR);
        detail::report(callback, "downloading", name);
        std::unique_lock lock(_lock, std::defer_lock);
        if (!try_lock_within(lock, detail::seconds(options.model_load_timeout_s))) {
            throw TranscriptionError("Lock acquisition timed out during model load");
        }
        _model.reset();  // before the new one is built: never two models at once
        detail::report(callback, "loading", name);
        _model = build(name, callback);
        {
            std::lock_guard guard(_fields);
            _model_name = name;
        }
        lock.unlock();
        detail::report(callback, "ready", name);
    } catch (...) {
        record_failure("Failed to reload model", name, callback);
    }
    _ready.set();
}

Transcriber::Transcriber(TranscriberOptions options)
    : _state(std::make_shared<State>(std::move(options))) {}

Transcriber::~Transcriber() = default;

void Transcriber::load_model_async(const std::string& model_name, ModelProgress progress) {
    {
        std::lock_guard guard(_state->_fields);
        if (!model_name.empty()) _state->_model_name = model_name;
        _state->_load_error.reset();
        _state->_progress_callback = std::move(progress);
    }
    _safe_thread("load_model", [state = _state] { state->first_load(); });
}

void Transcriber::reload_model(const std::string& model_name, ModelProgress progress) {
    _state->_ready.clear();
    {
        std::lock_guard guard(_state->_fields);
        _state->_load_error.reset();
        _state->_progress_callback = std::move(progress);
        _state->_model_name = model_name;
    }
    _safe_thread("reload_model", [state = _state, model_name] { state->reload(model_name); });
}

bool Transcriber::wait_until_ready() {
    return wait_until_ready(_state->options.model_load_timeout_s);
}

bool Transcriber::wait_until_ready(double timeout_s) {
    return _state->_ready.wait_for(timeout_s);
}

std::optional<std::string> Transcriber::load_error() const {
    std::lock_guard guard(_state->_fields);
    return _state->_load_error;
}

std::string Transcriber::model_name() const {
    std::lock_guard guard(_state->_fields);
    return _state->_model_name;
}

Transcript Transcriber::transcribe(const AudioBuffer& audio, bool use_vocab_bias,
                                   bool /*noise_reduced*/, const LanguageChoice& language,
                                   std::stop_token stop) {
    State& state = *_state;
    if (!state._ready.wait_for(state.options.model_load_timeout_s)) {
        throw TranscriptionError("Model loading timed out \u2014 check your internet connection");
    }
    if (auto error = load_error())
        throw TranscriptionError("Transcription model failed to load: " + *error);

    std::lock_guard lock(state._lock);
    if (!state._model) throw TranscriptionError("Transcription model is not loaded");
    auto options = language_options(*state._model->model, model_name(), language);
    options.stop = std::move(stop);
    options.fitted_window_margin = FITTED_WINDOW_MARGIN;
    if (use_vocab_bias) {
        if (auto prompt = boost_prompt_for(state._model->model->tokenizer); !prompt.empty())
            options.initial_prompt = std::move(prompt);
    }

    // The worker owns copies of everything it reads: it may outlive this call.
    auto decoding = std::make_shared<detail::Decoding>();
    _safe_thread("transcription worker",
                 [model = state._model, samples = std::make_shared<const AudioBuffer>(audio),
                  options = std::move(options), decode = state.options.engine.transcribe,
                  decoding]() mutable {
                     detail::run_worker(std::move(model), *samples, options, decode, *decoding);
                 });
    Transcript text;
    if (!decoding->wait_for(state.options.transcription_timeout_s, text)) {
        throw TranscriptionError(fmt::format("Transcription timed out after {}s",
                                             state.options.transcription_timeout_s));
    }
    return text;
}

void Transcriber::cleanup() {
    std::lock_guard lock(_state->_lock);
    _state->_model.reset();
}

std::string boost_prompt_for(const whisper::Tokenizer& tokenizer) {
    return get_boost_prompt(
        [&tokenizer](std::string_view text) {
            return whisper::prompt_tokens(tokenizer, text).size();
        },
        whisper::MAX_PROMPT_TOKENS);
}

Transcript join_segments(const std::vector<whisper::Segment>& segments) {
    std::string joined;
    for (size_t i = 0; i < segments.size(); ++i) {
        if (i > 0) joined += ' ';
        joined += strip_unicode_space(segments[i].text);
    }
    return {std::string(strip_unicode_space(joined)),
            segments.empty() ? std::string() : segments.front().language};
}

whisper::TranscribeOptions language_options(const whisper::Model& model,
                                            const std::string& model_name,
                                            const LanguageChoice& choice) {
    if (!model.multilingual && choice.language != ENGLISH) {
        throw TranscriptionError(fmt::format(
            "The model {} transcribes English only: choose {} in Settings to dictate in "
            "another language",
            model_name, multilingual_counterpart(model_name)));
    }
    whisper::TranscribeOptions options;
    const auto known = [&](const std::string& code) {
        if (model.multilingual && !whisper::language_token(model.tokens, code))
            throw TranscriptionError(
                fmt::format("The model {} does not know the language \"{}\"", model_name, code));
    };
    if (choice.language == AUTO_LANGUAGE) {
        options.language.reset();
        for (const auto& code : choice.languages) known(code);
        options.detect_among = choice.languages;
    } else {
        known(choice.language);
        options.language = choice.language;
    }
    return options;
}

}  // namespace tesk::speech
