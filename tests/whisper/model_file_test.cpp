// model.bin parsing and model directory loading: what a sound file gives, and
// a clear ModelError (never a crash or an out-of-bounds read) for every kind
// of damage.

#include <gtest/gtest.h>

#include <bit>
#include <limits>

#include <cmath>
#include <fstream>

#include "support/temp_home.h"
#include "whisper/model.h"
#include "whisper/model_file.h"
#include "whisper/reference_kernels.h"
#include "whisper/synthetic_model.h"

namespace tesk::whisper {
namespace {

using testing::ModelBinWriter;

// The span borrows the string's memory, so the string must outlive it. The tests therefore keep
// each image in a named variable instead of passing a temporary.
std::span<const std::byte> as_bytes(const std::string& text) {
    return std::as_bytes(std::span(text.data(), text.size()));
}

// Copies each value in the host's byte order; on a little-endian machine 0x3C00 becomes the bytes
// 00 3C.
std::string half_bytes(std::initializer_list<uint16_t> values) {
    std::string bytes;
    for (const auto value : values) bytes.append(reinterpret_cast<const char*>(&value), 2);
    return bytes;
}

// A sound file with one variable of each kind the tests need. The number after the shape is the
// element type: 0 is a 32-bit float, 4 a half, 1 a signed byte. The damage tests start from this
// file, so a change here reaches them too.
ModelBinWriter small_file() {
    ModelBinWriter writer;
    writer.add_floats("a/weight", {2, 2}, {1.0f, -2.0f, 0.5f, 4.0f});
    // 1, -2, the smallest subnormal half, +infinity.
    writer.add_raw("b/values", {4}, 4, half_bytes({0x3C00, 0xC000, 0x0001, 0x7C00}));
    // An empty shape means a single element, which is what scalar() reads.
    writer.add_raw("c/flag", {}, 1, std::string(1, '\x01'));
    writer.add_alias("d/weight", "a/weight");
    return writer;
}

TEST(WhisperModelFile, ReadsVariablesScalarsAndAliases) {
    const auto bytes = small_file().bytes();
    const auto file = ModelFile::parse(as_bytes(bytes));
    EXPECT_EQ(file.binary_version(), 6u);
    EXPECT_EQ(file.spec_name(), "WhisperSpec");
    EXPECT_EQ(file.spec_revision(), 3u);
    EXPECT_EQ(file.floats("a/weight", {2, 2}), (std::vector<float>{1.0f, -2.0f, 0.5f, 4.0f}));
    EXPECT_EQ(file.floats("d/weight"), file.floats("a/weight"));  // the alias
    const auto halves = file.floats("b/values");
    EXPECT_EQ(halves[0], 1.0f);
    EXPECT_EQ(halves[1], -2.0f);
    EXPECT_FLOAT_EQ(halves[2], std::ldexp(1.0f, -24));
    EXPECT_TRUE(std::isinf(halves[3]));
    EXPECT_EQ(file.scalar("c/flag"), 1.0);
    // A missing scalar is an ordinary answer, while a missing array, asked for below, is an error.
    EXPECT_EQ(file.scalar("absent"), std::nullopt);
    // {4} has as many elements as the stored {2, 2}, so this shows that the shape itself is
    // compared and not just the element count.
    EXPECT_THROW(file.floats("a/weight", {4}), ModelError);
    EXPECT_THROW(file.floats("absent"), ModelError);
}

// The float IEEE 754 gives a half-precision bit pattern, computed from its
// definition rather than by bit manipulation; a NaN comes out quiet with the
// half's sign and payload, as conversions that follow the standard give it.
uint32_t half_value_bits(uint16_t bits) {
    // For 0xC000 this gives sign 1, exponent 16 and mantissa 0, hence -(1.0 * 2^(16-15)) = -2.
    const int sign = bits >> 15, exponent = (bits >> 10) & 0x1f, mantissa = bits & 0x3ff;
    // NaNs are put together as bits, without passing through float arithmetic. The 10 mantissa
    // bits move to the top of the float's 23, and 0x7fc00000 sets the exponent and the quiet bit:
    // 0x7C01 becomes 0x7FC02000.
    if (exponent == 0x1f && mantissa != 0)
        return static_cast<uint32_t>(sign) << 31 | 0x7fc00000u |
               static_cast<uint32_t>(mantissa) << 13;
    float magnitude;
    if (exponent == 0x1f) {
        magnitude = std::numeric_limits<float>::infinity();
    } else if (exponent == 0) {
        // Subnormals have no implicit leading one, so the mantissa counts steps of 2^-24. A zero
        // mantissa gives zero here too.
        magnitude = std::ldexp(static_cast<float>(mantissa), -24);
    } else {
        // A half has 11 significant bits and its exponents lie well inside a float's range, so
        // this arithmetic is exact and the result can be compared bit for bit.
        magnitude = std::ldexp(1.0f + mantissa / 1024.0f, exponent - 15);
    }
    // Negating zero gives -0, whose sign bit survives in the returned pattern.
    return std::bit_cast<uint32_t>(sign ? -magnitude : magnitude);
}

// Every half-precision value, and a length that is not a multiple of the
// vector width, so both the vector loop and its tail are checked; and the
// plain conversion of CPUs without F16C, bit for bit the same.
TEST(WhisperModelFile, WidensEveryHalfPrecisionValueExactly) {
    std::vector<uint16_t> patterns(65536 + 5);
    // Only the last five entries keep these values, as the next loop overwrites the first 65536
    // with every pattern in order. The tail starts 0, 40503, 15470, so it is not merely a run of
    // small numbers.
    for (size_t i = 0; i < patterns.size(); ++i) patterns[i] = static_cast<uint16_t>(i * 40503u);
    for (uint32_t bits = 0; bits < 65536; ++bits) patterns[bits] = static_cast<uint16_t>(bits);
    std::string bytes(reinterpret_cast<const char*>(patterns.data()), patterns.size() * 2);
    ModelBinWriter writer;
    writer.add_raw("halves", {static_cast<uint32_t>(patterns.size())}, 4, bytes);
    const auto image = writer.bytes();
    const auto values = ModelFile::parse(as_bytes(image)).floats("halves");
    // An ASSERT, because the loop below indexes values by the size of patterns.
    ASSERT_EQ(values.size(), patterns.size());
    for (size_t i = 0; i < patterns.size(); ++i) {
        const uint32_t expected = half_value_bits(patterns[i]);
        // Bits are compared because a NaN never equals itself as a float, and 0 and -0 would pass
        // as equal.
        ASSERT_EQ(std::bit_cast<uint32_t>(values[i]), expected) << "pattern " << patterns[i];
        ASSERT_EQ(std::bit_cast<uint32_t>(half_to_float(patterns[i])), expected)
            << "plain conversion of pattern " << patterns[i];
    }
}

TEST(WhisperModelFile, EveryTruncationIsRefused) {
    const auto bytes = small_file().bytes();
    // The loop runs from the empty file to one byte short of the whole, so cuts inside the header,
    // in a variable's data and in the closing bytes all have to be noticed.
    for (size_t length = 0; length < bytes.size(); ++length) {
        const std::string prefix = bytes.substr(0, length);
        EXPECT_THROW(ModelFile::parse(as_bytes(prefix)), ModelError)
            << "prefix of " << length << " bytes";
    }
}

// A model file is read variable by variable while loading; the data must come
// from the file opened, and a file cut short meanwhile must give an error, not
// stale or uninitialised weights.
TEST(WhisperModelFile, ReadsVariablesFromTheOpenFile) {
    const auto bytes = small_file().bytes();
    const auto path = tesk::testing::make_temp_dir() / "model.bin";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before it is read.
    std::ofstream(path, std::ios::binary) << bytes;
    const auto file = ModelFile::read(path);
    const auto in_memory = ModelFile::parse(as_bytes(bytes));
    for (const char* name : {"a/weight", "b/values", "d/weight"})
        EXPECT_EQ(file.floats(name), in_memory.floats(name)) << name;
    EXPECT_EQ(file.scalar("c/flag"), 1.0);

    // The file shrinks after read() has succeeded, so the shortage can only come to light when
    // floats() fetches the data. The expected text "cannot read" tells this failure from a parsing
    // error.
    std::filesystem::resize_file(path, 30);
    try {
        file.floats("b/values");
        ADD_FAILURE() << "read past the end of a shortened file";
    } catch (const ModelError& error) {
        EXPECT_NE(std::string(error.what()).find("cannot read"), std::string::npos) << error.what();
    }
}

struct Damage {
    const char* name;
    std::string bytes;
    const char* message;  // a part of what() that names the fault
};

TEST(WhisperModelFile, DamagedFilesGiveClearErrors) {
    // Each case gets a fresh sound file with one change, so the error can only come from that
    // change.
    const auto with = [](auto change) {
        auto writer = small_file();
        change(writer);
        return writer.bytes();
    };
    std::string future_version = small_file().bytes();
    // The version is stored lowest byte first, so replacing byte 0 is enough to turn 6 into 7.
    future_version[0] = 7;
    std::string old_version = small_file().bytes();
    old_version[0] = 3;
    const std::vector<Damage> cases{
        {"newer binary version", future_version, "unsupported binary version 7"},
        {"older binary version", old_version, "unsupported binary version 3"},
        {"byte count short of the shape",
         with([](auto& w) { w.add_raw("e", {3}, 0, std::string(8, '\0')); }),
         "variable 'e' holds 8 bytes, its shape needs 12"},
        {"byte count that overruns the file",
         with([](auto& w) { w.add_raw("z", {1000}, 0, std::string(8, '\0'), 4000); }), "truncated"},
        {"shape whose size overflows 64 bits", with([](auto& w) {
             // The product is 2^80 elements, which wraps to 0 in 64 bits. The size check must
             // still see that 4 bytes do not fit this shape.
             w.add_raw("e", {65536, 65536, 65536, 65536, 65536}, 0, std::string(4, '\0'));
         }),
         "variable 'e' holds 4 bytes"},
        {"unknown dtype", with([](auto& w) { w.add_raw("e", {1}, 9, std::string(4, '\0')); }),
         "unknown dtype 9"},
        {"alias to a missing variable", with([](auto& w) { w.add_alias("x", "nowhere"); }),
         "'nowhere'"},
    };
    for (const auto& test : cases) {
        // EXPECT_THROW cannot look at the message, hence the try block. Only ModelError is caught;
        // any other exception escapes and fails the test.
        try {
            ModelFile::parse(as_bytes(test.bytes));
            ADD_FAILURE() << test.name << ": accepted";
        } catch (const ModelError& error) {
            EXPECT_NE(std::string(error.what()).find(test.message), std::string::npos)
                << test.name << ": " << error.what();
        }
    }
}

// `damage` receives a directory that already holds a complete synthetic model and spoils one thing
// in it.
struct DirectoryDamage {
    const char* name;
    std::function<void(const std::filesystem::path&)> damage;
    const char* message;
};

TEST(WhisperModelLoad, DamagedDirectoriesGiveClearErrors) {
    // The rewritten model.bin must be built for the same vocabulary size as the files around it,
    // or a size mismatch could be reported in place of the intended damage.
    const auto vocabulary = static_cast<int>(testing::synthetic_vocabulary().size());
    // Works in two steps: rewrite() runs while the table is built, and the function it returns
    // runs later on the case's directory. Both captures are by value because the inner function
    // outlives the call that made it.
    const auto rewrite = [vocabulary](auto change) {
        return [vocabulary, change](const std::filesystem::path& dir) {
            auto writer = testing::synthetic_model_bin(vocabulary);
            change(writer);
            std::ofstream(dir / "model.bin", std::ios::binary) << writer.bytes();
        };
    };
    const std::vector<DirectoryDamage> cases{
        {"no model.bin", [](const auto& dir) { std::filesystem::remove(dir / "model.bin"); },
         "cannot open"},
        {"model.bin that is a directory",
         [](const auto& dir) {
             // The file has to go before a directory can take its name. On Linux a directory can
             // be opened for reading and fails only at the read, so the case expects just the file
             // name in the message.
             std::filesystem::remove(dir / "model.bin");
             std::filesystem::create_directory(dir / "model.bin");
         },
         "model.bin"},
        {"no tokenizer.json",
         [](const auto& dir) { std::filesystem::remove(dir / "tokenizer.json"); },
         "tokenizer.json"},
        {"no vocabulary", [](const auto& dir) { std::filesystem::remove(dir / "vocabulary.txt"); },
         "vocabulary"},
        {"no config.json", [](const auto& dir) { std::filesystem::remove(dir / "config.json"); },
         "config.json"},
        {"missing variable",
         rewrite([](auto& w) { w.remove("decoder/layer_0/attention/linear_1/bias"); }),
         "'decoder/layer_0/attention/linear_1/bias'"},
        {"wrong shape", rewrite([](auto& w) {
             // The width of 8 is the model's own; only the row count is wrong, one short of
             // Whisper's 1500 audio positions.
             w.add_floats("encoder/position_encodings/encodings", {1499, 8});
         }),
         "'encoder/position_encodings/encodings' has shape"},
        {"heads that do not divide the width", rewrite([](auto& w) {
             // Type 2 is a 16-bit integer, here 3, which does not divide the width of 8. The
             // explicit length keeps the zero byte, where a plain string literal would end.
             w.add_raw("encoder/num_heads", {}, 2, std::string("\x03\x00", 2));
         }),
         "encoder/num_heads = 3"},
        // Converting these to int unchecked is undefined behaviour.
        {"heads that are not a number", rewrite([](auto& w) {
             // Every ordered comparison with NaN is false, so a check that only rejects values
             // below or above a limit would let it through.
             const float nan = std::numeric_limits<float>::quiet_NaN();
             w.add_raw("decoder/num_heads", {}, 0, std::string(reinterpret_cast<const char*>(&nan), 4));
         }),
         "decoder/num_heads = nan"},
        {"heads beyond any int", rewrite([](auto& w) {
             // The nearest float to 1e30 is not exactly 1e30, which is why the expected message
             // shows the digits 1.0000000150474662e+30.
             const float huge = 1e30f;
             w.add_raw("decoder/num_heads", {}, 0, std::string(reinterpret_cast<const char*>(&huge), 4));
         }),
         "decoder/num_heads = 1.0000000150474662e+30"},
        {"another activation",
         rewrite([](auto& w) { w.add_raw("decoder/activation", {}, 1, std::string(1, '\x01')); }),
         "unsupported decoder activation 1"},
        {"another kind of model",
         [vocabulary](const auto& dir) {
             // The binary version is a supported one and only the spec name differs, so the
             // refusal has to come from the name.
             auto writer = testing::ModelBinWriter(6, "TransformerSpec");
             std::ofstream(dir / "model.bin", std::ios::binary) << writer.bytes();
         },
         "not a Whisper model"},
        {"vocabulary of another size",
         [](const auto& dir) { std::ofstream(dir / "vocabulary.txt") << "a\nb\nc"; },
         "the vocabulary has 3 tokens"},
        {"preprocessor for another front end",
         [](const auto& dir) {
             std::ofstream(dir / "preprocessor_config.json") << R"({"feature_size": 128})";
         },
         "feature_size must be 80"},
        {"special token past the logits",
         [](const auto& dir) {
             auto json = testing::synthetic_tokenizer_json();
             const std::string from = R"("id":264,"content":"<|notimestamps|>")";
             // The search text must match the synthetic JSON to the character, spacing included.
             // If it is not found, replace() throws std::out_of_range and the test fails here, not
             // in load_model.
             json.replace(json.find(from), from.size(),
                          R"("id":70000,"content":"<|notimestamps|>")");
             std::ofstream(dir / "tokenizer.json") << json;
         },
         "token id 70000"},
        {"config with an id outside the vocabulary",
         [](const auto& dir) {
             std::ofstream(dir / "config.json") << R"({"suppress_ids_begin": [999999]})";
         },
         "invalid token id"},
    };
    for (const auto& test : cases) {
        const auto dir = testing::make_temp_dir("tesk-whisper-model");
        // Every case writes a whole model into its own new directory before damaging it, so no
        // damage carries over to the next case.
        testing::write_synthetic_model(dir);
        test.damage(dir);
        try {
            load_model(dir);
            ADD_FAILURE() << test.name << ": loaded";
        } catch (const ModelError& error) {
            EXPECT_NE(std::string(error.what()).find(test.message), std::string::npos)
                << test.name << ": " << error.what();
        }
    }
    EXPECT_THROW(load_model("/nonexistent/model"), ModelError);
}

TEST(WhisperModelLoad, SoundDirectoryGivesDimensionsAndTokens) {
    const auto dir = testing::make_temp_dir("tesk-whisper-model");
    const int vocabulary = testing::write_synthetic_model(dir);
    const auto model = load_model(dir, LoadOptions{.threads = 1});
    EXPECT_EQ(model->dims.d_model, 8);
    EXPECT_EQ(model->dims.n_mels, 80);
    EXPECT_EQ(model->dims.encoder_heads, 2);
    EXPECT_EQ(model->dims.encoder_layers, 1);
    EXPECT_EQ(model->dims.decoder_layers, 1);
    EXPECT_EQ(model->dims.vocabulary, vocabulary);
    EXPECT_FALSE(model->multilingual);
    EXPECT_EQ(model->tokens.eot, 256);
    // The no-speech token is looked up under the name "<|nocaptions|>", which this tokenizer uses.
    EXPECT_EQ(model->tokens.no_speech, *model->tokenizer.token_to_id("<|nocaptions|>"));
    // The second id, 256, is the end-of-text token checked above.
    EXPECT_EQ(model->suppress_tokens_begin, (std::vector<int32_t>{32, 256}));
}

TEST(WhisperModelLoad, Int8WeightsAreScaledBackPerRow) {
    // Quantised conversions store int8 rows with a scale each: w = q / scale.
    const auto dir = testing::make_temp_dir("tesk-whisper-model");
    const int vocabulary = testing::write_synthetic_model(dir);
    auto writer = testing::synthetic_model_bin(vocabulary);
    std::string rows;
    // Rows are eight wide, an even number, so each row starts with 127 and alternates with -64.
    for (int i = 0; i < 8 * 8; ++i) rows.push_back(static_cast<char>(i % 2 == 0 ? 127 : -64));
    writer.add_raw("encoder/layer_0/self_attention/linear_1/weight", {8, 8}, 1, rows);
    std::vector<float> scales(8);
    // The scale differs from row to row, so using one scale for all, or applying them by column,
    // gives wrong weights. Row 3 has 127 / 4 = 31.75, which turns 127 into 4 and -64 into about
    // -2.016.
    for (int r = 0; r < 8; ++r) scales[r] = 127.0f / static_cast<float>(r + 1);
    writer.add_floats("encoder/layer_0/self_attention/linear_1/weight_scale", {8}, scales);
    std::ofstream(dir / "model.bin", std::ios::binary) << writer.bytes();

    const auto model = load_model(dir);
    // The file's self_attention/linear_1 ends up as attention_out. Its weights lie row by row, so
    // r * 8 is the first element of row r.
    const auto& weight = model->encoder_layers[0].attention_out.weight;
    for (int r = 0; r < 8; ++r) {
        EXPECT_FLOAT_EQ(weight[r * 8], static_cast<float>(r + 1));
        EXPECT_FLOAT_EQ(weight[r * 8 + 1], -64.0f * static_cast<float>(r + 1) / 127.0f);
    }
}

}  // namespace
}  // namespace tesk::whisper
