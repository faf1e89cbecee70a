#include "whisper/transcribe.h"

#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "whisper/decoder.h"
#include "whisper/encoder.h"
#include "whisper/features.h"
#include "whisper/generate.h"
#include "whisper/language.h"
#include "whisper/token_rules.h"

namespace tesk::whisper {

namespace {

constexpr double SECONDS_PER_FRAME = static_cast<double>(HOP_LENGTH) / SAMPLE_RATE;
// The encoder positions of a whole 30 s window.
constexpr int FULL_WINDOW_POSITIONS = WINDOW_FRAMES / 2;

std::string_view strip(std::string_view text) {
    constexpr std::string_view BLANKS = " \t\n\v\f\r\x1c\x1d\x1e\x1f";
    const auto first = text.find_first_not_of(BLANKS);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(BLANKS) - first + 1);
}

std::string text_of(const Model& model, const std::vector<int32_t>& tokens) {
    std::vector<int32_t> text_tokens;
    for (const auto id : tokens)
        if (id < model.tokens.eot) text_tokens.push_back(id);
    return model.tokenizer.decode(text_tokens);
}

struct WindowResult {
    Generation generation;
    float temperature = 0.0f;
    double avg_logprob = 0.0;
    double compression_ratio = 0.0;
};

// Whether a result must be decoded again: too repetitive or too unlikely,
// unless the window is likely silent (then it passes whatever its text).
bool fails_checks(const WindowResult& result, const TranscribeOptions& options) {
    const bool unlikely = result.avg_logprob < options.log_prob_threshold;
    if (unlikely && result.generation.no_speech_prob > options.no_speech_threshold) return false;
    return unlikely || result.compression_ratio > options.compression_ratio_threshold;
}

WindowResult generate_at(const Model& model, const std::shared_ptr<const CrossCache>& cross,
                         std::span<const int32_t> prompt, float temperature,
                         const TranscribeOptions& options, std::mt19937_64& random,
                         int token_limit = MAX_DECODER_LENGTH / 2) {
    WindowResult result;
    result.generation =
        generate(model, cross, prompt, temperature, options.best_of, random, token_limit);
    result.temperature = temperature;
    result.avg_logprob = result.generation.avg_logprob();
    result.compression_ratio = compression_ratio(strip(text_of(model, result.generation.tokens)));
    return result;
}

// Tries the temperatures in turn until a result is neither too repetitive
// nor too unlikely (a likely-silent window passes as it is); when none passes,
// keeps the most likely of those that are not too repetitive.
WindowResult generate_with_fallback(const Model& model,
                                    const std::shared_ptr<const CrossCache>& cross,
                                    std::span<const int32_t> prompt,
                                    const TranscribeOptions& options, std::mt19937_64& random) {
    std::vector<WindowResult> all, below_ratio;
    for (const float temperature : options.temperatures) {
        auto result = generate_at(model, cross, prompt, temperature, options, random);
        all.push_back(result);
        if (result.compression_ratio <= options.compression_ratio_threshold)
            below_ratio.push_back(result);
        if (!fails_checks(result, options)) return result;
    }
    const auto& pool = below_ratio.empty() ? all : below_ratio;
    auto best = *std::max_element(pool.begin(), pool.end(), [](const auto& a, const auto& b) {
        return a.avg_logprob < b.avg_logprob;
    });
    // The last temperature tried decides whether the context is reset.
    best.temperature = options.temperatures.back();
    return best;
}

std::shared_ptr<const CrossCache> encode(const Model& model, const MelSpectrogram& mel, int seek,
                                         int size, int positions, const std::stop_token& stop) {
    const auto encoded = encode_window(model, window_features(mel, seek, size, 2 * positions), stop);
    return std::make_shared<const CrossCache>(make_cross_cache(model, encoded));
}

// Encoder positions of a window fitted to `size` frames of audio; absent
// when it would not be shorter than 30 s.
std::optional<int> fitted_positions(int size, const TranscribeOptions& options) {
    if (!options.fitted_window_margin) return std::nullopt;
    const int positions = (size + 1) / 2 + *options.fitted_window_margin;
    if (positions >= FULL_WINDOW_POSITIONS) return std::nullopt;
    return positions;
}

int fitted_token_limit(int size, const TranscribeOptions& options) {
    const double seconds = size * SECONDS_PER_FRAME;
    return options.fitted_window_tokens_floor +
           static_cast<int>(std::ceil(seconds * options.fitted_window_tokens_per_second));
}

struct DecodedWindow {
    WindowResult result;
    int encoder_positions = 0;
};

// Whether a text stops on a comma. Only the last window of a buffer is
// fitted, and the model closes the sentence there over the full window;
// over a fitted one it sometimes takes the end for a breath, writes a comma
// and changes the last word.
bool ends_on_comma(std::string_view text) {
    text = strip(text);
    return text.ends_with(",") || text.ends_with("\uFF0C") || text.ends_with("\u3001");
}

// Whether a fitted window's result stands: not too repetitive, within its
// token limit, more likely than the usual threshold asks, and not ending on
// a comma. A likely-silent verdict (always below that) goes to the full
// window too: without the 30 s of padding the model was trained on, the
// short window misses the end of speech more often than the full window does.
bool fitted_result_stands(const Model& model, const WindowResult& result,
                          const TranscribeOptions& options) {
    return !result.generation.reached_limit &&
           result.compression_ratio <= options.compression_ratio_threshold &&
           result.avg_logprob >=
               std::max(options.fitted_window_log_prob_threshold, options.log_prob_threshold) &&
           !ends_on_comma(text_of(model, result.generation.tokens));
}

// The fitted window's result when it stands, else the full window's with the
// temperature fallback.
DecodedWindow decode_window(const Model& model, const MelSpectrogram& mel, int seek, int size,
                            std::span<const int32_t> prompt, const TranscribeOptions& options,
                            std::mt19937_64& random) {
    if (const auto positions = fitted_positions(size, options)) {
        auto result = generate_at(model, encode(model, mel, seek, size, *positions, options.stop), prompt,
                                  options.temperatures.front(), options, random,
                                  fitted_token_limit(size, options));
        if (fitted_result_stands(model, result, options)) return {std::move(result), *positions};
    }
    return {generate_with_fallback(model, encode(model, mel, seek, size, FULL_WINDOW_POSITIONS, options.stop), prompt,
                                   options, random),
            FULL_WINDOW_POSITIONS};
}

// The language head alone is trusted above this probability.
constexpr float SURE_LANGUAGE_PROBABILITY = 0.9f;
// Otherwise the window is decoded in the head's likeliest languages, at most
// this many, each at least this probable.
constexpr size_t MAX_LANGUAGES_DECODED = 3;
constexpr float MIN_LANGUAGE_PROBABILITY = 0.05f;

// The language spoken in the window behind `cross`: the language head's
// answer when it is sure; otherwise the window is decoded in each likely
// language, and the language whose text the decoder finds likeliest wins
// (likeliest_decoding), the head's answer when every decoding loops.
// Read aloud, Portuguese and German sound like English to the head more
// often than a decoding in English makes sense of them.
std::string spoken_language(const Model& model, const std::shared_ptr<const CrossCache>& cross,
                            std::span<const int32_t> previous, const TranscribeOptions& options,
                            std::mt19937_64& random) {
    const auto ranked = detect_languages(model, cross, options.detect_among);
    if (ranked.size() == 1 || ranked.front().probability >= SURE_LANGUAGE_PROBABILITY)
        return ranked.front().code;
    std::vector<LanguageDecoding> decodings;
    for (size_t i = 0; i < std::min(ranked.size(), MAX_LANGUAGES_DECODED); ++i) {
        if (i > 0 && ranked[i].probability < MIN_LANGUAGE_PROBABILITY) break;
        const auto prompt = window_prompt(model.tokens, language_token(model.tokens, ranked[i].code), previous);
        const auto result = generate_at(model, cross, prompt, options.temperatures.front(), options, random);
        decodings.push_back(
            {.code = ranked[i].code,
             .avg_logprob = result.avg_logprob,
             .looped = result.generation.reached_limit ||
                       result.compression_ratio > options.compression_ratio_threshold});
    }
    return likeliest_decoding(decodings, ranked.front().code);
}

void check(const Model& model, const TranscribeOptions& options) {
    if (options.language && *options.language != "en" &&
        !language_token(model.tokens, *options.language))
        throw std::invalid_argument(
            model.multilingual
                ? fmt::format("the model knows no language \"{}\"", *options.language)
                : fmt::format("an English-only model cannot transcribe \"{}\"", *options.language));
    for (const auto& code : options.detect_among)
        if (model.multilingual && !language_token(model.tokens, code))
            throw std::invalid_argument(fmt::format("the model knows no language \"{}\"", code));
    if (options.temperatures.empty())
        throw std::invalid_argument("at least one temperature is needed");
    for (const float t : options.temperatures)
        if (!(t >= 0.0f)) throw std::invalid_argument("temperatures must not be negative");
    if (options.best_of < 1) throw std::invalid_argument("best_of must be at least 1");
    if (options.fitted_window_margin && *options.fitted_window_margin < 0)
        throw std::invalid_argument("the fitted window's margin must not be negative");
    if (!(options.fitted_window_tokens_per_second >= 0.0) ||
        options.fitted_window_tokens_floor < 1)
        throw std::invalid_argument("the fitted window's token limit must be at least 1");
}

}  // namespace

std::vector<int32_t> prompt_tokens(const Tokenizer& tokenizer, std::string_view initial_prompt) {
    std::string text(1, ' ');
    text.append(strip(initial_prompt));
    return tokenizer.encode(text);
}

double compression_ratio(std::string_view text) {
    uLongf size = compressBound(static_cast<uLong>(text.size()));
    std::vector<Bytef> compressed(size);
    if (compress2(compressed.data(), &size, reinterpret_cast<const Bytef*>(text.data()),
                  static_cast<uLong>(text.size()), Z_DEFAULT_COMPRESSION) != Z_OK)
        throw std::runtime_error("zlib could not compress the text");
    return static_cast<double>(text.size()) / static_cast<double>(size);
}

std::vector<Segment> transcribe(const Model& model, std::span<const float> samples,
                                const TranscribeOptions& options) {
    check(model, options);
    set_gemm_threads(model.options.threads, model.options.compute_type == ComputeType::int8
                                                ? FloatThreading::workers
                                                : FloatThreading::blas);
    std::mt19937_64 random(options.seed);
    const auto mel = log_mel_spectrogram(samples, model.dims.n_mels);
    // The reference counts one frame fewer than it computes.
    const int content_frames = mel.n_frames - 1;

    std::vector<int32_t> all_tokens;
    size_t prompt_reset_since = 0;
    if (options.initial_prompt)
        all_tokens = prompt_tokens(model.tokenizer, *options.initial_prompt);

    // English-only models have no language token: their language is English.
    std::optional<std::string> language =
        model.multilingual ? options.language : std::optional<std::string>("en");
    std::vector<Segment> segments;
    for (int seek = 0; seek < content_frames;) {
        const int size = std::min(WINDOW_FRAMES, content_frames - seek);
        const auto previous = std::span(all_tokens).subspan(prompt_reset_since);
        // Detected once, over the whole first window, for the whole buffer.
        if (!language) {
            language = spoken_language(
                model, encode(model, mel, seek, size, FULL_WINDOW_POSITIONS, options.stop), previous,
                options, random);
        }
        const auto prompt = window_prompt(
            model.tokens, model.multilingual ? language_token(model.tokens, *language) : std::nullopt,
            previous);
        const auto [result, positions] =
            decode_window(model, mel, seek, size, prompt, options, random);
        const double start_s = seek * SECONDS_PER_FRAME;
        seek += size;

        // A window that is probably silent and not confidently decoded adds nothing.
        if (result.generation.no_speech_prob > options.no_speech_threshold &&
            !(result.avg_logprob > options.log_prob_threshold))
            continue;

        auto text = text_of(model, result.generation.tokens);
        if (!strip(text).empty()) {
            all_tokens.insert(all_tokens.end(), result.generation.tokens.begin(),
                              result.generation.tokens.end());
            segments.push_back(Segment{.start_s = start_s,
                                       .end_s = start_s + size * SECONDS_PER_FRAME,
                                       .text = std::move(text),
                                       .language = *language,
                                       .tokens = result.generation.tokens,
                                       .temperature = result.temperature,
                                       .avg_logprob = result.avg_logprob,
                                       .compression_ratio = result.compression_ratio,
                                       .no_speech_prob = result.generation.no_speech_prob,
                                       .encoder_positions = positions});
        }
        if (!options.condition_on_previous_text ||
            result.temperature > options.prompt_reset_on_temperature)
            prompt_reset_since = all_tokens.size();
    }
    return segments;
}

}  // namespace tesk::whisper
