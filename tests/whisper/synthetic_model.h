#pragma once
// A tiny Whisper model written from scratch (random weights, a byte-level
// vocabulary with the special tokens), so that the reader's failures and the
// whole decoding path can be exercised without real weights or Python.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tesk::testing {

// Builder of model.bin images: variables in name order, then aliases.
class ModelBinWriter {
  public:
    explicit ModelBinWriter(uint32_t version = 6, std::string model_type = "WhisperSpec",
                            uint32_t revision = 3)
        : _version(version), _model_type(std::move(model_type)), _revision(revision) {}

    // A float32 variable; `values` empty fills it with small random numbers.
    void add_floats(const std::string& name, std::vector<uint32_t> shape,
                    std::vector<float> values = {});
    // A variable with raw bytes and an explicit dtype code and byte count.
    void add_raw(const std::string& name, std::vector<uint32_t> shape, uint8_t dtype,
                 std::string bytes, std::optional<uint32_t> byte_count = std::nullopt);
    void add_alias(const std::string& alias, const std::string& target) {
        _aliases.emplace_back(alias, target);
    }
    void remove(const std::string& name) { _variables.erase(name); }

    std::string bytes() const;

  private:
    struct Entry {
        std::vector<uint32_t> shape;
        uint8_t dtype;
        std::string bytes;
        uint32_t byte_count;
    };
    uint32_t _version;
    std::string _model_type;
    uint32_t _revision;
    std::map<std::string, Entry> _variables;
    std::vector<std::pair<std::string, std::string>> _aliases;
    uint32_t _random = 2463534242u;
};

struct SyntheticModelShape {
    int d_model = 8;
    int heads = 2;
    int n_mels = 80;
    int ffn = 16;
};

// The variables of a one-layer encoder and decoder with the given shape and
// a vocabulary of `vocabulary` tokens.
ModelBinWriter synthetic_model_bin(int vocabulary, const SyntheticModelShape& shape = {});

// Writes a complete model directory (model.bin, config.json, tokenizer.json,
// vocabulary.txt) into `directory`; returns the vocabulary size.
int write_synthetic_model(const std::filesystem::path& directory,
                          const SyntheticModelShape& shape = {});

// The tokenizer.json text and vocabulary lines of the synthetic model.
std::string synthetic_tokenizer_json();
std::vector<std::string> synthetic_vocabulary();

}  // namespace tesk::testing
