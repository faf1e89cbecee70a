/*
 * Builds a ready-to-run Whisper model from a directory holding a tokenizer, model.bin and JSON
 * configuration. The dimensions are derived from the shapes of a few variables first, and the
 * weights are then read against them, so that a file that contradicts itself stops the load with a
 * ModelError. Each dense weight ends up either in float or packed in int8, as the compute type in
 * the options asks. Special and suppressed tokens come last, because they need both the tokenizer
 * and the vocabulary size. The steps in load_model fill one Model in turn, and later ones read
 * what earlier ones stored.
 */
#include "whisper/model.h"

#include <cmath>
#include <fmt/format.h>
#include <string>

#include "core/json_file.h"
#include "whisper/features.h"
#include "whisper/model_file.h"
#include "whisper/thread_pool.h"
#include "whisper/token_rules.h"

namespace tesk::whisper {

namespace {

// Width of both convolutions; their weights are read as dense layers with this many inputs per
// channel.
constexpr int CONV_KERNEL = 3;

// The weight in int8 per output row: int8 weights of the file are taken as
// they are, with their per-row `_scale`; others are quantised here.
QuantizedMatrix read_quantized(const ModelFile& file, const Variable& variable,
                               const std::string& name, int out, int in) {
    if (variable.dtype != DType::int8) return quantize_weight(file.floats(name), out, in);
    // One scale per output row is required, so a scale variable of another length cannot be paired
    // with the weight.
    const auto scale = file.floats(name + "_scale", {static_cast<uint32_t>(out)});
    const auto bytes = file.data(variable);
    const std::span values(reinterpret_cast<const int8_t*>(bytes.data()), bytes.size());
    // The packing reports bad input as std::invalid_argument; rethrowing it as ModelError adds the
    // variable's name and keeps to the error type used for the rest of the file.
    try {
        return pack_quantized_weight(values, scale, out, in);
    } catch (const std::invalid_argument& error) {
        throw ModelError(fmt::format("model.bin: variable '{}': {}", name, error.what()));
    }
}

// Reads a [out, in] weight and its optional bias. In float32, int8 weights are
// scaled back by their per-row `_scale`.
Linear read_linear(const ModelFile& file, ComputeType type, const std::string& prefix, int out,
                   int in, bool has_bias = true) {
    Linear layer;
    layer.out = out;
    layer.in = in;
    const auto name = prefix + "/weight";
    const auto* variable = file.find(name);
    if (variable == nullptr)
        throw ModelError(fmt::format("model.bin: missing variable '{}'", name));
    const auto& shape = variable->shape;
    // A convolution weight [out, channels, 3] is flattened to [out, channels · 3]: 80 mel bins
    // give 240 columns. The product is taken in 64 bits so that two 32-bit sizes cannot wrap to a
    // matching value. Shapes of other ranks get 0 columns, which match no layer that has inputs.
    const bool conv = shape.size() == 3;
    const uint64_t columns =
        conv ? static_cast<uint64_t>(shape[1]) * shape[2] : (shape.size() == 2 ? shape[1] : 0);
    // The empty test must come first, since shape[0] does not exist for a scalar.
    if (shape.empty() || shape[0] != static_cast<uint32_t>(out) ||
        columns != static_cast<uint64_t>(in))
        throw ModelError(fmt::format("model.bin: variable '{}' does not have the shape [{}, {}]",
                                     name, out, in));
    // Only one of the two forms is filled; linear() and weight_row() choose their path by whether
    // `quantized` is empty.
    if (type == ComputeType::int8) {
        layer.quantized = read_quantized(file, *variable, name, out, in);
    } else {
        layer.weight = file.floats(name);
        // The kernels read out × in values: the same check the int8 packing makes.
        if (layer.weight.size() != static_cast<size_t>(out) * static_cast<size_t>(in))
            throw ModelError(fmt::format("model.bin: variable '{}' does not hold {} × {} values", name, out, in));
    }
    // The floats read above are still the stored integers here. Dividing by the row's scale
    // restores the weight: 64 with scale 128 becomes 0.5.
    if (type == ComputeType::float32 && variable->dtype == DType::int8) {
        const auto scale = file.floats(prefix + "/weight_scale", {static_cast<uint32_t>(out)});
        for (int r = 0; r < out; ++r)
            for (int c = 0; c < in; ++c) layer.weight[static_cast<size_t>(r) * in + c] /= scale[r];
    }
    // Without a bias the vector stays empty, which linear() takes as nothing to add.
    if (has_bias) layer.bias = file.floats(prefix + "/bias", {static_cast<uint32_t>(out)});
    return layer;
}

// Both vectors must have exactly `dim` entries, because layer_norm indexes them by column without
// a check.
LayerNorm read_norm(const ModelFile& file, const std::string& prefix, int dim) {
    const std::vector<uint32_t> shape{static_cast<uint32_t>(dim)};
    return {file.floats(prefix + "/gamma", shape), file.floats(prefix + "/beta", shape)};
}

// The count must be a whole number from 1 to d_model that divides it, so that the heads split a
// row evenly: a width of 384 takes 6 heads of 64, but 5 would leave 4 columns over and is refused.
int read_heads(const ModelFile& file, const std::string& name, int d_model) {
    const auto heads = file.scalar(name);
    if (!heads) throw ModelError(fmt::format("model.bin: missing variable '{}'", name));
    // Checked as a double first: converting NaN or a value outside int's range is undefined.
    if (!(*heads >= 1 && *heads <= d_model) || *heads != std::floor(*heads) ||
        d_model % static_cast<int>(*heads) != 0)
        throw ModelError(fmt::format("model.bin: {} = {} does not divide the model width {}", name,
                                     *heads, d_model));
    // The cast is exact, as the value is known to be whole and in range.
    return static_cast<int>(*heads);
}

// Probes layer_0, layer_1 and so on until a name is missing. Numbering must therefore be
// contiguous: with layers 0, 1 and 3 the count is 2.
int count_layers(const ModelFile& file, const std::string& stack) {
    int count = 0;
    while (file.find(fmt::format("{}/layer_{}/ffn/linear_0/weight", stack, count)) != nullptr)
        ++count;
    if (count == 0) throw ModelError(fmt::format("model.bin: the {} has no layers", stack));
    return count;
}

// CTranslate2 writes the decoder's activation and embedding scaling as
// attributes; Whisper uses exact GELU (code 3) and unscaled embeddings, the
// only forms this engine computes.
void check_attributes(const ModelFile& file) {
    constexpr double GELU = 3;
    // An absent attribute passes; only a value that is present and different is refused.
    if (const auto activation = file.scalar("decoder/activation");
        activation && *activation != GELU)
        throw ModelError(fmt::format("model.bin: unsupported decoder activation {}", *activation));
    if (const auto scale = file.scalar("decoder/scale_embeddings"); scale && *scale != 0)
        throw ModelError("model.bin: scaled decoder embeddings are not supported");
}

Dimensions read_dimensions(const ModelFile& file) {
    check_attributes(file);
    Dimensions dims;
    const auto& conv1 = file.shape("encoder/conv1/weight");
    if (conv1.size() != 3 || conv1[2] != CONV_KERNEL)
        throw ModelError("model.bin: encoder/conv1/weight is not [d, n_mels, 3]");
    // The width comes first because the head counts, the embedding and the decoder positions are
    // all checked against it.
    dims.d_model = static_cast<int>(conv1[0]);
    dims.n_mels = static_cast<int>(conv1[1]);
    dims.encoder_heads = read_heads(file, "encoder/num_heads", dims.d_model);
    dims.decoder_heads = read_heads(file, "decoder/num_heads", dims.d_model);
    dims.encoder_layers = count_layers(file, "encoder");
    dims.decoder_layers = count_layers(file, "decoder");
    const auto& embedding = file.shape("decoder/embeddings/weight");
    if (embedding.size() != 2 || embedding[1] != static_cast<uint32_t>(dims.d_model))
        throw ModelError("model.bin: decoder/embeddings/weight is not [vocabulary, d]");
    dims.vocabulary = static_cast<int>(embedding[0]);
    // The encoder works on half as many positions as the window has frames: 3000 frames give 1500.
    // read_encoder then demands a position table of exactly this length.
    dims.encoder_positions = WINDOW_FRAMES / 2;
    const auto& positions = file.shape("decoder/position_encodings/encodings");
    if (positions.size() != 2 || positions[1] != static_cast<uint32_t>(dims.d_model))
        throw ModelError("model.bin: decoder/position_encodings/encodings is not [positions, d]");
    dims.decoder_positions = static_cast<int>(positions[0]);
    return dims;
}

// Needs model.dims and model.options to be set already: the first gives the shapes to insist on,
// the second the form of the weights.
void read_encoder(const ModelFile& file, Model& model) {
    const auto& dims = model.dims;
    const int d = dims.d_model;
    const auto type = model.options.compute_type;
    model.conv1 = read_linear(file, type, "encoder/conv1", d, dims.n_mels * CONV_KERNEL);
    model.conv2 = read_linear(file, type, "encoder/conv2", d, d * CONV_KERNEL);
    model.encoder_positions =
        file.floats("encoder/position_encodings/encodings",
                    {static_cast<uint32_t>(dims.encoder_positions), static_cast<uint32_t>(d)});
    for (int i = 0; i < dims.encoder_layers; ++i) {
        const auto prefix = fmt::format("encoder/layer_{}/", i);
        EncoderLayer layer;
        layer.attention_norm = read_norm(file, prefix + "self_attention/layer_norm", d);
        // Queries, keys and values share one weight of 3 · d rows, so a single product yields all
        // three.
        layer.qkv = read_linear(file, type, prefix + "self_attention/linear_0", 3 * d, d);
        layer.attention_out = read_linear(file, type, prefix + "self_attention/linear_1", d, d);
        layer.ffn_norm = read_norm(file, prefix + "ffn/layer_norm", d);
        // The inner width is not among the dimensions, so it is taken from the file; ffn_out must
        // then accept exactly that many inputs or read_linear throws.
        const int hidden = static_cast<int>(file.shape(prefix + "ffn/linear_0/weight").at(0));
        layer.ffn_in = read_linear(file, type, prefix + "ffn/linear_0", hidden, d);
        layer.ffn_out = read_linear(file, type, prefix + "ffn/linear_1", d, hidden);
        // Moving hands over the weight vectors instead of copying them.
        model.encoder_layers.push_back(std::move(layer));
    }
    model.encoder_norm = read_norm(file, "encoder/layer_norm", d);
}

void read_decoder(const ModelFile& file, Model& model) {
    const auto& dims = model.dims;
    const int d = dims.d_model;
    const auto type = model.options.compute_type;
    // One row per token and no bias; weight_row() can return a token's row in float from either
    // form.
    model.embedding = read_linear(file, type, "decoder/embeddings", dims.vocabulary, d, false);
    // No shape is passed because read_dimensions has already checked this variable and taken
    // decoder_positions from it.
    model.decoder_positions = file.floats("decoder/position_encodings/encodings");
    for (int i = 0; i < dims.decoder_layers; ++i) {
        const auto prefix = fmt::format("decoder/layer_{}/", i);
        DecoderLayer layer;
        layer.self_norm = read_norm(file, prefix + "self_attention/layer_norm", d);
        layer.self_qkv = read_linear(file, type, prefix + "self_attention/linear_0", 3 * d, d);
        layer.self_out = read_linear(file, type, prefix + "self_attention/linear_1", d, d);
        layer.cross_norm = read_norm(file, prefix + "attention/layer_norm", d);
        layer.cross_q = read_linear(file, type, prefix + "attention/linear_0", d, d);
        // Keys and values come from the encoder's output rather than from the tokens, so they have
        // a weight of their own, 2 · d rows wide, apart from the query's.
        layer.cross_kv = read_linear(file, type, prefix + "attention/linear_1", 2 * d, d);
        layer.cross_out = read_linear(file, type, prefix + "attention/linear_2", d, d);
        layer.ffn_norm = read_norm(file, prefix + "ffn/layer_norm", d);
        const int hidden = static_cast<int>(file.shape(prefix + "ffn/linear_0/weight").at(0));
        layer.ffn_in = read_linear(file, type, prefix + "ffn/linear_0", hidden, d);
        layer.ffn_out = read_linear(file, type, prefix + "ffn/linear_1", d, hidden);
        model.decoder_layers.push_back(std::move(layer));
    }
    model.decoder_norm = read_norm(file, "decoder/layer_norm", d);
}

// The front end is fixed (16 kHz, hop 160, n_fft 400, 30 s); a preprocessor
// configuration may only choose the number of mel bins, which must match conv1.
void check_preprocessor(const std::filesystem::path& directory, int n_mels) {
    const auto path = directory / "preprocessor_config.json";
    // The file is optional, but one that exists and cannot be read as an object is an error.
    if (!std::filesystem::exists(path)) return;
    const auto config = read_json_object(path);
    if (!config) throw ModelError("preprocessor_config.json is not a JSON object");
    // A missing key passes. Values are compared as doubles, so 80 and 80.0 both match, while a
    // string such as "80" is refused.
    const auto expect = [&](const char* key, int wanted) {
        if (config->contains(key) &&
            (!(*config)[key].is_number() || (*config)[key].get<double>() != wanted))
            throw ModelError(fmt::format("preprocessor_config.json: {} must be {}", key, wanted));
    };
    expect("feature_size", n_mels);
    expect("num_mel_bins", n_mels);
    expect("sampling_rate", SAMPLE_RATE);
    expect("hop_length", HOP_LENGTH);
    expect("n_fft", N_FFT);
    // The window in seconds: 3000 frames · 160 samples / 16000 per second = 30.
    expect("chunk_length", WINDOW_FRAMES * HOP_LENGTH / SAMPLE_RATE);
}

// Unlike the preprocessor configuration, config.json must exist. Only its list is optional:
// without the key the default is derived from the tokenizer, while an empty list is kept as it is
// and suppresses nothing.
std::vector<int32_t> read_suppress_begin(const std::filesystem::path& directory,
                                         const Model& model) {
    const auto config = read_json_object(directory / "config.json");
    if (!config)
        throw ModelError(fmt::format("{} has no readable config.json", directory.string()));
    std::vector<int32_t> ids;
    const auto found = config->find("suppress_ids_begin");
    if (found == config->end()) return default_suppress_begin(model.tokenizer, model.tokens);
    if (!found->is_array()) throw ModelError("config.json: suppress_ids_begin is not a list");
    for (const auto& id : *found) {
        // The type test guards the conversions after it, and the range is checked in 64 bits
        // before the id is narrowed to int32_t; a larger number could otherwise wrap into the
        // valid range.
        if (!id.is_number_integer() || id.get<int64_t>() < 0 ||
            id.get<int64_t>() >= model.dims.vocabulary)
            throw ModelError("config.json: suppress_ids_begin holds an invalid token id");
        ids.push_back(id.get<int32_t>());
    }
    return ids;
}

// Decoding indexes logits by these ids, and tokenizer.json is read apart from
// the vocabulary the weights were made for: an id past the logits must stop
// the load, not become an out-of-bounds write.
void check_token_ids(const Model& model) {
    // Valid ids run from 0 to vocabulary - 1: with 51865 tokens the last one is 51864.
    const auto check = [&](int32_t id) {
        if (id < 0 || id >= model.dims.vocabulary)
            throw ModelError(
                fmt::format("tokenizer.json uses the token id {}, outside the model's {} tokens",
                            id, model.dims.vocabulary));
    };
    const auto& t = model.tokens;
    for (const auto id : {t.eot, t.sot, t.sot_prev, t.no_timestamps, t.no_speech}) check(id);
    // These tokens may be absent from a model, so only those present are checked.
    for (const auto& id : {t.sot_lm, t.transcribe, t.translate})
        if (id) check(*id);
    for (const auto id : model.suppress_tokens) check(id);
    for (const auto& language : t.languages) check(language.id);
}

}  // namespace

std::shared_ptr<const Model> load_model(const std::filesystem::path& directory,
                                        const LoadOptions& options) {
    if (!std::filesystem::is_directory(directory))
        throw ModelError(fmt::format("model directory {} does not exist", directory.string()));
    // The tokenizer is read first because a Model is constructed around it.
    auto model = std::make_shared<Model>(Tokenizer::from_directory(directory));
    // Must precede read_encoder and read_decoder, which take the compute type from here.
    model->options = options;
    // Quantising the weights uses the threads the decoding will.
    set_worker_threads(options.threads);
    const auto file = ModelFile::read(directory / "model.bin");
    if (file.spec_name() != "WhisperSpec")
        throw ModelError(
            fmt::format("model.bin holds a {}, not a Whisper model", file.spec_name()));
    // Both weight readers size their layers by these dimensions, so this has to come before them.
    model->dims = read_dimensions(file);
    check_preprocessor(directory, model->dims.n_mels);
    read_encoder(file, *model);
    read_decoder(file, *model);
    // Token ids index the rows of the embedding, so the tokenizer and the weights must agree on
    // the exact number of tokens.
    if (model->tokenizer.vocabulary_size() != static_cast<size_t>(model->dims.vocabulary))
        throw ModelError(fmt::format("the vocabulary has {} tokens, the model {}",
                                     model->tokenizer.vocabulary_size(), model->dims.vocabulary));
    // Vocabulary size alone decides this, and it has to be settled before the special tokens are
    // looked up.
    model->multilingual = model->dims.vocabulary >= MULTILINGUAL_VOCABULARY;
    model->tokens = find_special_tokens(model->tokenizer, model->multilingual);
    // The order matters from here: the suppressed tokens are built from the special ones, and
    // check_token_ids then covers both.
    model->suppress_tokens = suppressed_tokens(model->tokenizer, model->tokens);
    check_token_ids(*model);
    model->suppress_tokens_begin = read_suppress_begin(directory, *model);
    // Callers receive the model as const, so decoders can share it without one changing it under
    // another.
    return model;
}

}  // namespace tesk::whisper
