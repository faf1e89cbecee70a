#pragma once
// Where the spell checker's English word-frequency dictionary comes from:
// the data directories, else a verified download from the SymSpell project
// into the user's data directory. Any thread; calls are serialised.

#include <cstdint>
#include <filesystem>
#include <string>

namespace tesk::autocorrect {

// The data file's name under the data directories, and its name on the host.
inline constexpr const char* SYMSPELL_DICTIONARY_FILE =
    "symspell/frequency_dictionary_en_82_765.txt";
inline constexpr const char* SYMSPELL_DICTIONARY_NAME = "frequency_dictionary_en_82_765.txt";
// SHA-256 and size of the file as the SymSpell project publishes it; the
// size also stops a host that sends without end.
inline constexpr const char* SYMSPELL_DICTIONARY_SHA256 =
    "c604e1121e398ae7c7fbf777f11e0a0f2fa66eda932cb9fba1321466cf3acd7b";
inline constexpr std::uint64_t SYMSPELL_DICTIONARY_BYTES = 1332881;

// The dictionary found among the data files, or else downloaded from
// `base_url` + "/" + SYMSPELL_DICTIONARY_NAME to user_data_file() and checked
// against SYMSPELL_DICTIONARY_SHA256 (nothing is kept when it does not
// match). Throws DictionaryError when it is neither there nor downloadable.
std::filesystem::path find_or_download_dictionary(const std::string& base_url);

// find_or_download_dictionary from config::resolved().SYMSPELL_BASE_URL.
std::filesystem::path symspell_dictionary_path();

}  // namespace tesk::autocorrect
