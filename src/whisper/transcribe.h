#pragma once
// The engine's entry point: transcription of a mono 16 kHz buffer in the
// language spoken (never a translation), decoded as faster-whisper does with
// beam size 1, no timestamps and no voice-activity filter: 30-second windows,
// each conditioned on the text before it, with the temperature fallback and
// the no-speech skip. Optionally a window shorter than 30 s is first encoded
// only as long as its audio plus a margin, which costs a fraction of the
// encoder's time; a result there that fails a check is decoded again over the
// full window. Any thread; concurrent calls may share one Model.

#include <cstdint>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "whisper/model.h"

namespace tesk::whisper {

struct TranscribeOptions {
    std::optional<std::string>
        initial_prompt;  // text that conditions the first window; absent: none
    std::optional<std::string> language =
        "en";  // code of the language spoken; absent: detected over the first window.
               // English-only models take "en" or absent, and are always English
    std::vector<std::string>
        detect_among;  // the codes detection chooses from; empty: every language of the model
    std::vector<float> temperatures{0.0f, 0.2f, 0.4f,
                                    0.6f, 0.8f, 1.0f};  // tried in order until one passes
    int best_of = 5;  // sampled hypotheses per window at a temperature above 0
    double compression_ratio_threshold =
        2.4;  // above it the text is too repetitive: try the next temperature
    double log_prob_threshold =
        -1.0;  // below it the text is too unlikely: try the next temperature
    double no_speech_threshold = 0.6;  // with a low log-probability, above it a window is silence
    bool condition_on_previous_text = true;  // earlier windows' text conditions the next window
    double prompt_reset_on_temperature =
        0.5;            // a window decoded above it does not condition the next
    uint64_t seed = 0;  // of the sampling; fixed so that runs can be repeated
    std::stop_token stop;  // once asked to stop, transcribe throws Cancelled (cancelled.h)

    // Encoder positions (20 ms of audio each) beyond a window's audio when the
    // window is fitted to its audio; absent: every window is encoded as 30 s.
    // A fitted window is decoded at the first temperature only; a result
    // that is too repetitive, that looks silent, whose average
    // log-probability is below fitted_window_log_prob_threshold, that
    // reaches the token limit below, or whose text ends on a comma, is
    // decoded again over 30 s.
    std::optional<int> fitted_window_margin;
    // Stricter than log_prob_threshold: the fitted window's less confident
    // texts lose words the full window keeps (bench/whisper/README.md).
    double fitted_window_log_prob_threshold = -0.5;
    // The token limit of a fitted window: this many per second of its audio,
    // plus fitted_window_tokens_floor.
    double fitted_window_tokens_per_second = 10.0;
    int fitted_window_tokens_floor = 16;
};

struct Segment {
    double start_s = 0.0;
    double end_s = 0.0;
    std::string text;  // as decoded, usually with a leading space
    std::string language;  // code of the language the window was transcribed in
    std::vector<int32_t> tokens;
    float temperature = 0.0f;  // the temperature whose result was kept
    double avg_logprob = 0.0;
    double compression_ratio = 0.0;
    float no_speech_prob = 0.0f;
    int encoder_positions = 0;  // of the window the text was decoded from: 1500 for 30 s
};

// One segment per window that holds text. Throws std::invalid_argument when
// an option is out of range or names a language the model does not
// transcribe (any language but English on an English-only model), and
// Cancelled within one encoder layer or decoded token of options.stop.
std::vector<Segment> transcribe(const Model& model, std::span<const float> samples,
                                const TranscribeOptions& options = {});

// The tokens an initial prompt conditions the first window with: the text
// without surrounding white space, after one blank, encoded. A window keeps
// only the last MAX_PROMPT_TOKENS of them (token_rules.h).
std::vector<int32_t> prompt_tokens(const Tokenizer& tokenizer, std::string_view initial_prompt);

// UTF-8 length of `text` over its zlib-compressed length (default level):
// high for repetitive text.
double compression_ratio(std::string_view text);

}  // namespace tesk::whisper
