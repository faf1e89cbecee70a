#pragma once
// The token-level rules of decoding: which special tokens a vocabulary has
// (looked up by name), which tokens are never generated, and how the decoder
// prompt of a window is laid out. Pure functions; any thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "whisper/model.h"

namespace tesk::whisper {

// Vocabularies with at least this many tokens have language and task tokens.
inline constexpr int MULTILINGUAL_VOCABULARY = 51865;

// The longest decoder sequence of every Whisper model; half of it may be
// conditioning text, half generated text.
inline constexpr int MAX_DECODER_LENGTH = 448;

// Conditioning tokens a window keeps: the last ones of the initial prompt and
// the text before the window.
inline constexpr size_t MAX_PROMPT_TOKENS = MAX_DECODER_LENGTH / 2 - 1;

// Finds the special tokens by their spelling. Throws ModelError when one that
// decoding needs is absent (the transcribe/English tokens only on multilingual
// models; <|nospeech|> may be spelt <|nocaptions|>).
SpecialTokens find_special_tokens(const Tokenizer& tokenizer, bool multilingual);

// Tokens suppressed at every step, sorted: the non-speech symbols (speaker
// tags, brackets, music signs — their first token when a symbol takes several)
// plus the task, start and no-speech tokens.
std::vector<int32_t> suppressed_tokens(const Tokenizer& tokenizer, const SpecialTokens& tokens);

// Tokens suppressed at the first generated step when config.json does not list
// them: the blank (" ") and end of text.
std::vector<int32_t> default_suppress_begin(const Tokenizer& tokenizer,
                                            const SpecialTokens& tokens);

// The decoder prompt of a window: <|startofprev|> and the last
// MAX_PROMPT_TOKENS tokens of `previous` (only when there are any), then
// <|startoftranscript|>, on multilingual models the `language` token and
// <|transcribe|> (the task is never translation), and <|notimestamps|>.
// `language` is absent exactly for English-only models.
std::vector<int32_t> window_prompt(const SpecialTokens& tokens, std::optional<int32_t> language,
                                   std::span<const int32_t> previous);

}  // namespace tesk::whisper
