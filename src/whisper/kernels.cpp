/*
 * Computes the layers that the encoder and decoder are built from, on plain float arrays whose
 * sizes the caller passes in. A dense layer goes to the int8 kernels or to OpenBLAS depending on
 * which form of its weight is filled, while GELU and softmax take an AVX2 version when the CPU has
 * one. Attention multiplies queries by keys, normalises each score row and multiplies by the
 * values, one block of one head at a time. The threading mode stored by set_gemm_threads decides
 * whether those blocks run on the engine's workers or one after another.
 */
#include "whisper/kernels.h"

#include <cblas.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>

#include "core/avx2_math.h"
#include "whisper/reference_kernels.h"
#include "whisper/thread_pool.h"
#include "whisper/vector_kernels_x86.h"

namespace tesk::whisper {

namespace {
// Atomic because attention may read it on one thread while set_gemm_threads stores it on another.
std::atomic<FloatThreading> float_threading{FloatThreading::blas};
}  // namespace

void set_gemm_threads(int threads, FloatThreading threading) {
    float_threading = threading;
    openblas_set_num_threads(threading == FloatThreading::blas ? std::max(1, threads) : 1);
    set_worker_threads(threads);
}

void linear(const Linear& layer, const float* x, int rows, float* y) {
    if (rows <= 0) return;
    if (!layer.quantized.empty()) {
        int8_linear(best_int8_kernel(), layer.quantized, layer.bias, x, rows, y);
        return;
    }
    // The bias is laid into y first, so that BLAS can add the product onto it with beta 1.
    if (!layer.bias.empty()) {
        for (int r = 0; r < rows; ++r)
            std::copy(layer.bias.begin(), layer.bias.end(), y + static_cast<size_t>(r) * layer.out);
    }
    // With beta 0 BLAS overwrites y without reading it, so y may arrive uninitialised.
    const float beta = layer.bias.empty() ? 0.0f : 1.0f;
    if (rows == 1) {
        // For a single row, x · weightᵀ is the same as weight · x, hence no transpose here.
        cblas_sgemv(CblasRowMajor, CblasNoTrans, layer.out, layer.in, 1.0f, layer.weight.data(),
                    layer.in, x, 1, beta, y, 1);
        return;
    }
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, rows, layer.out, layer.in, 1.0f, x,
                layer.in, layer.weight.data(), layer.in, beta, y, layer.out);
}

// `row` is not checked and must lie in [0, out).
void weight_row(const Linear& layer, int row, float* out) {
    if (!layer.quantized.empty()) {
        dequantize_row(layer.quantized, row, out);
        return;
    }
    std::copy_n(&layer.weight[static_cast<size_t>(row) * layer.in], layer.in, out);
}

void layer_norm(const LayerNorm& norm, const float* x, int rows, int dim, float* y) {
    constexpr float EPSILON = 1e-5f;
    parallel_for_rows(rows, [&](int begin, int end) {
        for (int r = begin; r < end; ++r) {
            const float* in = x + static_cast<size_t>(r) * dim;
            float* out = y + static_cast<size_t>(r) * dim;
            // Mean and variance are complete before the first write, and out[i] then needs only
            // in[i]; this is what lets y alias x.
            double mean = 0.0;
            for (int i = 0; i < dim; ++i) mean += in[i];
            mean /= dim;
            double variance = 0.0;
            for (int i = 0; i < dim; ++i) variance += (in[i] - mean) * (in[i] - mean);
            variance /= dim;
            // Epsilon keeps the scale finite for a constant row: the variance is 0, the scale
            // about 316, and since in[i] - m is 0 the output is just beta.
            const auto scale = static_cast<float>(1.0 / std::sqrt(variance + EPSILON));
            const auto m = static_cast<float>(mean);
            for (int i = 0; i < dim; ++i)
                out[i] = (in[i] - m) * scale * norm.gamma[i] + norm.beta[i];
        }
    });
}

void gelu_reference(float* x, size_t count) {
    constexpr float INV_SQRT2 = 0.70710678118654752f;
    for (float* v = x; v < x + count; ++v) *v = 0.5f * *v * (1.0f + std::erf(*v * INV_SQRT2));
}

void gelu(float* x, size_t count) {
    // Pieces big enough that handing them to the workers pays.
    constexpr size_t PIECE = 16384;
    const auto piece = simd::cpu_has_avx2_fma() ? avx2_gelu : gelu_reference;
    // The piece count rounds up and the last piece is cut to what remains: 20000 values make two
    // pieces, of 16384 and 3616.
    parallel_for(static_cast<int>((count + PIECE - 1) / PIECE), [&](int begin, int end) {
        const size_t first = static_cast<size_t>(begin) * PIECE;
        piece(x + first, std::min(count, static_cast<size_t>(end) * PIECE) - first);
    });
}

void add_in_place(float* x, const float* y, size_t count) {
    for (size_t i = 0; i < count; ++i) x[i] += y[i];
}

void softmax_reference(float* x, int count) {
    float maximum = -std::numeric_limits<float>::infinity();
    for (int i = 0; i < count; ++i) maximum = std::max(maximum, x[i]);
    // An empty or fully masked row ends here; subtracting -inf from -inf below would give NaN.
    if (maximum == -std::numeric_limits<float>::infinity()) {
        std::fill(x, x + count, 0.0f);
        return;
    }
    double sum = 0.0;
    for (int i = 0; i < count; ++i) {
        // Subtracting the maximum makes the largest term exp(0) = 1, so nothing overflows and the
        // sum is at least 1: {1, 1, -inf} becomes {1, 1, 0}, then {0.5, 0.5, 0}.
        x[i] = std::exp(x[i] - maximum);
        sum += x[i];
    }
    const auto inverse = static_cast<float>(1.0 / sum);
    for (int i = 0; i < count; ++i) x[i] *= inverse;
}

void softmax(float* x, int count) {
    if (simd::cpu_has_avx2_fma()) {
        avx2_softmax(x, count);
        return;
    }
    softmax_reference(x, count);
}

void attention(const AttentionShape& shape, const float* q, int ldq, const float* k, int ldk,
               const float* v, int ldv, float* out, int ldo) {
    const float scale = 1.0f / std::sqrt(static_cast<float>(shape.d_head));
    // Queries go in blocks whose scores stay in the core's cache from the
    // first product through the softmax to the second; a whole encoder head's
    // scores (9 MB) would go out to memory and back twice.
    constexpr int QUERY_BLOCK = 128;
    // Rounds up: 1500 queries make 12 blocks, the last holding 92.
    const int blocks = (shape.queries + QUERY_BLOCK - 1) / QUERY_BLOCK;
    const size_t block_scores =
        static_cast<size_t>(std::min(shape.queries, QUERY_BLOCK)) * shape.keys;
    // One head's block of queries: scores, their softmax per query, the weighted values.
    auto run_block = [&](int h, int block, float* scores, bool spread_rows) {
        // A head owns d_head adjacent columns of every row; the leading dimensions step over the
        // other heads' columns.
        const size_t offset = static_cast<size_t>(h) * shape.d_head;
        const int first = block * QUERY_BLOCK;
        const int count = std::min(QUERY_BLOCK, shape.queries - first);
        const float* queries = q + static_cast<size_t>(first) * ldq + offset;
        float* attended = out + static_cast<size_t>(first) * ldo + offset;
        // A single query (every decoding step) takes matrix–vector products,
        // which read the keys and values once instead of packing them first.
        if (count == 1) {
            cblas_sgemv(CblasRowMajor, CblasNoTrans, shape.keys, shape.d_head, scale, k + offset,
                        ldk, queries, 1, 0.0f, scores, 1);
        } else {
            cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, count, shape.keys, shape.d_head,
                        scale, queries, ldq, k + offset, ldk, 0.0f, scores, shape.keys);
        }
        auto normalise = [&](int begin, int end) {
            for (int i = begin; i < end; ++i) {
                float* row = scores + static_cast<size_t>(i) * shape.keys;
                if (shape.causal) {
                    // The first hidden key is past + first + i + 1: with past 4, row 0 of the
                    // first block sees keys 0 to 4 and loses those from 5 on. Softmax turns -inf
                    // into weight 0.
                    for (int j = shape.past + first + i + 1; j < shape.keys; ++j)
                        row[j] = -std::numeric_limits<float>::infinity();
                }
                softmax(row, shape.keys);
            }
        };
        if (spread_rows) {
            parallel_for_rows(count, normalise);
        } else {
            normalise(0, count);
        }
        if (count == 1) {
            cblas_sgemv(CblasRowMajor, CblasTrans, shape.keys, shape.d_head, 1.0f, v + offset, ldv,
                        scores, 1, 0.0f, attended, 1);
        } else {
            cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, count, shape.d_head, shape.keys,
                        1.0f, scores, shape.keys, v + offset, ldv, 0.0f, attended, ldo);
        }
    };
    // Blocks on the workers pay once the products read more than the caches
    // hold: a decoding step's cross-attention over the whole window does,
    // its self-attention over the tokens so far does not.
    constexpr size_t MIN_SPREAD_WORK = size_t{1} << 19;  // multiply-adds of one product
    // Counted over all heads: 1 query · 1500 keys · 64 · 20 heads = 1,920,000 spreads, while 100
    // keys give 128,000 and do not.
    const size_t work =
        static_cast<size_t>(shape.queries) * shape.keys * shape.d_head * shape.heads;
    if (float_threading == FloatThreading::workers && work >= MIN_SPREAD_WORK) {
        // Tasks number the blocks head by head: with 12 blocks, task 25 is block 1 of head 2. Each
        // task writes its own rectangle of `out`, so no locking is needed.
        parallel_for(shape.heads * blocks, [&](int begin, int end) {
            thread_local std::vector<float> scores;
            // Old scores may remain after the resize; the first product overwrites them with beta
            // 0.
            scores.resize(block_scores);
            for (int task = begin; task < end; ++task)
                run_block(task / blocks, task % blocks, scores.data(), false);
        });
        return;
    }
    std::vector<float> scores(block_scores);
    for (int h = 0; h < shape.heads; ++h)
        for (int block = 0; block < blocks; ++block) run_block(h, block, scores.data(), true);
}

}  // namespace tesk::whisper
