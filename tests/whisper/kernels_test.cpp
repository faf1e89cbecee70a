// The element-wise kernels against the functions they compute, evaluated in
// double: lengths that leave vector tails, masked entries, and values far out
// where exp and erf saturate. On a CPU with AVX2+FMA these are the vector
// versions, and the plain versions CPUs without them run are held to the
// vector ones on the values that matter; the thread-spread paths run with the
// pool at two threads.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "core/avx2_math.h"
#include "whisper/kernels.h"
#include "whisper/reference_kernels.h"
#include "whisper/thread_pool.h"
#include "whisper/vector_kernels_x86.h"

namespace tesk::whisper {
namespace {

constexpr float NEG_INF = -std::numeric_limits<float>::infinity();
constexpr float INF = std::numeric_limits<float>::infinity();
constexpr float FLOAT_MAX = std::numeric_limits<float>::max();

std::vector<float> spread_values(size_t count, uint32_t seed, float spread) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> uniform(-spread, spread);
    std::vector<float> values(count);
    for (auto& value : values) value = uniform(random);
    return values;
}

TEST(WhisperKernels, SoftmaxMatchesDoublePrecisionOnEveryTailLength) {
    for (int count : {1, 7, 8, 9, 15, 16, 17, 64, 1500, 1501}) {
        for (float spread : {0.01f, 5.0f, 80.0f}) {
            auto x =
                spread_values(static_cast<size_t>(count), static_cast<uint32_t>(count), spread);
            if (count > 3) x[2] = NEG_INF;  // a masked key
            const auto input = x;
            softmax(x.data(), count);
            double maximum = -INFINITY, sum = 0;
            for (float v : input) maximum = std::max(maximum, static_cast<double>(v));
            for (float v : input) sum += std::exp(v - maximum);
            double total = 0;
            for (int i = 0; i < count; ++i) {
                const double want = std::exp(input[i] - maximum) / sum;
                EXPECT_NEAR(x[i], want, 2e-6 * want + 1e-30)
                    << "count " << count << " spread " << spread << " at " << i;
                total += x[i];
            }
            EXPECT_NEAR(total, 1.0, 1e-5);
            if (count > 3) {
                EXPECT_EQ(x[2], 0.0f) << "a masked key gets exactly nothing";
            }
        }
    }
}

TEST(WhisperKernels, SoftmaxOfAFullyMaskedRowIsZero) {
    std::vector<float> x(19, NEG_INF);
    softmax(x.data(), static_cast<int>(x.size()));
    for (float v : x) EXPECT_EQ(v, 0.0f);
}

TEST(WhisperKernels, GeluMatchesTheErfFormula) {
    set_worker_threads(2);
    for (size_t count : {size_t{1}, size_t{13}, size_t{16}, size_t{40000}}) {
        auto x = spread_values(count, static_cast<uint32_t>(count), 9.0f);
        x[0] = 0.0f;
        if (count > 2) {
            x[1] = 1e6f;  // far out, where erf is ±1 in float
            x[2] = -1e6f;
        }
        const auto input = x;
        gelu(x.data(), count);
        for (size_t i = 0; i < count; ++i) {
            const double v = input[i];
            const double want = 0.5 * v * (1.0 + std::erf(v / std::sqrt(2.0)));
            EXPECT_NEAR(x[i], want, 1e-6 * std::abs(want) + 4e-7 * std::abs(v)) << "at " << v;
        }
    }
    set_worker_threads(1);
}

// Lengths around the vector width of 8, and none at all.
constexpr int TAIL_LENGTHS[] = {0, 1, 3, 7, 8, 9, 16, 17, 31, 33};

// The vector kernels need AVX2+FMA; without them only the plain ones run and
// there is nothing to compare.
class WhisperPlainKernels : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!simd::cpu_has_avx2_fma())
            GTEST_SKIP() << "this CPU has no AVX2+FMA: only the plain kernels run";
    }
};

// Runs `vector` on the first `count` values with a guard after them, which it
// must leave alone.
template <typename Kernel>
std::vector<float> run_guarded(Kernel vector, const std::vector<float>& values, int count) {
    constexpr float GUARD = 12345.0f;
    std::vector<float> x(values.begin(), values.begin() + count);
    x.resize(static_cast<size_t>(count) + 8, GUARD);
    vector(x.data(), count);
    for (size_t i = static_cast<size_t>(count); i < x.size(); ++i)
        EXPECT_EQ(x[i], GUARD) << "written past the end of " << count << " values";
    x.resize(static_cast<size_t>(count));
    return x;
}

// erf_ps is within 2e-7 of erf, so the two GELUs differ by about 0.5 · 2e-7 ·
// |v| plus rounding while erf is not yet ±1; past |v| = 6 it is ±1 in float
// for both, and both give v or 0 up to rounding. Infinities and NaN come out
// alike (-inf gives NaN in both: 0 · -inf).
TEST_F(WhisperPlainKernels, GeluMatchesTheVectorVersion) {
    std::vector<float> values = {0.0f,   -0.0f,  1e-30f, -1e-30f,    1e-40f,     -1e-40f, 0.5f,
                                 -0.5f,  3.0f,   -3.0f,  -5.0f,      5.66f,      -5.66f,  -6.0f,
                                 1e6f,   -1e6f,  1e30f,  -1e30f,     FLOAT_MAX,  -FLOAT_MAX,
                                 INF,    NEG_INF, NAN};
    const auto ordinary = spread_values(40, 11, 9.0f);
    values.insert(values.end(), ordinary.begin(), ordinary.end());
    std::vector<int> lengths(std::begin(TAIL_LENGTHS), std::end(TAIL_LENGTHS));
    lengths.push_back(static_cast<int>(values.size()));
    for (const int count : lengths) {
        auto expected = std::vector<float>(values.begin(), values.begin() + count);
        gelu_reference(expected.data(), expected.size());
        const auto got = run_guarded(
            [](float* x, int n) { avx2_gelu(x, static_cast<size_t>(n)); }, values, count);
        for (int i = 0; i < count; ++i) {
            const float v = values[i], want = expected[i];
            SCOPED_TRACE(::testing::Message() << "gelu(" << v << "), " << count << " values");
            if (!std::isfinite(want)) {
                EXPECT_EQ(std::isnan(got[i]), std::isnan(want));
                if (!std::isnan(want)) {
                    EXPECT_EQ(got[i], want);
                }
                continue;
            }
            EXPECT_NEAR(got[i], want,
                        2e-7 * std::min(std::abs(v), 6.0f) + 4e-7 * std::abs(want));
        }
    }
}

// Both versions take the largest entry off, sum in double and scale by one
// inverse; exp_ps is within about 2 ulp, so every probability agrees to 2e-6
// of itself. Where e^(x − max) is below float's range the plain exp gives 0
// and the vector one, clamped at e^-88, about 1e-38 (masked -inf entries are
// exactly 0 in both).
TEST_F(WhisperPlainKernels, SoftmaxMatchesTheVectorVersion) {
    struct Row {
        const char* what;
        std::vector<float> values;
    };
    std::vector<float> masked = spread_values(40, 12, 5.0f);
    for (size_t i = 0; i < masked.size(); i += 3) masked[i] = NEG_INF;
    std::vector<float> largest_last(40, 0.0f);
    largest_last.back() = 200.0f;  // e^200 overflows unless the largest is taken off first
    const Row rows[] = {
        {"near-equal values", spread_values(40, 13, 0.01f)},
        {"ordinary values", spread_values(40, 14, 5.0f)},
        {"wide values", spread_values(40, 15, 80.0f)},
        {"masked entries", masked},
        {"largest last", largest_last},
        {"all equal", std::vector<float>(40, -2.5f)},
        {"all masked", std::vector<float>(40, NEG_INF)},
        {"large magnitudes", {1e30f, -1e30f, 0.0f, FLOAT_MAX, -FLOAT_MAX, 1e30f, 3.0f, -1e-30f,
                              FLOAT_MAX, 2e38f, -3e38f, NEG_INF, 1e20f, 1e38f, -1.0f, 0.0f,
                              FLOAT_MAX}},
        {"small magnitudes", {1e-30f, -1e-30f, 1e-40f, 0.0f, -0.0f, 1e-38f, -1e-45f, 1e-20f, 0.0f,
                              1e-30f, 2e-30f, -3e-30f, 1e-44f, 0.0f, -1e-40f, 1e-30f, 5e-31f}},
    };
    for (const auto& [what, values] : rows) {
        std::vector<int> lengths(std::begin(TAIL_LENGTHS), std::end(TAIL_LENGTHS));
        lengths.push_back(static_cast<int>(values.size()));
        for (const int count : lengths) {
            if (count > static_cast<int>(values.size())) continue;
            SCOPED_TRACE(::testing::Message() << what << ", " << count << " values");
            auto expected = std::vector<float>(values.begin(), values.begin() + count);
            softmax_reference(expected.data(), count);
            const auto got = run_guarded(avx2_softmax, values, count);
            for (int i = 0; i < count; ++i) {
                ASSERT_NEAR(got[i], expected[i], 2e-6 * expected[i] + 1e-30) << "at " << i;
                if (values[i] == NEG_INF) {
                    ASSERT_EQ(got[i], 0.0f) << "a masked entry at " << i;
                }
            }
        }
    }
}

TEST(WhisperKernels, LayerNormAndAttentionAreTheSameSpreadOverThreads) {
    const int rows = 70, dim = 24, heads = 3;
    LayerNorm norm{spread_values(dim, 1, 1.0f), spread_values(dim, 2, 1.0f)};
    const auto x = spread_values(static_cast<size_t>(rows) * dim, 3, 2.0f);
    const AttentionShape shape{
        .queries = rows, .keys = rows, .heads = heads, .d_head = dim / heads, .causal = true};
    auto run = [&](int threads) {
        set_worker_threads(threads);
        std::vector<float> normed(x.size()), attended(x.size());
        layer_norm(norm, x.data(), rows, dim, normed.data());
        attention(shape, normed.data(), dim, normed.data(), dim, normed.data(), dim,
                  attended.data(), dim);
        return std::make_pair(normed, attended);
    };
    const auto one = run(1);
    const auto two = run(2);
    set_worker_threads(1);
    EXPECT_EQ(one.first, two.first);
    EXPECT_EQ(one.second, two.second);
    // Causal: the first query sees only the first key, so it gets its value.
    for (int c = 0; c < dim; ++c) EXPECT_FLOAT_EQ(one.second[c], one.first[c]);
}

// Scaled dot-product attention of one query row, in double. Keys and values
// sit side by side in rows of `kv` (as the decoder caches them).
std::vector<double> attend(const AttentionShape& shape, const std::vector<float>& q,
                           const std::vector<float>& kv, int head, int query) {
    const int width = shape.heads * shape.d_head;
    const auto key = [&](int j, int c) { return kv[j * 2 * width + head * shape.d_head + c]; };
    const auto value = [&](int j, int c) {
        return kv[j * 2 * width + width + head * shape.d_head + c];
    };
    const int visible = shape.causal ? shape.past + query + 1 : shape.keys;
    std::vector<double> weights(visible);
    double largest = -1e300, sum = 0.0;
    for (int j = 0; j < visible; ++j) {
        double dot = 0.0;
        for (int c = 0; c < shape.d_head; ++c)
            dot += static_cast<double>(q[query * width + head * shape.d_head + c]) * key(j, c);
        weights[j] = dot / std::sqrt(static_cast<double>(shape.d_head));
        largest = std::max(largest, weights[j]);
    }
    for (auto& w : weights) sum += w = std::exp(w - largest);
    std::vector<double> out(shape.d_head, 0.0);
    for (int j = 0; j < visible; ++j)
        for (int c = 0; c < shape.d_head; ++c) out[c] += weights[j] / sum * value(j, c);
    return out;
}

// Several blocks of queries with the last one partial and keys cached before
// them, and single queries as each decoding step makes them, over a few keys
// and over a whole window: every threading gives what the formula gives.
TEST(WhisperKernels, AttentionMatchesTheFormula) {
    const AttentionShape shapes[] = {
        {.queries = 300, .keys = 305, .heads = 2, .d_head = 8, .causal = false, .past = 5},
        {.queries = 300, .keys = 305, .heads = 2, .d_head = 8, .causal = true, .past = 5},
        {.queries = 1, .keys = 40, .heads = 2, .d_head = 8, .causal = true, .past = 39},
        {.queries = 1, .keys = 1500, .heads = 8, .d_head = 64},
    };
    for (const auto& shape : shapes) {
        const int width = shape.heads * shape.d_head;
        const auto q = spread_values(static_cast<size_t>(shape.queries) * width, 4, 1.0f);
        const auto kv = spread_values(static_cast<size_t>(shape.keys) * 2 * width, 5, 1.0f);
        for (const auto threading : {FloatThreading::blas, FloatThreading::workers}) {
            SCOPED_TRACE(::testing::Message()
                         << shape.queries << " queries, " << shape.keys << " keys, causal "
                         << shape.causal << ", threading " << static_cast<int>(threading));
            set_gemm_threads(2, threading);
            std::vector<float> out(static_cast<size_t>(shape.queries) * width, NAN);
            attention(shape, q.data(), width, kv.data(), 2 * width, kv.data() + width, 2 * width,
                      out.data(), width);
            for (int i = 0; i < shape.queries; i += 7)
                for (int h = 0; h < shape.heads; ++h) {
                    const auto expected = attend(shape, q, kv, h, i);
                    for (int c = 0; c < shape.d_head; ++c)
                        ASSERT_NEAR(out[i * width + h * shape.d_head + c], expected[c], 1e-5)
                            << i << " " << h << " " << c;
                }
        }
    }
    set_gemm_threads(1, FloatThreading::blas);
}

}  // namespace
}  // namespace tesk::whisper
