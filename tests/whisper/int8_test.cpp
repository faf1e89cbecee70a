// The int8 products: every vector kernel this CPU runs gives the reference's
// integers on odd shapes, zero rows and extreme values; quantisation keeps
// each weight within half a step, and the plain quantiser of CPUs without
// AVX2 stores what the vector one does, NaN and infinities included; a whole
// model decodes in int8 close to its float32 self, and int8 weights stored in
// model.bin are used as they are. The run starts by naming the kernels this
// CPU cannot run, which these tests therefore did not cover.

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <fstream>
#include <iostream>
#include <limits>
#include <random>
#include <string>

#include "support/temp_home.h"
#include "whisper/decoder.h"
#include "whisper/encoder.h"
#include "whisper/features.h"
#include "whisper/int8_gemm.h"
#include "whisper/int8_kernels_x86.h"
#include "whisper/model.h"
#include "whisper/reference_kernels.h"
#include "whisper/synthetic_model.h"
#include "whisper/thread_pool.h"
#include "whisper/transcribe.h"

namespace tesk::whisper {
namespace {

// Every kernel test runs each kernel available_int8_kernels() lists; a CI log
// says here which ones this machine left out, also as the run's XML property
// "int8_kernels_not_run".
class UncoveredInt8Kernels : public ::testing::Environment {
  public:
    void SetUp() override {
        const auto available = available_int8_kernels();
        std::string missing;
        for (const auto kernel : ALL_INT8_KERNELS) {
            if (std::find(available.begin(), available.end(), kernel) != available.end()) continue;
            missing += missing.empty() ? "" : ", ";
            missing += int8_kernel_name(kernel);
        }
        std::cout << "[ int8     ] kernels this CPU cannot run, left untested: "
                  << (missing.empty() ? "none" : missing) << std::endl;
        ::testing::Test::RecordProperty("int8_kernels_not_run", missing.empty() ? "none" : missing);
    }
};
[[maybe_unused]] const auto* const uncovered_int8_kernels =
    ::testing::AddGlobalTestEnvironment(new UncoveredInt8Kernels);

std::vector<float> random_floats(size_t count, uint32_t seed, float spread = 1.0f) {
    std::mt19937 random(seed);
    std::normal_distribution<float> normal(0.0f, spread);
    std::vector<float> values(count);
    for (auto& value : values) value = normal(random);
    return values;
}

// Σ_k q(x)[m][k] · q(w)[n][k] straight from the unpacked values.
std::vector<int32_t> plain_product(const QuantizedActivations& x, const QuantizedMatrix& w) {
    std::vector<int32_t> out(static_cast<size_t>(x.rows) * w.rows);
    for (int m = 0; m < x.rows; ++m)
        for (int n = 0; n < w.rows; ++n) {
            int32_t sum = 0;
            for (int k = 0; k < w.columns; ++k) {
                const uint8_t stored = x.values[static_cast<size_t>(m) * x.padded_columns + k];
                sum += (x.shifted ? stored - 128 : static_cast<int8_t>(stored)) * w.at(n, k);
            }
            out[static_cast<size_t>(m) * w.rows + n] = sum;
        }
    return out;
}

std::vector<int32_t> kernel_product(Int8Kernel kernel, const QuantizedActivations& x,
                                    const QuantizedMatrix& w) {
    std::vector<int32_t> out(static_cast<size_t>(x.rows) * w.rows, -1);
    int8_gemm_block(kernel, x, w, {.row_end = x.rows, .panel_end = w.panels()}, out.data(), w.rows);
    return out;
}

struct Shape {
    int rows, out, in;
};

// Odd sizes, K not a multiple of 4 or 32, more rows than one register tile,
// panels that end part-way; K in whole 64-byte tile rows with whole tile
// blocks and rows or panels left beside them.
const Shape SHAPES[] = {{1, 1, 1},     {1, 16, 4},   {2, 17, 5},    {7, 33, 31},    {13, 70, 67},
                        {1, 100, 384}, {6, 64, 128}, {25, 48, 100}, {12, 130, 257}, {9, 5, 1024},
                        {70, 50, 192}, {33, 40, 64}, {40, 16, 128}, {64, 64, 512}};

TEST(WhisperInt8, KernelsGiveTheReferenceIntegers) {
    for (const auto& shape : SHAPES) {
        auto x = random_floats(static_cast<size_t>(shape.rows) * shape.in, 1 + shape.in);
        auto w = random_floats(static_cast<size_t>(shape.out) * shape.in, 2 + shape.out, 0.05f);
        std::fill_n(x.begin(), shape.in, 0.0f);           // an all-zero input row
        std::fill_n(w.end() - shape.in, shape.in, 0.0f);  // and weight row
        const auto weight = quantize_weight(w, shape.out, shape.in);
        for (const auto kernel : available_int8_kernels()) {
            SCOPED_TRACE(::testing::Message() << int8_kernel_name(kernel) << " " << shape.rows
                                              << "x" << shape.out << "x" << shape.in);
            const auto q =
                quantize_activations(kernel, x.data(), shape.rows, shape.in, weight.padded_columns);
            const auto expected = plain_product(q, weight);
            EXPECT_EQ(kernel_product(kernel, q, weight), expected);
            for (int n = 0; n < shape.out; ++n) ASSERT_EQ(expected[n], 0);
        }
    }
}

// ±127 everywhere: the largest sums a kernel can meet, where u8 · s8 pairs in
// int16 would saturate.
TEST(WhisperInt8, ExtremeValuesDoNotSaturate) {
    const int rows = 5, out = 20, in = 96;
    std::vector<float> x(static_cast<size_t>(rows) * in), w(static_cast<size_t>(out) * in);
    for (size_t i = 0; i < x.size(); ++i) x[i] = (i / in) % 2 == 0 ? 1.0f : (i % 3 ? -1.0f : 1.0f);
    for (size_t i = 0; i < w.size(); ++i) w[i] = (i / in) % 2 == 0 ? 1.0f : -1.0f;
    const auto weight = quantize_weight(w, out, in);
    for (const auto kernel : available_int8_kernels()) {
        SCOPED_TRACE(int8_kernel_name(kernel));
        const auto q = quantize_activations(kernel, x.data(), rows, in, weight.padded_columns);
        const auto product = kernel_product(kernel, q, weight);
        EXPECT_EQ(product, plain_product(q, weight));
        EXPECT_EQ(product[0], 127 * 127 * in);
        EXPECT_EQ(product[1], -127 * 127 * in);
    }
}

TEST(WhisperInt8, SubBlocksLandAtTheirOffsets) {
    struct Case {
        Shape shape;
        Int8Block block;
    };
    // The second one holds a 2 × 2 block of AMX tiles with rows left below it.
    const Case cases[] = {
        {{11, 70, 45}, {.row_begin = 3, .row_end = 10, .panel_begin = 1, .panel_end = 5}},
        {{45, 70, 128}, {.row_begin = 3, .row_end = 42, .panel_begin = 1, .panel_end = 5}}};
    for (const auto& [shape, block] : cases) {
        const auto x = random_floats(static_cast<size_t>(shape.rows) * shape.in, 5);
        const auto weight = quantize_weight(
            random_floats(static_cast<size_t>(shape.out) * shape.in, 6), shape.out, shape.in);
        for (const auto kernel : available_int8_kernels()) {
            SCOPED_TRACE(::testing::Message()
                         << int8_kernel_name(kernel) << " " << shape.rows << " rows");
            const auto q =
                quantize_activations(kernel, x.data(), shape.rows, shape.in, weight.padded_columns);
            const auto full = plain_product(q, weight);
            const size_t ldc = 80;
            const int rows = block.row_end - block.row_begin;
            const int first = block.panel_begin * QuantizedMatrix::PANEL;
            std::vector<int32_t> acc(rows * ldc, -7);
            int8_gemm_block(kernel, q, weight, block, acc.data(), ldc);
            for (int m = block.row_begin; m < block.row_end; ++m)
                for (int n = first; n < shape.out; ++n)
                    ASSERT_EQ(acc[(m - block.row_begin) * ldc + n - first],
                              full[static_cast<size_t>(m) * shape.out + n])
                        << m << "," << n;
            EXPECT_EQ(acc[ldc - 1], -7) << "a column past the weight's rows was written";
        }
    }
}

// Rows whose scaled values fall exactly on halves (ties go to even), lengths
// around the vector steps and a zero row: every kernel's quantiser stores the
// reference's values and scales.
TEST(WhisperInt8, EveryKernelQuantisesActivationsAsTheReference) {
    for (const int columns : {1, 7, 8, 31, 32, 33, 67, 100}) {
        const int rows = 4, padded = (columns + 3) / 4 * 4;
        std::vector<float> x = random_floats(static_cast<size_t>(rows) * columns, columns);
        for (int c = 0; c < columns; ++c) {
            x[c] = c == 0
                       ? 127.0f
                       : static_cast<float>(c % 254) - 126.5f;  // scale 1: every other value a tie
            x[columns + c] = 0.0f;
        }
        const auto expected =
            quantize_activations(Int8Kernel::reference, x.data(), rows, columns, padded);
        for (const auto kernel : available_int8_kernels()) {
            SCOPED_TRACE(::testing::Message() << int8_kernel_name(kernel) << " " << columns);
            const auto q = quantize_activations(kernel, x.data(), rows, columns, padded);
            EXPECT_EQ(q.scale, expected.scale);
            for (size_t i = 0; i < q.values.size(); ++i) {
                const int value = q.shifted ? q.values[i] - 128 : static_cast<int8_t>(q.values[i]);
                ASSERT_EQ(value, static_cast<int8_t>(expected.values[i])) << i;
            }
        }
        if (columns > 1) {
            EXPECT_EQ(static_cast<int8_t>(expected.values[1]), -126)
                << "-125.5 rounds to the even -126";
        }
    }
}

constexpr float NAN_VALUE = std::numeric_limits<float>::quiet_NaN();
constexpr float INF = std::numeric_limits<float>::infinity();

// A row of `count` values with special ones placed among ordinary ones, so
// that they land in whole vector steps and in tails alike.
struct SpecialRow {
    const char* what;
    float (*value)(int column, int count);
};

float ordinary(int column) { return 3.0f * std::sin(1.7f * static_cast<float>(column) + 0.3f); }

const SpecialRow SPECIAL_ROWS[] = {
    {"ordinary values", [](int c, int) { return ordinary(c); }},
    {"ties at scale 1",
     [](int c, int) { return c == 0 ? 127.0f : static_cast<float>(c % 254) - 126.5f; }},
    {"all equal", [](int, int) { return -0.3f; }},
    {"zeros", [](int, int) { return 0.0f; }},
    {"negative zeros", [](int, int) { return -0.0f; }},
    {"one huge value last", [](int c, int n) { return c == n - 1 ? 1e30f : ordinary(c); }},
    {"largest float",
     [](int c, int) { return c % 4 == 1 ? -std::numeric_limits<float>::max() : ordinary(c); }},
    // 127 / max overflows: the scale is infinite and zeros become NaN, +127.
    {"largest below 127 / FLT_MAX",
     [](int c, int) { return c % 3 == 0 ? 0.0f : 1e-38f * ordinary(c); }},
    {"subnormals", [](int c, int) { return 1e-42f * static_cast<float>(c % 7 - 3); }},
    {"NaN", [](int c, int) { return c % 5 == 1 ? NAN_VALUE : ordinary(c); }},
    {"negative NaN", [](int c, int n) { return c == n - 1 ? -NAN_VALUE : ordinary(c); }},
    {"only NaN", [](int, int) { return NAN_VALUE; }},
    {"infinities", [](int c, int) { return c % 7 == 3 ? INF : c % 7 == 5 ? -INF : ordinary(c); }},
};

// The plain quantiser (quantize_weight on CPUs without AVX2, and the reference
// kernel's activations) against the vector one: the same scale and the same
// bytes, ties to even, whatever the row holds.
TEST(WhisperInt8, PlainQuantiserMatchesTheVectorOneBitForBit) {
    if (!cpu_has_avx2()) GTEST_SKIP() << "this CPU has no AVX2: only the plain quantiser runs";
    for (const auto& row : SPECIAL_ROWS) {
        for (const int count : {0, 1, 7, 8, 9, 31, 32, 33, 67, 100}) {
            SCOPED_TRACE(::testing::Message() << row.what << ", " << count << " values");
            std::vector<float> values(count);
            for (int c = 0; c < count; ++c) values[c] = row.value(c, count);
            std::vector<int8_t> expected(count, 55), got(count, 55);
            const float scale = quantize_row_reference(values.data(), count, expected.data());
            const float vector_scale = avx2_quantize_row(values.data(), count, false,
                                                         reinterpret_cast<uint8_t*>(got.data()));
            EXPECT_EQ(std::bit_cast<uint32_t>(scale), std::bit_cast<uint32_t>(vector_scale));
            EXPECT_EQ(got, expected);
        }
    }
}

// NaN takes no part in the scale and is stored as +127 (what the vector
// quantiser gives), by quantize_weight on any CPU and by the plain quantiser.
TEST(WhisperInt8, NaNWeightsAreStoredAsTheLargestValue) {
    const std::vector<float> row = {1.0f, NAN_VALUE, -0.5f, 2.0f, -NAN_VALUE};
    const std::vector<int8_t> want = {64, 127, -32, 127, 127};  // 63.5 is a tie: to even 64
    const auto count = static_cast<int>(row.size());
    const auto weight = quantize_weight(row, 1, count);
    EXPECT_EQ(weight.scale[0], 63.5f);
    std::vector<int8_t> plain(row.size());
    EXPECT_EQ(quantize_row_reference(row.data(), count, plain.data()), 63.5f);
    EXPECT_EQ(plain, want);
    for (int c = 0; c < count; ++c) EXPECT_EQ(weight.at(0, c), want[c]) << c;
}

TEST(WhisperInt8, QuantisationRoundTripStaysWithinHalfAStep) {
    const int rows = 9, columns = 37;
    auto w = random_floats(static_cast<size_t>(rows) * columns, 7);
    std::fill_n(w.begin() + 2 * columns, columns, 0.0f);
    const auto weight = quantize_weight(w, rows, columns);
    std::vector<float> row(columns);
    for (int r = 0; r < rows; ++r) {
        const float* original = &w[static_cast<size_t>(r) * columns];
        float maximum = 0.0f;
        for (int c = 0; c < columns; ++c) maximum = std::max(maximum, std::fabs(original[c]));
        EXPECT_FLOAT_EQ(weight.scale[r], maximum > 0 ? 127.0f / maximum : 1.0f);
        dequantize_row(weight, r, row.data());
        for (int c = 0; c < columns; ++c) {
            EXPECT_LE(std::fabs(row[c] - original[c]), 0.5f * maximum / 127.0f * 1.0001f);
            EXPECT_LE(std::abs(weight.at(r, c)), 127);
        }
    }
    // Stored int8 values and scales are packed as they are.
    std::vector<int8_t> values(static_cast<size_t>(rows) * columns);
    for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<int8_t>(i * 37 % 255 - 127);
    const std::vector<float> scales(rows, 3.5f);
    const auto packed = pack_quantized_weight(values, scales, rows, columns);
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < columns; ++c)
            ASSERT_EQ(packed.at(r, c), values[static_cast<size_t>(r) * columns + c]);
    EXPECT_THROW(pack_quantized_weight(values, std::vector<float>(rows, 0.0f), rows, columns),
                 std::invalid_argument);
}

// Split over two threads, a product large enough for the pool gives exactly
// the reference's floats, close to the float product.
TEST(WhisperInt8, LinearOnThreadsMatchesTheReference) {
    const int rows = 200, out = 100, in = 300;
    const auto x = random_floats(static_cast<size_t>(rows) * in, 8);
    const auto w = random_floats(static_cast<size_t>(out) * in, 9, 0.05f);
    const auto bias = random_floats(out, 10);
    const auto weight = quantize_weight(w, out, in);
    set_worker_threads(1);
    std::vector<float> expected(static_cast<size_t>(rows) * out);
    int8_linear(Int8Kernel::reference, weight, bias, x.data(), rows, expected.data());
    set_worker_threads(2);
    for (const auto kernel : available_int8_kernels()) {
        std::vector<float> y(expected.size());
        int8_linear(kernel, weight, bias, x.data(), rows, y.data());
        EXPECT_EQ(y, expected) << int8_kernel_name(kernel);
    }
    for (int m = 0; m < rows; m += 17)
        for (int n = 0; n < out; n += 7) {
            double exact = bias[n];
            for (int k = 0; k < in; ++k) exact += x[m * in + k] * w[n * in + k];
            EXPECT_NEAR(expected[m * out + n], exact, 0.05) << m << "," << n;
        }
    set_worker_threads(1);
}

std::vector<float> noise(double seconds) {
    std::vector<float> samples(static_cast<size_t>(seconds * 16000));
    std::mt19937 random(3);
    std::uniform_real_distribution<float> uniform(-0.1f, 0.1f);
    for (auto& sample : samples) sample = uniform(random);
    return samples;
}

TEST(WhisperInt8, SyntheticModelDecodesCloseToFloat32) {
    const auto dir = testing::make_temp_dir("tesk-whisper-int8");
    testing::write_synthetic_model(dir, {.d_model = 32, .heads = 4, .ffn = 64});
    const auto float_model = load_model(dir, {.threads = 1});
    const auto int8_model = load_model(dir, {.threads = 1, .compute_type = ComputeType::int8});
    EXPECT_TRUE(int8_model->decoder_layers[0].ffn_in.weight.empty());
    EXPECT_FALSE(int8_model->decoder_layers[0].ffn_in.quantized.empty());

    const auto mel = log_mel_spectrogram(noise(2.0), 80);
    const auto features = window_features(mel, 0, mel.n_frames);
    const auto run = [&](const Model& model) {
        auto cross = std::make_shared<const CrossCache>(
            make_cross_cache(model, encode_window(model, features)));
        DecoderState state(model, cross);
        const std::vector<int32_t> tokens{model.tokens.sot, model.tokens.no_timestamps, 70, 71};
        const auto hidden = state.forward(tokens);
        return state.logits(&hidden[3 * model.dims.d_model]);
    };
    const auto expected = run(*float_model), actual = run(*int8_model);
    float spread = 0.0f, error = 0.0f;
    for (size_t i = 0; i < expected.size(); ++i) {
        spread = std::max(spread, std::fabs(expected[i]));
        error = std::max(error, std::fabs(expected[i] - actual[i]));
    }
    EXPECT_GT(spread, 0.0f);
    EXPECT_LT(error, 0.05f * spread);
    EXPECT_NE(expected, actual) << "the int8 model ran in float32";

    TranscribeOptions options;
    options.no_speech_threshold = 2.0;
    const auto segments = transcribe(*int8_model, noise(3.0), options);
    ASSERT_EQ(segments.size(), 1u);
    EXPECT_FALSE(segments[0].tokens.empty());
}

TEST(WhisperInt8, StoredInt8WeightsAreUsedAsTheyAre) {
    const auto dir = testing::make_temp_dir("tesk-whisper-int8");
    const int vocabulary = testing::write_synthetic_model(dir);
    auto writer = testing::synthetic_model_bin(vocabulary);
    std::string rows;
    for (int i = 0; i < 8 * 8; ++i) rows.push_back(static_cast<char>(i * 29 % 255 - 127));
    writer.add_raw("encoder/layer_0/self_attention/linear_1/weight", {8, 8}, 1, rows);
    std::vector<float> scales(8);
    for (int r = 0; r < 8; ++r) scales[r] = 127.0f / static_cast<float>(r + 1);
    writer.add_floats("encoder/layer_0/self_attention/linear_1/weight_scale", {8}, scales);
    std::ofstream(dir / "model.bin", std::ios::binary) << writer.bytes();

    const auto model = load_model(dir, {.threads = 1, .compute_type = ComputeType::int8});
    const auto& weight = model->encoder_layers[0].attention_out.quantized;
    for (int r = 0; r < 8; ++r) {
        EXPECT_EQ(weight.scale[r], scales[r]);
        for (int c = 0; c < 8; ++c)
            ASSERT_EQ(weight.at(r, c), static_cast<int8_t>(rows[r * 8 + c]));
    }
}

}  // namespace
}  // namespace tesk::whisper
