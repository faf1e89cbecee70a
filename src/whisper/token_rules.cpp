/*
 * Resolves the token ids that steer decoding from a loaded Tokenizer and lays out the decoder
 * prompt from them. find_special_tokens comes first: the SpecialTokens it fills are an input of
 * the other three public functions. Two of those turn symbols and control tokens into lists of ids
 * to suppress, and window_prompt puts the control tokens around earlier text. Nothing is kept
 * between calls.
 */
#include "whisper/token_rules.h"

#include <fmt/format.h>
#include <algorithm>
#include <set>
#include <string>

#include "whisper/model_file.h"

namespace tesk::whisper {

namespace {

int32_t required(const Tokenizer& tokenizer, std::string_view name) {
    const auto id = tokenizer.token_to_id(name);
    if (!id) throw ModelError(fmt::format("the vocabulary has no {} token", name));
    return *id;
}

}  // namespace

SpecialTokens find_special_tokens(const Tokenizer& tokenizer, bool multilingual) {
    SpecialTokens tokens;
    tokens.eot = required(tokenizer, "<|endoftext|>");
    tokens.sot = required(tokenizer, "<|startoftranscript|>");
    tokens.sot_prev = required(tokenizer, "<|startofprev|>");
    tokens.no_timestamps = required(tokenizer, "<|notimestamps|>");
    // Older vocabularies call the no-speech token <|nocaptions|>.
    auto no_speech = tokenizer.token_to_id("<|nospeech|>");
    if (!no_speech) no_speech = tokenizer.token_to_id("<|nocaptions|>");
    if (!no_speech) throw ModelError("the vocabulary has neither <|nospeech|> nor <|nocaptions|>");
    tokens.no_speech = *no_speech;
    // These three stay optional here, so a vocabulary without them still loads; code that uses one
    // has to know that it is set.
    tokens.sot_lm = tokenizer.token_to_id("<|startoflm|>");
    tokens.transcribe = tokenizer.token_to_id("<|transcribe|>");
    tokens.translate = tokenizer.token_to_id("<|translate|>");
    if (multilingual) {
        // The returned id is dropped because the call is made for its exception: window_prompt
        // later dereferences tokens.transcribe without testing it.
        required(tokenizer, "<|transcribe|>");
        required(tokenizer, "<|en|>");
        const auto translate = required(tokenizer, "<|translate|>");
        // Every multilingual vocabulary lists its language tokens between
        // <|startoftranscript|> and <|translate|>.
        for (int32_t id = tokens.sot + 1; id < translate; ++id) {
            const std::string_view spelling = tokenizer.id_to_token(id);
            // The size test rules out an empty name: "<|en|>" has 6 characters, so substr(2, 2)
            // gives "en", while "<||>" has 4 and is skipped.
            if (spelling.size() > 4 && spelling.starts_with("<|") && spelling.ends_with("|>"))
                tokens.languages.push_back(
                    {std::string(spelling.substr(2, spelling.size() - 4)), id});
        }
    }
    return tokens;
}

std::vector<int32_t> suppressed_tokens(const Tokenizer& tokenizer, const SpecialTokens& tokens) {
    // Speaker tags and annotations such as "[DAVID]", "(music)" or "♪♪" are not
    // speech; plain punctuation stays allowed.
    std::vector<std::string> symbols;
    for (const char c : std::string_view("\"#()*+/:;<=>@[\\]^_`{|}~")) symbols.emplace_back(1, c);
    for (const char* s :
         {"「", "」",  "『", "』", "<<",  ">>",  "<<<", ">>>", "--", "---", "-(", "-[",
          "('", "(\"", "((", "))", "(((", ")))", "[[",  "]]",  "{{", "}}",  "♪♪", "♪♪♪"})
        symbols.emplace_back(s);
    // Musical signs (U+2640 to U+267F share their first UTF-8 bytes): the first
    // token is enough even when a sign takes several.
    const std::vector<std::string> musical{"♩", "♪", "♫", "♬", "♭", "♮", "♯"};

    // The set drops ids reached through several spellings and yields the ascending order that the
    // header promises.
    std::set<int32_t> result;
    // Hyphens and apostrophes may join words but not start them.
    for (const char* joiner : {" -", " '"}) {
        const auto ids = tokenizer.encode(joiner);
        if (!ids.empty()) result.insert(ids.front());
    }
    // Each symbol is tried with and without a leading space, since the two spellings can encode to
    // different tokens. A symbol that takes several tokens is skipped unless first_of_many is set,
    // because suppressing its first token would also ban that token in other text.
    const auto add = [&](const std::string& symbol, bool first_of_many) {
        for (const auto& text : {symbol, " " + symbol}) {
            const auto ids = tokenizer.encode(text);
            if (ids.size() == 1 || (first_of_many && !ids.empty())) result.insert(ids.front());
        }
    };
    for (const auto& symbol : symbols) add(symbol, false);
    for (const auto& symbol : musical) add(symbol, true);

    // End of text is left out on purpose: generation must be able to produce it after the first
    // step. The plain ids are wrapped in optionals so that the list has one element type, and
    // absent ones are skipped.
    for (const auto& id : {tokens.transcribe, tokens.translate, std::optional<int32_t>(tokens.sot),
                           std::optional<int32_t>(tokens.sot_prev), tokens.sot_lm,
                           std::optional<int32_t>(tokens.no_speech)})
        if (id) result.insert(*id);
    return {result.begin(), result.end()};
}

std::vector<int32_t> default_suppress_begin(const Tokenizer& tokenizer,
                                            const SpecialTokens& tokens) {
    auto ids = tokenizer.encode(" ");
    ids.push_back(tokens.eot);
    return ids;
}

std::vector<int32_t> window_prompt(const SpecialTokens& tokens, std::optional<int32_t> language,
                                   std::span<const int32_t> previous) {
    std::vector<int32_t> prompt;
    if (!previous.empty()) {
        prompt.push_back(tokens.sot_prev);
        // With MAX_PROMPT_TOKENS at 448 / 2 - 1 = 223, a history of 300 tokens loses its first 77.
        // Since keep never exceeds the size, the iterator below cannot move before the beginning.
        const size_t keep = std::min(previous.size(), MAX_PROMPT_TOKENS);
        prompt.insert(prompt.end(), previous.end() - static_cast<std::ptrdiff_t>(keep),
                      previous.end());
    }
    prompt.push_back(tokens.sot);
    // Passing a language requires tokens.transcribe to be set, which find_special_tokens
    // guarantees when it is called with multilingual true.
    if (language) {
        prompt.push_back(*language);
        prompt.push_back(*tokens.transcribe);
    }
    prompt.push_back(tokens.no_timestamps);
    return prompt;
}

}  // namespace tesk::whisper
