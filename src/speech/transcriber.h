#pragma once
// The process's one Whisper model and transcription with it. Loads
// run on detached loader threads that report their phases; every
// transcription waits for the latest load and decodes on a detached worker
// with a time limit. Any thread may call any member; the object may be
// destroyed while loads or abandoned workers still run (they keep what they
// use alive).

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <vector>

#include "speech/language_choice.h"
#include "whisper/model.h"
#include "whisper/transcribe.h"

namespace tesk::speech {

// Threads one model uses for inference: the smaller of 4 and the number of
// processors (4 when that number is unknown).
extern const int _CPU_THREADS;

// Seconds a transcription waits for a load in progress, the default wait of
// wait_until_ready, and how long a reload waits for the model lock.
inline constexpr double MODEL_LOAD_TIMEOUT = 300.0;
// Seconds a transcription waits for its decoding worker.
inline constexpr double TRANSCRIPTION_TIMEOUT = 120.0;
// Encoder positions (1 s) past the audio of a window shorter than 30 s: a
// dictation costs the encoder its own length instead of 30 s, at no cost in
// words (bench/whisper/README.md has the table by margin).
inline constexpr int FITTED_WINDOW_MARGIN = 50;


// Mono float samples at 16 kHz.
using AudioBuffer = std::vector<float>;

// (phase, detail): "downloading", "loading", "ready" with the model name, or
// "error" with the failure's message. "loading" may repeat with a download's
// progress as detail. Runs on the loader thread.
using ModelProgress = std::function<void(const std::string& phase, const std::string& detail)>;

// A failed transcription; what() is the text the user sees.
class TranscriptionError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The Whisper engine's two entry points, so that tests can pause or watch
// them around the real engine.
struct TranscriberEngine {
    std::function<std::shared_ptr<const whisper::Model>(const std::filesystem::path& directory,
                                                        const whisper::LoadOptions& options)>
        load_model =
            [](const std::filesystem::path& directory, const whisper::LoadOptions& options) {
                return whisper::load_model(directory, options);
            };
    std::function<std::vector<whisper::Segment>(const whisper::Model& model,
                                                std::span<const float> samples,
                                                const whisper::TranscribeOptions& options)>
        transcribe = [](const whisper::Model& model, std::span<const float> samples,
                        const whisper::TranscribeOptions& options) {
            return whisper::transcribe(model, samples, options);
        };
};

struct TranscriberOptions {
    double model_load_timeout_s = MODEL_LOAD_TIMEOUT;        // see MODEL_LOAD_TIMEOUT
    double transcription_timeout_s = TRANSCRIPTION_TIMEOUT;  // see TRANSCRIPTION_TIMEOUT
    TranscriberEngine engine;  // the real engine unless a test wraps it
};

class Transcriber {
  public:
    // Loads nothing; the model name starts as config::WHISPER_MODEL.
    explicit Transcriber(TranscriberOptions options = {});
    ~Transcriber();
    Transcriber(const Transcriber&) = delete;
    Transcriber& operator=(const Transcriber&) = delete;

    // Starts a first load on a loader thread and returns at once. A non-empty
    // `model_name` replaces the current name. Leaves a set ready state set.
    void load_model_async(const std::string& model_name = "", ModelProgress progress = {});

    // Clears the ready state and the load error, takes `model_name` at once and
    // starts a reload that drops the current model before building the new one.
    void reload_model(const std::string& model_name, ModelProgress progress = {});

    // Waits until the latest load attempt has ended, successfully or not;
    // false when it has not ended in time.
    bool wait_until_ready();
    bool wait_until_ready(double timeout_s);

    // The message of the latest load attempt's failure, if it failed.
    std::optional<std::string> load_error() const;

    // The name of the model being loaded or in use.
    std::string model_name() const;

    // The recognised text (possibly empty) in the language `language`
    // chooses, never translated. With `use_vocab_bias` the vocabulary's boost
    // prompt conditions the decoding. `noise_reduced` only says whether the
    // caller denoised the audio; decoding is the same. Throws
    // TranscriptionError when the load failed or did not end in time, when no
    // model is loaded, when the model does not transcribe the language chosen
    // (an English-only model and anything but English: never English
    // instead), or when decoding overran its limit; a decoding error reaches
    // the caller unchanged, whisper::Cancelled among them once `stop` is
    // asked to stop.
    Transcript transcribe(const AudioBuffer& audio, bool use_vocab_bias = true,
                          bool noise_reduced = false, const LanguageChoice& language = {},
                          std::stop_token stop = {});

    // Drops the model for shutdown; waits for a running transcription.
    void cleanup();

  private:
    struct State;
    std::shared_ptr<State> _state;
};

// The vocabulary's boost prompt within the prompt budget of a model with this
// tokenizer; empty when there are no boost terms.
std::string boost_prompt_for(const whisper::Tokenizer& tokenizer);

// The segments' texts, each trimmed of white space, joined by single spaces,
// and the whole trimmed again; the language of the first segment.
Transcript join_segments(const std::vector<whisper::Segment>& segments);

// The engine's options for `choice` on `model`. Throws TranscriptionError,
// naming `model_name` and the multilingual model of its size, when the model
// does not transcribe the language chosen.
whisper::TranscribeOptions language_options(const whisper::Model& model,
                                            const std::string& model_name,
                                            const LanguageChoice& choice);

}  // namespace tesk::speech
