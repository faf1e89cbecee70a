// AVX2+FMA versions of the hot kernels. Each function carries its own target
// attribute instead of the whole file being compiled for AVX2, so that no
// inline function of a shared header gets built with AVX2 instructions and
// then chosen by the linker for code that runs on any CPU.

#include <immintrin.h>

#include <algorithm>

#include "core/avx2_math.h"
#include "onnx/kernels.h"

namespace tesk::onnx {
namespace {

using simd::exp_ps;

TESK_AVX2_FMA inline __m256 sigmoid_ps(__m256 x) {
    const __m256 one = _mm256_set1_ps(1.0f);
    return _mm256_div_ps(one, _mm256_add_ps(one, exp_ps(_mm256_sub_ps(_mm256_setzero_ps(), x))));
}

// tanh |x| = (1 − e^−2|x|) / (1 + e^−2|x|), with the sign put back: never
// overflows, and near zero the absolute error stays around 1e-7.
TESK_AVX2_FMA inline __m256 tanh_ps(__m256 x) {
    const __m256 sign_mask = _mm256_set1_ps(-0.0f);
    const __m256 sign = _mm256_and_ps(x, sign_mask);
    const __m256 t = exp_ps(_mm256_mul_ps(_mm256_andnot_ps(sign_mask, x), _mm256_set1_ps(-2.0f)));
    const __m256 one = _mm256_set1_ps(1.0f);
    const __m256 magnitude = _mm256_div_ps(_mm256_sub_ps(one, t), _mm256_add_ps(one, t));
    return _mm256_or_ps(magnitude, sign);
}

template <__m256 (*F)(__m256)>
TESK_AVX2_FMA void apply(const float* in, float* out, int64_t count) {
    int64_t i = 0;
    for (; i + 8 <= count; i += 8) _mm256_storeu_ps(out + i, F(_mm256_loadu_ps(in + i)));
    if (i < count) {
        alignas(32) float tail[8] = {};
        std::copy(in + i, in + count, tail);
        _mm256_store_ps(tail, F(_mm256_load_ps(tail)));
        std::copy(tail, tail + (count - i), out + i);
    }
}

}  // namespace

TESK_AVX2_FMA void avx2_packed_vec_mat_add(const float* x, const PackedMatrix& b, float* y) {
    constexpr int64_t W = PackedMatrix::PANEL_WIDTH;
    static_assert(W == 32, "the loop below keeps one panel in four registers");
    for (int64_t n0 = 0; n0 < b.cols; n0 += W) {
        const float* panel = b.panels.data() + n0 * b.rows;
        __m256 acc0 = _mm256_setzero_ps(), acc1 = _mm256_setzero_ps();
        __m256 acc2 = _mm256_setzero_ps(), acc3 = _mm256_setzero_ps();
        for (int64_t k = 0; k < b.rows; ++k, panel += W) {
            const __m256 xk = _mm256_broadcast_ss(x + k);
            acc0 = _mm256_fmadd_ps(xk, _mm256_loadu_ps(panel), acc0);
            acc1 = _mm256_fmadd_ps(xk, _mm256_loadu_ps(panel + 8), acc1);
            acc2 = _mm256_fmadd_ps(xk, _mm256_loadu_ps(panel + 16), acc2);
            acc3 = _mm256_fmadd_ps(xk, _mm256_loadu_ps(panel + 24), acc3);
        }
        if (n0 + W <= b.cols) {
            float* out = y + n0;
            _mm256_storeu_ps(out, _mm256_add_ps(acc0, _mm256_loadu_ps(out)));
            _mm256_storeu_ps(out + 8, _mm256_add_ps(acc1, _mm256_loadu_ps(out + 8)));
            _mm256_storeu_ps(out + 16, _mm256_add_ps(acc2, _mm256_loadu_ps(out + 16)));
            _mm256_storeu_ps(out + 24, _mm256_add_ps(acc3, _mm256_loadu_ps(out + 24)));
        } else {
            alignas(32) float sums[W];
            _mm256_store_ps(sums, acc0);
            _mm256_store_ps(sums + 8, acc1);
            _mm256_store_ps(sums + 16, acc2);
            _mm256_store_ps(sums + 24, acc3);
            for (int64_t j = 0; j < b.cols - n0; ++j) y[n0 + j] += sums[j];
        }
    }
}

TESK_AVX2_FMA void avx2_sigmoid(const float* in, float* out, int64_t count) { apply<sigmoid_ps>(in, out, count); }

TESK_AVX2_FMA void avx2_tanh(const float* in, float* out, int64_t count) { apply<tanh_ps>(in, out, count); }

}  // namespace tesk::onnx
