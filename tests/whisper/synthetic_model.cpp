/*
 * Builds a complete one-layer Whisper model directory in memory and writes it out. The vocabulary
 * comes first, because its size sets the rows of the decoder embedding. synthetic_model_bin then
 * registers variables with a ModelBinWriter, which serializes them only when bytes() is called, so
 * a caller can still replace, add or remove entries before that. Random weights come from the
 * writer's own generator state, so the same sequence of add_floats calls gives the same file on
 * every run. The token ids in model.bin, tokenizer.json, vocabulary.txt and config.json must
 * agree, and all rest on the order of synthetic_vocabulary.
 */
#include "whisper/synthetic_model.h"

#include <cstring>
#include <fstream>

#include <fmt/format.h>

#include "core/json_file.h"
#include "whisper/utf8.h"

namespace tesk::testing {

namespace {

// The order fixes the ids: these follow the 256 byte tokens, so <|endoftext|> is 256,
// <|startoftranscript|> 257 and <|notimestamps|> 264, for a vocabulary of 265. Adding an entry at
// the front would shift the 256 written into config.json.
const std::vector<std::string> SPECIAL_TOKENS{
    "<|endoftext|>", "<|startoftranscript|>", "<|en|>",         "<|translate|>",   "<|transcribe|>",
    "<|startoflm|>", "<|startofprev|>",       "<|nocaptions|>", "<|notimestamps|>"};

// Copies the value in the host's byte order, so the image is little-endian only on a little-endian
// host.
void put_u32(std::string& out, uint32_t value) {
    out.append(reinterpret_cast<const char*>(&value), 4);
}
void put_u16(std::string& out, uint16_t value) {
    out.append(reinterpret_cast<const char*>(&value), 2);
}
// The stored length counts the closing zero byte: "ab" becomes the length 3, then a, b and 0. The
// length has 16 bits, so a text may have at most 65534 bytes.
void put_string(std::string& out, const std::string& text) {
    put_u16(out, static_cast<uint16_t>(text.size() + 1));
    out += text;
    out.push_back('\0');
}

}  // namespace

void ModelBinWriter::add_floats(const std::string& name, std::vector<uint32_t> shape,
                                std::vector<float> values) {
    // An empty shape leaves the count at 1, which makes a scalar.
    size_t count = 1;
    for (const auto dim : shape) count *= dim;
    if (values.empty()) {
        values.resize(count);
        for (auto& value : values) {
            // A xorshift step: a nonzero state never becomes zero, so the sequence cannot get
            // stuck. The state carries over from one variable to the next, so inserting a variable
            // changes the random values of those added after it.
            _random ^= _random << 13;
            _random ^= _random >> 17;
            _random ^= _random << 5;
            // The remainder runs from 0 to 2000, which maps to -0.3 to 0.3; a remainder of 500
            // gives (0.5 - 1) * 0.3 = -0.15.
            value = (static_cast<float>(_random % 2001) / 1000.0f - 1.0f) * 0.3f;
        }
    }
    std::string bytes(values.size() * 4, '\0');
    std::memcpy(bytes.data(), values.data(), bytes.size());
    add_raw(name, std::move(shape), 0, std::move(bytes));
}

void ModelBinWriter::add_raw(const std::string& name, std::vector<uint32_t> shape, uint8_t dtype,
                             std::string bytes, std::optional<uint32_t> byte_count) {
    // Taken before the bytes are moved away on the next line. An explicit count is written as
    // given and the bytes stay as they are, so a test can produce a header that disagrees with its
    // data.
    const auto count = byte_count.value_or(static_cast<uint32_t>(bytes.size()));
    // A second add under the same name replaces the first, so a test can overwrite one variable of
    // a finished model and the variable count stays right.
    _variables.insert_or_assign(name, Entry{std::move(shape), dtype, std::move(bytes), count});
}

std::string ModelBinWriter::bytes() const {
    std::string out;
    put_u32(out, _version);
    put_string(out, _model_type);
    put_u32(out, _revision);
    put_u32(out, static_cast<uint32_t>(_variables.size()));
    for (const auto& [name, entry] : _variables) {
        put_string(out, name);
        // The rank takes a single byte, followed by that many 32-bit dimensions; a scalar has rank
        // 0 and no dimensions.
        out.push_back(static_cast<char>(entry.shape.size()));
        for (const auto dim : entry.shape) put_u32(out, dim);
        out.push_back(static_cast<char>(entry.dtype));
        put_u32(out, entry.byte_count);
        out += entry.bytes;
    }
    // Aliases keep the order in which they were added, and their targets are not checked against
    // the variables.
    put_u32(out, static_cast<uint32_t>(_aliases.size()));
    for (const auto& [alias, target] : _aliases) {
        put_string(out, alias);
        put_string(out, target);
    }
    return out;
}

ModelBinWriter synthetic_model_bin(int vocabulary, const SyntheticModelShape& shape) {
    ModelBinWriter writer;
    const auto d = static_cast<uint32_t>(shape.d_model), ffn = static_cast<uint32_t>(shape.ffn);
    // The weight has one row per output and one column per input, and the bias one value per
    // output.
    const auto linear = [&](const std::string& prefix, uint32_t out, uint32_t in) {
        writer.add_floats(prefix + "/weight", {out, in});
        writer.add_floats(prefix + "/bias", {out});
    };
    const auto norm = [&](const std::string& prefix) {
        // The scale is all ones, while the offset is left to the random fill.
        writer.add_floats(prefix + "/gamma", {d}, std::vector<float>(d, 1.0f));
        writer.add_floats(prefix + "/beta", {d});
    };
    const auto heads = [&](const std::string& name) {
        // A scalar of two bytes with the head count in the first one: 2 heads give the bytes 2 and
        // 0.
        std::string bytes(2, '\0');
        bytes[0] = static_cast<char>(shape.heads);
        writer.add_raw(name, {}, 2, bytes);
    };
    writer.add_floats("encoder/conv1/weight", {d, static_cast<uint32_t>(shape.n_mels), 3});
    writer.add_floats("encoder/conv1/bias", {d});
    writer.add_floats("encoder/conv2/weight", {d, d, 3});
    writer.add_floats("encoder/conv2/bias", {d});
    writer.add_floats("encoder/position_encodings/encodings", {1500, d});
    heads("encoder/num_heads");
    norm("encoder/layer_0/self_attention/layer_norm");
    // Three times the width, because self-attention computes queries, keys and values in one
    // projection.
    linear("encoder/layer_0/self_attention/linear_0", 3 * d, d);
    linear("encoder/layer_0/self_attention/linear_1", d, d);
    norm("encoder/layer_0/ffn/layer_norm");
    linear("encoder/layer_0/ffn/linear_0", ffn, d);
    linear("encoder/layer_0/ffn/linear_1", d, ffn);
    norm("encoder/layer_norm");

    writer.add_floats("decoder/embeddings/weight", {static_cast<uint32_t>(vocabulary), d});
    writer.add_floats("decoder/position_encodings/encodings", {448, d});
    heads("decoder/num_heads");
    norm("decoder/layer_0/self_attention/layer_norm");
    linear("decoder/layer_0/self_attention/linear_0", 3 * d, d);
    linear("decoder/layer_0/self_attention/linear_1", d, d);
    norm("decoder/layer_0/attention/layer_norm");
    linear("decoder/layer_0/attention/linear_0", d, d);
    // Only keys and values come from the encoder output, hence twice the width; the queries have
    // their own projection in linear_0.
    linear("decoder/layer_0/attention/linear_1", 2 * d, d);
    linear("decoder/layer_0/attention/linear_2", d, d);
    norm("decoder/layer_0/ffn/layer_norm");
    linear("decoder/layer_0/ffn/linear_0", ffn, d);
    linear("decoder/layer_0/ffn/linear_1", d, ffn);
    norm("decoder/layer_norm");
    // The output projection shares the embedding matrix, so the file holds it once and replacing
    // the embedding changes both.
    writer.add_alias("decoder/projection/weight", "decoder/embeddings/weight");
    return writer;
}

std::vector<std::string> synthetic_vocabulary() {
    // One token per byte, in GPT-2's printable spelling, then the specials.
    std::vector<std::string> vocabulary;
    // Bytes without a printable form take code points from 256 upwards in byte order. Bytes 0 to
    // 32 are the first 33 of them, so the blank becomes U+0120; 0xAD is the last, at U+0143. The
    // id stays the byte value in either case.
    int next = 256;
    for (int b = 0; b < 256; ++b) {
        const bool printable = (b >= '!' && b <= '~') || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE);
        vocabulary.push_back(whisper::utf8_encode(static_cast<char32_t>(printable ? b : next++)));
    }
    vocabulary.insert(vocabulary.end(), SPECIAL_TOKENS.begin(), SPECIAL_TOKENS.end());
    return vocabulary;
}

std::string synthetic_tokenizer_json() {
    const auto vocabulary = synthetic_vocabulary();
    Json vocab = Json::object(), added = Json::array();
    // Only the byte tokens go into the vocab; the specials are listed as added tokens with their
    // ids. With no merges, ordinary text encodes to one token per byte.
    for (int id = 0; id < 256; ++id) vocab[vocabulary[id]] = id;
    for (size_t id = 256; id < vocabulary.size(); ++id)
        added.push_back({{"id", id}, {"content", vocabulary[id]}, {"special", true}});
    return Json{{"added_tokens", added},
                {"model", {{"type", "BPE"}, {"vocab", vocab}, {"merges", Json::array()}}}}
        .dump();
}

int write_synthetic_model(const std::filesystem::path& directory,
                          const SyntheticModelShape& shape) {
    std::filesystem::create_directories(directory);
    const auto vocabulary = synthetic_vocabulary();
    const int size = static_cast<int>(vocabulary.size());
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file.
    std::ofstream(directory / "model.bin", std::ios::binary)
        << synthetic_model_bin(size, shape).bytes();
    std::ofstream(directory / "tokenizer.json") << synthetic_tokenizer_json();
    std::ofstream lines(directory / "vocabulary.txt");
    // The last line gets no newline, so a reader that splits on newlines finds no extra empty
    // token. No entry contains a line break itself, since byte 10 is spelled U+010A.
    for (size_t i = 0; i < vocabulary.size(); ++i)
        lines << vocabulary[i] << (i + 1 < vocabulary.size() ? "\n" : "");
    lines.close();
    // Ids 0 to 255 are the bytes, so the blank is 32; 256 is <|endoftext|>.
    std::ofstream(directory / "config.json") << Json{{"suppress_ids_begin", {32, 256}}}.dump();
    return size;
}

}  // namespace tesk::testing
