#include "autocorrect/dictionary_file.h"

#include "autocorrect/symspell.h"
#include "core/resources.h"

namespace tesk::autocorrect {

std::filesystem::path symspell_dictionary_path() {
    if (auto found = find_data_file(SYMSPELL_DICTIONARY_FILE)) return *found;
    throw DictionaryError(std::string("spelling dictionary not found: ") + SYMSPELL_DICTIONARY_FILE);
}

}  // namespace tesk::autocorrect
