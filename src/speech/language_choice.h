#pragma once
// Which language a dictation is transcribed in, as the settings
// "setting-language" and "setting-languages" choose it, and the text that
// came out with the language it is in. Plain values; any thread.

#include <string>
#include <vector>

namespace tesk::speech {

// "setting-language"'s value for detection by the model.
inline constexpr const char* AUTO_LANGUAGE = "auto";
inline constexpr const char* ENGLISH = "en";

struct LanguageChoice {
    std::string language = ENGLISH;  // a language code ("de"), or AUTO_LANGUAGE: detected
    std::vector<std::string>
        languages;  // with AUTO_LANGUAGE: the codes detection chooses among; empty: any
};

struct Transcript {
    std::string text;      // possibly empty
    std::string language;  // code of the language transcribed; empty when no speech was found

    bool operator==(const Transcript&) const = default;
};

// The multilingual model of the same size as an English-only one
// ("base.en" → "base"); the name itself for any other model.
std::string multilingual_counterpart(const std::string& model_name);

}  // namespace tesk::speech
