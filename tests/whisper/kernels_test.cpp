// The element-wise kernels against the functions they compute, evaluated in
// double: lengths that leave vector tails, masked entries, and values far out
// where exp and erf saturate. On a CPU with AVX2+FMA these are the vector
// versions; the thread-spread paths run with the pool at two threads.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "whisper/kernels.h"
#include "whisper/thread_pool.h"

namespace tesk::whisper {
namespace {

constexpr float NEG_INF = -std::numeric_limits<float>::infinity();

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
