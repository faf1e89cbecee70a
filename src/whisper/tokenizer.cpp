/*
 * Turns text into token ids and ids back into text with byte-level BPE. Construction loads the
 * spellings, merge ranks and added tokens and compiles the splitting pattern; the const methods
 * afterwards only read that state. encode cuts the text at added tokens and hands the stretches
 * between them to encode_piece, which splits them by pattern, spells each byte as a printable code
 * point and merges neighbouring symbols by rank. decode goes the other way through the inverse
 * byte table.
 */
#include "whisper/tokenizer.h"

// This must be defined before pcre2.h is included: it makes the unsuffixed pcre2 names refer to
// the 8-bit library, which matches the UTF-8 bytes held in std::string.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <fmt/format.h>
#include <algorithm>
#include <array>
#include <limits>

#include "core/json_file.h"
#include "whisper/model_file.h"
#include "whisper/utf8.h"

namespace tesk::whisper {

namespace {

// GPT-2's pre-tokenising pattern, as the ByteLevel pre-tokenizer applies it.
constexpr const char* GPT2_PATTERN =
    R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)";

// GPT-2's reversible map from bytes to printable code points: printable
// Latin-1 bytes stand for themselves, the others are moved to 256 and up.
std::array<char32_t, 256> make_byte_to_code_point() {
    std::array<char32_t, 256> table{};
    std::array<bool, 256> printable{};
    for (int b = '!'; b <= '~'; ++b) printable[b] = true;
    for (int b = 0xA1; b <= 0xAC; ++b) printable[b] = true;
    for (int b = 0xAE; b <= 0xFF; ++b) printable[b] = true;
    // The ranges above mark 94 + 12 + 82 = 188 bytes, so the other 68 receive 256 to 323 in byte
    // order. The space, byte 32, comes after 32 unprintable bytes and becomes 288 (U+0120).
    char32_t next = 256;
    for (int b = 0; b < 256; ++b) table[b] = printable[b] ? static_cast<char32_t>(b) : next++;
    return table;
}

const std::array<char32_t, 256>& byte_to_code_point() {
    // Built on the first call; C++ makes the initialisation of a local static safe when several
    // threads arrive together.
    static const auto table = make_byte_to_code_point();
    return table;
}

// Code point → byte, or -1 for a code point outside the table.
int code_point_to_byte(char32_t code_point) {
    static const auto inverse = [] {
        // 324 entries cover the highest code point in the forward table, 256 + 68 - 1 = 323. Slots
        // that no byte maps to, such as 32, keep the -1.
        std::array<int, 324> table;
        table.fill(-1);
        const auto& forward = byte_to_code_point();
        for (int b = 0; b < 256; ++b) table[forward[b]] = b;
        return table;
    }();
    return code_point < inverse.size() ? inverse[code_point] : -1;
}

struct PcreCodeDeleter {
    void operator()(pcre2_code* code) const { pcre2_code_free(code); }
};
struct PcreMatchDeleter {
    void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};

// The position of a string in the returned list is its token id, so no entry may be skipped or
// reordered. vocabulary.json wins when both files can be read, and a malformed one throws instead
// of falling back to vocabulary.txt.
std::vector<std::string> read_vocabulary(const std::filesystem::path& directory) {
    if (const auto json = read_file(directory / "vocabulary.json")) {
        nlohmann::json tokens;
        try {
            tokens = nlohmann::json::parse(*json);
        } catch (const nlohmann::json::exception& error) {
            throw ModelError(fmt::format("vocabulary.json is not valid JSON: {}", error.what()));
        }
        if (!tokens.is_array()) throw ModelError("vocabulary.json is not a list of tokens");
        std::vector<std::string> vocabulary;
        for (const auto& token : tokens) {
            if (!token.is_string())
                throw ModelError("vocabulary.json holds a token that is not a string");
            vocabulary.push_back(token.get<std::string>());
        }
        return vocabulary;
    }
    const auto text = read_file(directory / "vocabulary.txt");
    if (!text)
        throw ModelError(
            fmt::format("{} holds neither vocabulary.txt nor vocabulary.json", directory.string()));
    std::vector<std::string> vocabulary;
    size_t start = 0;
    while (start < text->size()) {
        // A last line without a newline still counts, and a final newline adds no extra entry. A
        // blank line in between becomes an empty token, which keeps later ids in place: "a\n\nb\n"
        // gives "a", "" and "b".
        auto end = text->find('\n', start);
        if (end == std::string::npos) end = text->size();
        vocabulary.push_back(text->substr(start, end - start));
        start = end + 1;
    }
    return vocabulary;
}

}  // namespace

struct Tokenizer::Bpe {
    // The space is an unambiguous separator because byte-level symbols never contain one: a space
    // byte is spelt U+0120.
    std::unordered_map<std::string, int32_t> merge_ranks;  // "left right" → rank
    std::unique_ptr<pcre2_code, PcreCodeDeleter> pattern;
};

Tokenizer::Tokenizer(std::string_view tokenizer_json, std::vector<std::string> vocabulary)
    : _vocabulary(std::move(vocabulary)), _bpe(std::make_unique<Bpe>()) {
    // A token id is a whole number a token index can hold; a float such as
    // 3e117 would be undefined behaviour to convert.
    const auto token_id = [](const nlohmann::json& value) {
        const bool whole = value.is_number_integer();
        // An unsigned value too large for int64_t wraps to a negative number here, so the range
        // test below rejects it as well.
        const int64_t id = whole ? value.get<int64_t>() : -1;
        if (!whole || id < 0 || id > std::numeric_limits<int32_t>::max())
            throw ModelError(fmt::format("tokenizer.json has a token id that is not a token index: {}", value.dump()));
        return static_cast<int32_t>(id);
    };
    // Unordered parsing: ordered_json looks keys up linearly, which makes
    // reading a 50 000-entry vocabulary quadratic.
    nlohmann::json root;
    try {
        root = nlohmann::json::parse(tokenizer_json);
    } catch (const nlohmann::json::exception& error) {
        throw ModelError(fmt::format("tokenizer.json is not valid JSON: {}", error.what()));
    }
    // at() and get() throw on a missing key or a wrong type, and the handler below turns these
    // JSON errors into ModelError.
    try {
        const auto& model = root.at("model");
        for (const auto& [token, id] : model.at("vocab").items())
            _token_ids[token] = token_id(id);
        int32_t rank = 0;
        for (const auto& merge : model.at("merges")) {
            // Older files spell a merge "left right", newer ones ["left", "right"].
            const auto key = merge.is_string() ? merge.get<std::string>()
                                               : merge.at(0).get<std::string>() + " " +
                                                     merge.at(1).get<std::string>();
            // A merge's rank is its place in the list, and a lower rank is applied earlier. If a
            // pair is listed twice, emplace keeps the first rank while the counter still advances.
            _bpe->merge_ranks.emplace(key, rank++);
        }
        // Sized by the vocabulary list, so that decode can index it after the same range check
        // that it uses for _vocabulary.
        _is_special.assign(_vocabulary.size(), false);
        for (const auto& added : root.at("added_tokens")) {
            const auto content = added.at("content").get<std::string>();
            // An empty token would match everywhere and never move encode() on.
            if (content.empty()) throw ModelError("tokenizer.json has an empty added token");
            const auto id = token_id(added.at("id"));
            // Runs after the vocab entries are stored, so an added token replaces the id of an
            // equal spelling there.
            _token_ids[content] = id;
            _added_tokens.emplace_back(content, id);
            if (id >= 0 && static_cast<size_t>(id) < _is_special.size()) _is_special[id] = true;
        }
    } catch (const nlohmann::json::exception& error) {
        throw ModelError(fmt::format("tokenizer.json lacks the BPE model: {}", error.what()));
    }
    // encode depends on this order: it replaces its candidate only for an earlier position, so
    // among tokens that start at the same place the first in the list, the longest, wins.
    std::ranges::stable_sort(_added_tokens, [](const auto& a, const auto& b) {
        return a.first.size() > b.first.size();
    });

    int error_code = 0;
    PCRE2_SIZE error_offset = 0;
    _bpe->pattern.reset(pcre2_compile(
        reinterpret_cast<PCRE2_SPTR>(GPT2_PATTERN), PCRE2_ZERO_TERMINATED,
        PCRE2_UTF | PCRE2_UCP | PCRE2_NO_UTF_CHECK, &error_code, &error_offset, nullptr));
    if (!_bpe->pattern) throw ModelError("cannot compile the pre-tokenising pattern");
}

// The destructor and the moves are defaulted here and not in the header because unique_ptr needs
// the complete Bpe type to delete it.
Tokenizer::~Tokenizer() = default;
Tokenizer::Tokenizer(Tokenizer&&) noexcept = default;
Tokenizer& Tokenizer::operator=(Tokenizer&&) noexcept = default;

Tokenizer Tokenizer::from_directory(const std::filesystem::path& directory) {
    const auto json = read_file(directory / "tokenizer.json");
    if (!json)
        throw ModelError(fmt::format("{} has no readable tokenizer.json", directory.string()));
    return Tokenizer(*json, read_vocabulary(directory));
}

std::optional<int32_t> Tokenizer::token_to_id(std::string_view token) const {
    const auto found = _token_ids.find(std::string(token));
    if (found == _token_ids.end()) return std::nullopt;
    return found->second;
}

const std::string& Tokenizer::id_to_token(int32_t id) const {
    // Results are returned by reference, so the out-of-range case needs a string that outlives the
    // call.
    static const std::string empty;
    if (id < 0 || static_cast<size_t>(id) >= _vocabulary.size()) return empty;
    return _vocabulary[id];
}

std::vector<int32_t> Tokenizer::encode(std::string_view text) const {
    // Added tokens are matched first, leftmost and longest, as the tokenizers
    // package does; only the text between them goes through BPE.
    std::vector<int32_t> ids;
    size_t start = 0;
    // The comparison includes the end so that text finishing with an added token gets one last
    // pass, which finds nothing, encodes an empty piece and breaks.
    while (start <= text.size()) {
        size_t best_at = std::string_view::npos;
        const std::pair<std::string, int32_t>* best = nullptr;
        for (const auto& added : _added_tokens) {
            const auto at = text.find(added.first, start);
            if (at != std::string_view::npos && (best == nullptr || at < best_at)) {
                best_at = at;
                best = &added;
            }
        }
        // For "a<|en|>b", with "<|en|>" an added token, the first pass encodes "a", appends the
        // token's id and moves start to 1 + 6 = 7; the second finds no token, encodes "b" and
        // stops.
        const auto piece_end = best ? best_at : text.size();
        const auto piece = encode_piece(text.substr(start, piece_end - start));
        ids.insert(ids.end(), piece.begin(), piece.end());
        if (!best) break;
        ids.push_back(best->second);
        start = best_at + best->first.size();
    }
    return ids;
}

std::vector<int32_t> Tokenizer::encode_piece(std::string_view text) const {
    std::vector<int32_t> ids;
    if (text.empty()) return ids;
    // The match data is scratch space that pcre2_match writes to, so each call creates its own;
    // concurrent calls share just the compiled pattern, which matching only reads.
    std::unique_ptr<pcre2_match_data, PcreMatchDeleter> match(
        pcre2_match_data_create_from_pattern(_bpe->pattern.get(), nullptr));
    const auto& table = byte_to_code_point();
    PCRE2_SIZE offset = 0;
    while (offset < text.size()) {
        // Each match is one word-like chunk, and merges never cross chunks. "a  b" splits into
        // "a", " " and " b", because \s+(?!\S) gives back the last blank before a word.
        const int found =
            pcre2_match(_bpe->pattern.get(), reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(),
                        offset, 0, match.get(), nullptr);
        // A negative result means no match or an error; the ids gathered so far are returned.
        if (found < 0) break;
        const auto* vector = pcre2_get_ovector_pointer(match.get());
        const auto begin = vector[0], end = vector[1];
        // An empty match would leave offset where it is and loop forever.
        if (end == begin) break;
        // One symbol per byte, in the printable byte-level spelling.
        std::vector<std::string> symbols;
        // Works on bytes, not characters: "é" is C3 A9 and starts as the two symbols "Ã" and "©".
        // The cast to unsigned char keeps bytes from 0x80 up from becoming negative indexes.
        for (size_t i = begin; i < end; ++i)
            symbols.push_back(utf8_encode(table[static_cast<unsigned char>(text[i])]));
        // Each round applies the lowest-ranked adjacent pair, until one symbol is left or no
        // neighbouring pair has a rank.
        while (symbols.size() > 1) {
            int32_t best_rank = std::numeric_limits<int32_t>::max();
            size_t best_index = 0;
            for (size_t i = 0; i + 1 < symbols.size(); ++i) {
                const auto rank = _bpe->merge_ranks.find(symbols[i] + " " + symbols[i + 1]);
                if (rank != _bpe->merge_ranks.end() && rank->second < best_rank) {
                    best_rank = rank->second;
                    best_index = i;
                }
            }
            if (best_rank == std::numeric_limits<int32_t>::max()) break;
            // Merge every occurrence of the best pair in one pass, left to right.
            const auto left = symbols[best_index], right = symbols[best_index + 1];
            std::vector<std::string> merged;
            for (size_t i = 0; i < symbols.size(); ++i) {
                // The extra increment skips the right half just consumed, so matches do not
                // overlap: "a", "a", "a" with the pair "a a" becomes "aa", "a".
                if (i + 1 < symbols.size() && symbols[i] == left && symbols[i + 1] == right) {
                    merged.push_back(left + right);
                    ++i;
                } else {
                    merged.push_back(symbols[i]);
                }
            }
            symbols = std::move(merged);
        }
        for (const auto& symbol : symbols) {
            // A symbol without an entry in the vocabulary contributes no id.
            const auto id = _token_ids.find(symbol);
            if (id != _token_ids.end()) ids.push_back(id->second);
        }
        offset = end;
    }
    return ids;
}

std::string Tokenizer::decode(const std::vector<int32_t>& ids) const {
    // Bytes from all tokens are joined before any UTF-8 handling, because one character can be
    // split over several tokens.
    std::string bytes;
    for (const auto id : ids) {
        if (id < 0 || static_cast<size_t>(id) >= _vocabulary.size() || _is_special[id]) continue;
        for (const auto code_point : utf8_code_points(_vocabulary[id])) {
            // Code points that stand for no byte give -1 and are dropped.
            const int byte = code_point_to_byte(code_point);
            if (byte >= 0) bytes.push_back(static_cast<char>(byte));
        }
    }
    return utf8_lossy(bytes);
}

}  // namespace tesk::whisper
