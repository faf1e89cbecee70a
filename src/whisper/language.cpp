/*
 * Ranks the languages a window may be spoken in and picks between finished trial decodings.
 * Detection runs one decoder step on the start token and compares the logits of the candidates'
 * language tokens. The choice between decodings needs no model, only their scores.
 */
#include "whisper/language.h"

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "whisper/kernels.h"

namespace tesk::whisper {

std::optional<int32_t> language_token(const SpecialTokens& tokens, std::string_view code) {
    for (const auto& language : tokens.languages)
        if (language.code == code) return language.id;
    return std::nullopt;
}

std::vector<DetectedLanguage> detect_languages(const Model& model,
                                               const std::shared_ptr<const CrossCache>& cross,
                                               std::span<const std::string> candidates) {
    if (model.tokens.languages.empty())
        throw std::invalid_argument("an English-only model cannot detect the language");
    std::vector<LanguageToken> choices;
    if (candidates.empty()) {
        choices = model.tokens.languages;
    } else {
        for (const auto& code : candidates) {
            // An unknown code throws before any decoder work is done.
            const auto id = language_token(model.tokens, code);
            if (!id) throw std::invalid_argument(fmt::format("the model knows no language \"{}\"", code));
            choices.push_back({code, *id});
        }
    }

    DecoderState state(model, cross);
    const int32_t sot = model.tokens.sot;
    const auto hidden = state.forward(std::span(&sot, 1));
    const auto logits = state.logits(hidden.data());
    std::vector<float> scores;
    // Only the candidates' logits enter the softmax, so their probabilities sum to 1 whatever the
    // other tokens score: two equal logits give 0.5 each.
    for (const auto& choice : choices) scores.push_back(logits[choice.id]);
    softmax(scores.data(), static_cast<int>(scores.size()));
    std::vector<DetectedLanguage> ranked;
    for (size_t i = 0; i < choices.size(); ++i) ranked.push_back({choices[i].code, scores[i]});
    // The stable sort keeps equally likely languages in the order of `choices`.
    std::stable_sort(ranked.begin(), ranked.end(),
                     [](const auto& a, const auto& b) { return a.probability > b.probability; });
    return ranked;
}

std::string likeliest_decoding(std::span<const LanguageDecoding> decodings,
                               std::string_view fallback) {
    const LanguageDecoding* best = nullptr;
    for (const auto& decoding : decodings)
        if (!decoding.looped && (!best || decoding.avg_logprob > best->avg_logprob))
            best = &decoding;
    return best ? best->code : std::string(fallback);
}

}  // namespace tesk::whisper
