#pragma once
// Where the spell checker's English word-frequency dictionary comes from.
// Any thread, but the download must not run twice at once (callers are the
// UI thread's engine start).

#include <filesystem>

namespace tesk::autocorrect {

// The data file's name under the data directories.
inline constexpr const char* SYMSPELL_DICTIONARY_FILE = "symspell/frequency_dictionary_en_82_765.txt";
// SHA-256 of the file as the SymSpell project publishes it.
inline constexpr const char* SYMSPELL_DICTIONARY_SHA256 =
    "c604e1121e398ae7c7fbf777f11e0a0f2fa66eda932cb9fba1321466cf3acd7b";

// The dictionary's path among the data files. Throws DictionaryError when it
// is not there.
std::filesystem::path symspell_dictionary_path();

}  // namespace tesk::autocorrect
