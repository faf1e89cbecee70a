/*
 * Reads the settings defensively: a missing or wrongly typed value leaves the choice's own default
 * in place. `typing_language` builds on `language_choice`, so both treat a bad setting alike.
 */
#include "app/language_settings.h"

namespace tesk::app {

speech::LanguageChoice language_choice(const Settings& settings) {
    speech::LanguageChoice choice;
    if (const auto it = settings.find("setting-language");
        it != settings.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
        choice.language = it->get<std::string>();
    if (const auto it = settings.find("setting-languages"); it != settings.end() && it->is_array()) {
        // Entries that are empty or not text are skipped; the order and any duplicates stay.
        for (const auto& code : *it)
            if (code.is_string() && !code.get_ref<const std::string&>().empty())
                choice.languages.push_back(code.get<std::string>());
    }
    return choice;
}

autocorrect::TypingLanguage typing_language(const Settings& settings,
                                            const std::string& last_dictation_language) {
    const auto choice = language_choice(settings);
    // With automatic detection and an empty last language this gives `other`.
    const bool english =
        choice.language == speech::ENGLISH ||
        (choice.language == speech::AUTO_LANGUAGE && last_dictation_language == speech::ENGLISH);
    return english ? autocorrect::TypingLanguage::english : autocorrect::TypingLanguage::other;
}

}  // namespace tesk::app
