#pragma once
// Whisper's byte-level BPE tokenizer, read from a model's tokenizer.json and
// vocabulary file: encodes prompt text the way the `tokenizers` package does
// (GPT-2 pre-tokenising, merges by rank, added tokens split out first) and
// turns generated ids back into UTF-8 text. Immutable after construction; any
// thread.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tesk::whisper {

class Tokenizer {
  public:
    // `tokenizer_json` is the text of tokenizer.json; `vocabulary` lists the
    // token strings by id (vocabulary.txt or vocabulary.json). Throws ModelError
    // when either is malformed.
    Tokenizer(std::string_view tokenizer_json, std::vector<std::string> vocabulary);
    ~Tokenizer();
    Tokenizer(Tokenizer&&) noexcept;
    Tokenizer& operator=(Tokenizer&&) noexcept;

    // Reads tokenizer.json and vocabulary.txt (or vocabulary.json) from a model
    // directory. Throws ModelError when a file is missing or malformed.
    static Tokenizer from_directory(const std::filesystem::path& directory);

    // Ids of `text` without any special tokens added around it.
    std::vector<int32_t> encode(std::string_view text) const;

    // The text of `ids`; ids of added (special) tokens are left out, byte
    // sequences that are not valid UTF-8 become U+FFFD.
    std::string decode(const std::vector<int32_t>& ids) const;

    // The id of a token spelled exactly `token` ("<|endoftext|>"), if any.
    std::optional<int32_t> token_to_id(std::string_view token) const;

    // The stored spelling of `id` (byte-level form), empty when out of range.
    const std::string& id_to_token(int32_t id) const;

    size_t vocabulary_size() const { return _vocabulary.size(); }

  private:
    struct Bpe;
    std::vector<int32_t> encode_piece(std::string_view piece) const;

    std::vector<std::string> _vocabulary;
    std::unordered_map<std::string, int32_t> _token_ids;
    std::vector<std::pair<std::string, int32_t>> _added_tokens;  // longest first
    std::vector<bool> _is_special;                               // by id
    std::unique_ptr<Bpe> _bpe;
};

}  // namespace tesk::whisper
