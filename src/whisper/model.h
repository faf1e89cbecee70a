#pragma once
// A loaded Whisper model: dimensions, weights per layer, tokenizer and the
// special tokens and suppression lists decoding needs. Built once by
// load_model() and then only read, so one instance can be shared (through
// std::shared_ptr<const Model>) by any number of threads.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "whisper/kernels.h"
#include "whisper/tokenizer.h"

namespace tesk::whisper {

enum class ComputeType {
    float32,  // weights widened to float32 at load; matrix products in float32
    int8,     // weights in int8 per output row, activations quantised per row at each
              // product (as CTranslate2's "int8"); norms, softmax and attention in float32
};

struct LoadOptions {
    int threads = 4;                                  // threads for matrix products (at least 1)
    ComputeType compute_type = ComputeType::float32;  // how weights are held and multiplied
};

struct Dimensions {
    int n_mels = 0;
    int d_model = 0;
    int encoder_heads = 0;
    int decoder_heads = 0;
    int encoder_layers = 0;
    int decoder_layers = 0;
    int vocabulary = 0;         // rows of the token embedding (= logits per step)
    int encoder_positions = 0;  // 1500: half of the 3000 input frames
    int decoder_positions = 0;  // 448: the longest decoder sequence
};

struct EncoderLayer {
    LayerNorm attention_norm;
    Linear qkv;  // q, k and v fused, [3d, d]
    Linear attention_out;
    LayerNorm ffn_norm;
    Linear ffn_in;
    Linear ffn_out;
};

struct DecoderLayer {
    LayerNorm self_norm;
    Linear self_qkv;
    Linear self_out;
    LayerNorm cross_norm;
    Linear cross_q;
    Linear cross_kv;  // k and v fused, [2d, d], applied to the encoder output
    Linear cross_out;
    LayerNorm ffn_norm;
    Linear ffn_in;
    Linear ffn_out;
};

// A language a multilingual model transcribes: its code ("de") and token <|de|>.
struct LanguageToken {
    std::string code;
    int32_t id = -1;
};

// Special tokens, looked up by name: their ids differ between the English-only,
// multilingual and large-v3 vocabularies.
struct SpecialTokens {
    int32_t eot = -1;
    int32_t sot = -1;
    int32_t sot_prev = -1;
    int32_t no_timestamps = -1;
    int32_t no_speech = -1;
    std::optional<int32_t> sot_lm;
    std::optional<int32_t> transcribe;  // multilingual models only
    std::optional<int32_t> translate;
    std::vector<LanguageToken> languages;  // in vocabulary order; none on English-only models
};

struct Model {
    explicit Model(Tokenizer tokenizer_) : tokenizer(std::move(tokenizer_)) {}

    Dimensions dims;
    LoadOptions options;
    bool multilingual = false;

    Linear conv1;                          // [d, n_mels · 3] over im2col columns
    Linear conv2;                          // [d, d · 3], stride 2
    std::vector<float> encoder_positions;  // [1500][d]
    std::vector<EncoderLayer> encoder_layers;
    LayerNorm encoder_norm;

    Linear embedding;                      // [vocabulary][d]; also the output projection (tied)
    std::vector<float> decoder_positions;  // [448][d]
    std::vector<DecoderLayer> decoder_layers;
    LayerNorm decoder_norm;

    Tokenizer tokenizer;
    SpecialTokens tokens;
    std::vector<int32_t> suppress_tokens;        // every step
    std::vector<int32_t> suppress_tokens_begin;  // first generated step only
};

// Loads a CTranslate2 Whisper model directory (model.bin, config.json,
// tokenizer.json, vocabulary.txt or .json, optional preprocessor_config.json).
// Throws ModelError with a message naming the fault when a file is missing,
// damaged or describes a model this engine cannot run.
std::shared_ptr<const Model> load_model(const std::filesystem::path& directory,
                                        const LoadOptions& options = {});

}  // namespace tesk::whisper
