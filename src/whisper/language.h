#pragma once
// The language a window is transcribed in: the token of a language code, and
// detection with the model's own language head (the logits after
// <|startoftranscript|>, as CTranslate2 and faster-whisper detect). Any
// thread; one call per window.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "whisper/decoder.h"
#include "whisper/model.h"

namespace tesk::whisper {

// The token of the language `code` ("de" → <|de|>); absent when the model
// does not know the language (always on English-only models).
std::optional<int32_t> language_token(const SpecialTokens& tokens, std::string_view code);

struct DetectedLanguage {
    std::string code;
    float probability = 0.0f;  // among the candidates only
};

// The languages `candidates` names (codes; empty: every language of the
// model), most likely spoken in the window behind `cross` first. Throws
// std::invalid_argument on an English-only model or a candidate the model
// does not know.
std::vector<DetectedLanguage> detect_languages(const Model& model,
                                               const std::shared_ptr<const CrossCache>& cross,
                                               std::span<const std::string> candidates);

// The window decoded in one of the languages the head hesitates between.
struct LanguageDecoding {
    std::string code;
    double avg_logprob = 0.0;
    bool looped = false;  // too repetitive, or stopped by the token limit
};

// The code of the likeliest decoding (average log-probability) among those
// that did not loop; `fallback` when every one looped. A loop grows likelier
// token after token whatever the language, so its likelihood says nothing of
// the language spoken.
std::string likeliest_decoding(std::span<const LanguageDecoding> decodings,
                               std::string_view fallback);

}  // namespace tesk::whisper
