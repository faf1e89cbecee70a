#pragma once
// The languages Whisper's multilingual models transcribe: code and English
// name, in the models' token order. Constant data; any thread.

#include <optional>
#include <span>
#include <string_view>

namespace tesk {

struct SpokenLanguage {
    std::string_view code;  // as in the model's token <|de|> and "setting-language"
    std::string_view name;  // in English, as Settings lists it
};

std::span<const SpokenLanguage> spoken_languages();

// The English name of `code` ("de" → "German"); absent for a code not listed.
std::optional<std::string_view> language_name(std::string_view code);

}  // namespace tesk
