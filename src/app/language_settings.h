#pragma once
// What the settings "setting-language" and "setting-languages" mean for the
// transcriber and for autocorrect. Pure functions; any thread.

#include <string>

#include "autocorrect/typing_language.h"
#include "core/settings.h"
#include "speech/language_choice.h"

namespace tesk::app {

// "setting-language" (English when it is not a non-empty text) and, for
// detection, the texts of "setting-languages".
speech::LanguageChoice language_choice(const Settings& settings);

// English while the setting is English, or "auto" and the last dictation
// (`last_dictation_language`, a code, empty when unknown) was English.
autocorrect::TypingLanguage typing_language(const Settings& settings,
                                            const std::string& last_dictation_language);

}  // namespace tesk::app
