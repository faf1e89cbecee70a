#pragma once
// The user's vocabulary: spoken-form corrections (spoken → written) and
// recognition boost terms, kept in vocabulary.json in the application-support
// directory and served from one process-wide cache. Any thread: every read
// and change runs under one re-entrant lock, changes including their file
// write, so the file is written in the order of the changes.
//
// The file is read once, on first use; later edits by hand take effect at the
// next start. A missing, unreadable or invalid file, or one whose top level
// is not a JSON object, gives the default vocabulary, which replaces it.

#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_file.h"

namespace tesk::speech {

// The longest spoken form, written form or boost term, in characters,
// measured before trimming.
inline constexpr size_t _MAX_VOCAB_LENGTH = 200;

// A correction that add_correction refuses; what() is the text for the user.
class InvalidCorrectionError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// {"corrections": {28 defaults}, "boost_terms": [30 defaults]}. Never modified.
const Json& _DEFAULT_VOCABULARY();

// The whole vocabulary object, with any extra member the file holds. Loads
// (and on first run creates) the file on first use; never throws.
Json load_vocabulary();

// The corrections, spoken form → written form, in stored order. Empty when the
// member is missing or not an object; entries whose value is not text are left
// out.
Json get_corrections();

// The boost terms in stored order; empty when the member is missing or not an
// array. Entries that are not text are left out.
std::vector<std::string> get_boost_terms();

// Stores corrections[lower-cased, trimmed `wrong`] = trimmed `right` (an
// existing key keeps its place), appends the trimmed `right` to the boost
// terms unless already there (case-sensitive) and writes the file. Throws
// InvalidCorrectionError (nothing changed) for an empty or blank form, a form
// over _MAX_VOCAB_LENGTH characters or one holding a line feed; throws
// FileWriteError when the file cannot be written (the cache keeps the change).
void add_correction(std::string_view wrong, std::string_view right);

// Removes the correction whose key is `wrong` as given, else the one whose key
// is `wrong` lower-cased (never trimmed), and writes the file, also when nothing
// matched. The boost terms stay. Throws FileWriteError as add_correction does.
void remove_correction(std::string_view wrong);

// Replaces the boost terms with the text entries of the array `terms` that
// are non-blank, at most _MAX_VOCAB_LENGTH characters and free of line feeds,
// trimmed, in order, duplicates kept; anything else is dropped silently (a
// non-array holds no entries). Writes the file; throws FileWriteError.
void set_boost_terms(const Json& terms);

// Every boost term and every correction value, lower-cased.
std::set<std::string> get_known_words();

// Tokens the recogniser reads for a prompt text.
using PromptTokenCount = std::function<size_t(std::string_view prompt)>;

// The boost terms as one short written line, "Glossary: kubectl, nginx, VS
// Code, HTTPS.", for the recogniser's initial prompt. The recogniser carries
// on in the style of its prompt: a bare list of words makes it drop capitals
// and punctuation, a punctuated line keeps them. Terms in stored order, each
// once and whole; when the line would take more than `max_tokens` by
// `count_tokens`, only the leading terms that fit (the recogniser keeps the
// end of a longer prompt, which would cut a term and lose the opening).
// Empty when there are no terms or not even the first one fits.
std::string get_boost_prompt(const PromptTokenCount& count_tokens, size_t max_tokens);

// Writes `vocabulary` to the file and makes it the cache. Throws FileWriteError.
void save_vocabulary(const Json& vocabulary);

// Writes the file atomically in the state-file form. Throws FileWriteError.
void _save_to_disk(const Json& vocabulary);

}  // namespace tesk::speech
