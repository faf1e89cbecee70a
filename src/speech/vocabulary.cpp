#include "speech/vocabulary.h"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "core/atomic_file.h"
#include "core/config.h"
#include "core/logging.h"
#include "core/utf8_text.h"

namespace tesk::speech {
namespace {

// The vocabulary as last loaded or changed, and the file it belongs to. A
// different file means a different user-data directory (tests give every
// case a fresh home), so the cache starts over.
struct Cache {
    std::filesystem::path file;
    std::optional<Json> vocabulary;
};

// Function-local so that a caller from another file's static initialiser
// finds them constructed.
std::recursive_mutex& _cache_lock() {
    static std::recursive_mutex lock;
    return lock;
}
Cache& cache() {
    static Cache instance;
    return instance;
}

std::filesystem::path vocabulary_file() { return config::paths().VOCABULARY_FILE; }

// The cache for the current file, loading it first. Caller holds _cache_lock.
Json& cached_locked() {
    Cache& current = cache();
    const auto file = vocabulary_file();
    if (current.vocabulary && current.file == file) return *current.vocabulary;
    current.file = file;
    // The parsed file becomes the cache as it stands: no merge, no repair, so
    // members the user added survive the next write.
    if (auto parsed = read_json_object(file)) {
        current.vocabulary = std::move(*parsed);
        return *current.vocabulary;
    }
    current.vocabulary = _DEFAULT_VOCABULARY();
    try {
        _save_to_disk(*current.vocabulary);
    } catch (const FileWriteError& error) {
        // Readers still get the defaults; the next change tries the write again
        // and reports its failure to the caller.
        logging::get("vocabulary")->warn("Cannot write the default vocabulary: {}", error.what());
    }
    return *current.vocabulary;
}

// The member `name` of the expected type, created (or replacing a member of
// another type) when a change needs it.
Json& member_for_change(Json& vocabulary, const char* name, Json::value_t type) {
    Json& member = vocabulary[name];
    if (member.type() != type) member = Json(type);
    return member;
}

bool acceptable_entry(std::string_view text) {
    return utf8_length(text) <= _MAX_VOCAB_LENGTH && text.find('\n') == std::string_view::npos;
}

void validate_correction(std::string_view wrong, std::string_view right) {
    if (strip_unicode_space(wrong).empty()) {
        throw InvalidCorrectionError("Correction key cannot be empty");
    }
    if (strip_unicode_space(right).empty()) {
        throw InvalidCorrectionError("Correction value cannot be empty");
    }
    if (utf8_length(wrong) > _MAX_VOCAB_LENGTH || utf8_length(right) > _MAX_VOCAB_LENGTH) {
        throw InvalidCorrectionError(
            fmt::format("Correction entries must be under {} characters", _MAX_VOCAB_LENGTH));
    }
    if (wrong.find('\n') != std::string_view::npos || right.find('\n') != std::string_view::npos) {
        throw InvalidCorrectionError("Correction entries cannot contain newlines");
    }
}

}  // namespace

const Json& _DEFAULT_VOCABULARY() {
    static const Json defaults = [] {
        Json corrections = Json::object();
        const std::pair<const char*, const char*> pairs[] = {
            {"cube control", "kubectl"},   {"cube cuddle", "kubectl"},
            {"cube CTL", "kubectl"},       {"engine x", "nginx"},
            {"engine ex", "nginx"},        {"pie torch", "PyTorch"},
            {"post gress", "Postgres"},    {"post gres", "Postgres"},
            {"post gray S Q L", "PostgreSQL"}, {"G R P C", "gRPC"},
            {"g RPC", "gRPC"},             {"web pack", "webpack"},
            {"type script", "TypeScript"}, {"java script", "JavaScript"},
            {"graph Q L", "GraphQL"},      {"graph QL", "GraphQL"},
            {"redis", "Redis"},            {"docket", "Docker"},
            {"cooper netties", "Kubernetes"}, {"kubernetes", "Kubernetes"},
            {"get hub", "GitHub"},         {"get lab", "GitLab"},
            {"fast API", "FastAPI"},       {"pie test", "pytest"},
            {"num pie", "NumPy"},          {"pandas", "pandas"},
            {"terra form", "Terraform"},   {"V S code", "VS Code"},
        };
        for (const auto& [spoken, written] : pairs) corrections[spoken] = written;
        Json boost_terms = Json::array({
            "kubectl", "nginx", "PyTorch", "Postgres", "PostgreSQL", "gRPC", "webpack",
            "TypeScript", "JavaScript", "GraphQL", "Redis", "Docker", "Kubernetes", "GitHub",
            "GitLab", "FastAPI", "pytest", "NumPy", "pandas", "Terraform", "VS Code",
            "localhost", "API", "REST", "JSON", "YAML", "SQL", "SSH", "HTTP", "HTTPS",
        });
        Json vocabulary = Json::object();
        vocabulary["corrections"] = std::move(corrections);
        vocabulary["boost_terms"] = std::move(boost_terms);
        return vocabulary;
    }();
    return defaults;
}

Json load_vocabulary() {
    std::lock_guard guard(_cache_lock());
    return cached_locked();
}

Json get_corrections() {
    std::lock_guard guard(_cache_lock());
    Json corrections = Json::object();
    const Json& vocabulary = cached_locked();
    const auto it = vocabulary.find("corrections");
    if (it == vocabulary.end() || !it->is_object()) return corrections;
    for (const auto& [spoken, written] : it->items()) {
        if (written.is_string()) corrections[spoken] = written;
    }
    return corrections;
}

std::vector<std::string> get_boost_terms() {
    std::lock_guard guard(_cache_lock());
    std::vector<std::string> terms;
    const Json& vocabulary = cached_locked();
    const auto it = vocabulary.find("boost_terms");
    if (it == vocabulary.end() || !it->is_array()) return terms;
    for (const auto& term : *it) {
        if (term.is_string()) terms.push_back(term.get<std::string>());
    }
    return terms;
}

void add_correction(std::string_view wrong, std::string_view right) {
    validate_correction(wrong, right);
    const std::string key(strip_unicode_space(to_lower_unicode(wrong)));
    const std::string value(strip_unicode_space(right));

    std::lock_guard guard(_cache_lock());
    Json& vocabulary = cached_locked();
    member_for_change(vocabulary, "corrections", Json::value_t::object)[key] = value;
    Json& boost_terms = member_for_change(vocabulary, "boost_terms", Json::value_t::array);
    if (std::find(boost_terms.begin(), boost_terms.end(), Json(value)) == boost_terms.end()) {
        boost_terms.push_back(value);
    }
    _save_to_disk(vocabulary);
}

void remove_correction(std::string_view wrong) {
    std::lock_guard guard(_cache_lock());
    Json& vocabulary = cached_locked();
    const auto corrections = vocabulary.find("corrections");
    if (corrections != vocabulary.end() && corrections->is_object()) {
        // Keys added through the store are lower-case, but some default keys
        // hold capitals and the page passes keys as shown: the exact key wins.
        const std::string exact(wrong);
        if (corrections->erase(exact) == 0) corrections->erase(to_lower_unicode(wrong));
    }
    _save_to_disk(vocabulary);
}

void set_boost_terms(const Json& terms) {
    Json kept = Json::array();
    if (terms.is_array()) {
        for (const auto& term : terms) {
            if (!term.is_string()) continue;
            const auto& text = term.get_ref<const std::string&>();
            const auto trimmed = strip_unicode_space(text);
            if (trimmed.empty() || !acceptable_entry(text)) continue;
            kept.push_back(std::string(trimmed));
        }
    }
    std::lock_guard guard(_cache_lock());
    Json vocabulary = cached_locked();
    vocabulary["boost_terms"] = std::move(kept);
    save_vocabulary(vocabulary);
}

std::set<std::string> get_known_words() {
    std::lock_guard guard(_cache_lock());
    std::set<std::string> words;
    for (const auto& term : get_boost_terms()) words.insert(to_lower_unicode(term));
    const Json corrections = get_corrections();
    for (const auto& [spoken, written] : corrections.items()) {
        words.insert(to_lower_unicode(written.get_ref<const std::string&>()));
    }
    return words;
}

std::string get_boost_prompt(const PromptTokenCount& count_tokens, size_t max_tokens) {
    std::vector<std::string> terms;
    for (auto& term : get_boost_terms())
        if (std::ranges::find(terms, term) == terms.end()) terms.push_back(std::move(term));

    std::string list, fitting;
    for (const auto& term : terms) {
        if (!list.empty()) list += ", ";
        list += term;
        // A term that already ends a sentence gets no second full stop.
        const bool ends_sentence = list.back() == '.' || list.back() == '!' || list.back() == '?';
        auto prompt = "Glossary: " + list + (ends_sentence ? "" : ".");
        if (count_tokens(prompt) > max_tokens) break;
        fitting = std::move(prompt);
    }
    return fitting;
}

void save_vocabulary(const Json& vocabulary) {
    std::lock_guard guard(_cache_lock());
    // The cache takes the change first, so it holds even when the write fails.
    cache().file = vocabulary_file();
    cache().vocabulary = vocabulary;
    _save_to_disk(vocabulary);
}

void _save_to_disk(const Json& vocabulary) {
    write_private_file(vocabulary_file(), to_state_file_form(vocabulary));
}

}  // namespace tesk::speech
