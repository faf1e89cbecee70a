#include "whisper/transcribe.h"

#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>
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

// Tries the temperatures in turn until a result is neither too repetitive
// nor too unlikely (a likely-silent window passes as it is); when none passes,
// keeps the most likely of those that are not too repetitive.
WindowResult generate_with_fallback(const Model& model,
                                    const std::shared_ptr<const CrossCache>& cross,
                                    std::span<const int32_t> prompt,
                                    const TranscribeOptions& options, std::mt19937_64& random) {
    std::vector<WindowResult> all, below_ratio;
    for (const float temperature : options.temperatures) {
        WindowResult result;
        result.generation = generate(model, cross, prompt, temperature, options.best_of, random);
        result.temperature = temperature;
        result.avg_logprob = result.generation.avg_logprob();
        result.compression_ratio =
            compression_ratio(strip(text_of(model, result.generation.tokens)));
        all.push_back(result);

        bool fallback = false;
        if (result.compression_ratio > options.compression_ratio_threshold)
            fallback = true;
        else
            below_ratio.push_back(result);
        if (result.avg_logprob < options.log_prob_threshold) fallback = true;
        if (result.generation.no_speech_prob > options.no_speech_threshold &&
            result.avg_logprob < options.log_prob_threshold)
            fallback = false;
        if (!fallback) return result;
    }
    const auto& pool = below_ratio.empty() ? all : below_ratio;
    auto best = *std::max_element(pool.begin(), pool.end(), [](const auto& a, const auto& b) {
        return a.avg_logprob < b.avg_logprob;
    });
    // The last temperature tried decides whether the context is reset.
    best.temperature = options.temperatures.back();
    return best;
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
        const auto encoded = encode_window(model, window_features(mel, seek, size));
        const auto cross = std::make_shared<const CrossCache>(make_cross_cache(model, encoded));
        const auto previous = std::span(all_tokens).subspan(prompt_reset_since);
        // Detected once, over the first window, for the whole buffer.
        if (!language) language = detect_language(model, cross, options.detect_among).code;
        const auto prompt = window_prompt(
            model.tokens, model.multilingual ? language_token(model.tokens, *language) : std::nullopt,
            previous);
        const auto result = generate_with_fallback(model, cross, prompt, options, random);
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
                                       .no_speech_prob = result.generation.no_speech_prob});
        }
        if (!options.condition_on_previous_text ||
            result.temperature > options.prompt_reset_on_temperature)
            prompt_reset_since = all_tokens.size();
    }
    return segments;
}

}  // namespace tesk::whisper
