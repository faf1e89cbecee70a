/*
 * Computes softmax and GELU in place, eight floats at a time, and widens half-precision floats.
 * Each kernel runs over whole vectors first and passes the last one to seven elements through a
 * padded stack buffer, so nothing outside the caller's array is read or written. The padding is
 * chosen so that it cannot change the result. The F16C converter depends on its own CPU check,
 * which must have succeeded before it is called.
 */
#include "whisper/vector_kernels_x86.h"

#include <cpuid.h>
#include <immintrin.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>

#include "core/avx2_math.h"

namespace tesk::whisper {

namespace {

// The last partial vector of an array: the `count` (< 8) floats at x,
// padded with `pad`, and written back only where they exist.
TESK_AVX2_FMA __m256 load_tail(const float* x, size_t count, float pad) {
    alignas(32) float tail[8];
    std::fill(tail, tail + 8, pad);
    std::copy(x, x + count, tail);
    return _mm256_load_ps(tail);
}

TESK_AVX2_FMA void store_tail(float* x, size_t count, __m256 v) {
    alignas(32) float tail[8];
    _mm256_store_ps(tail, v);
    std::copy(tail, tail + count, x);
}

// Folds eight lanes to four, then two, then one, taking the larger of each pair.
TESK_AVX2_FMA float horizontal_max(__m256 v) {
    __m128 m = _mm_max_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    m = _mm_max_ps(m, _mm_movehl_ps(m, m));
    m = _mm_max_ss(m, _mm_movehdup_ps(m));
    return _mm_cvtss_f32(m);
}

// Adds in double, so the total loses less to rounding than a float sum would.
TESK_AVX2_FMA double horizontal_sum(__m256 v) {
    alignas(32) float lanes[8];
    _mm256_store_ps(lanes, v);
    double sum = 0.0;
    for (float lane : lanes) sum += lane;
    return sum;
}

}  // namespace

TESK_AVX2_FMA void avx2_softmax(float* x, int count) {
    constexpr float NEG_INF = -std::numeric_limits<float>::infinity();
    const auto n = static_cast<size_t>(count);
    // For 13 elements, whole is 8 and rest is 5.
    const size_t whole = n - n % 8, rest = n % 8;
    __m256 maxima = _mm256_set1_ps(NEG_INF);
    for (size_t i = 0; i < whole; i += 8) maxima = _mm256_max_ps(maxima, _mm256_loadu_ps(x + i));
    if (rest) maxima = _mm256_max_ps(maxima, load_tail(x + whole, rest, NEG_INF));
    const float maximum = horizontal_max(maxima);
    // Every entry is masked, or count is 0. Going on would compute -inf minus -inf, which is NaN,
    // and divide by a zero sum.
    if (maximum == NEG_INF) {
        std::fill(x, x + n, 0.0f);
        return;
    }
    // The padding and the masked (-inf) entries come out as exactly 0: the
    // clamped exponential alone would give them about 1e-38.
    const __m256 shift = _mm256_set1_ps(maximum);
    const __m256 neg_inf = _mm256_set1_ps(NEG_INF);
    __m256 sums = _mm256_setzero_ps();
    for (size_t i = 0; i < n; i += 8) {
        const __m256 v = i < whole ? _mm256_loadu_ps(x + i) : load_tail(x + i, rest, NEG_INF);
        const __m256 masked = _mm256_cmp_ps(v, neg_inf, _CMP_EQ_OQ);
        // With the maximum subtracted, the largest exponent is 0, so large inputs cannot overflow
        // and the sum is not zero. The inputs 1 and 3 become exp(-2) = 0.135 and 1, and after
        // division by 1.135 they are 0.119 and 0.881.
        const __m256 e = _mm256_andnot_ps(masked, simd::exp_ps(_mm256_sub_ps(v, shift)));
        sums = _mm256_add_ps(sums, e);
        if (i < whole) {
            _mm256_storeu_ps(x + i, e);
        } else {
            store_tail(x + i, rest, e);
        }
    }
    const __m256 inverse = _mm256_set1_ps(static_cast<float>(1.0 / horizontal_sum(sums)));
    // A second pass is needed because the sum is known only once every exponential has been
    // stored.
    for (size_t i = 0; i < whole; i += 8) _mm256_storeu_ps(x + i, _mm256_mul_ps(_mm256_loadu_ps(x + i), inverse));
    for (size_t i = whole; i < n; ++i) x[i] *= _mm256_cvtss_f32(inverse);
}

// The exact form x/2 * (1 + erf(x/sqrt 2)), not the tanh approximation: x = 1 gives 0.5 * (1 +
// 0.683) = 0.841.
TESK_AVX2_FMA void avx2_gelu(float* x, size_t count) {
    const __m256 half = _mm256_set1_ps(0.5f), one = _mm256_set1_ps(1.0f);
    const __m256 inv_sqrt2 = _mm256_set1_ps(0.70710678118654752f);
    const size_t whole = count - count % 8, rest = count % 8;
    for (size_t i = 0; i < count; i += 8) {
        const __m256 v = i < whole ? _mm256_loadu_ps(x + i) : load_tail(x + i, rest, 0.0f);
        const __m256 erf = simd::erf_ps(_mm256_mul_ps(v, inv_sqrt2));
        const __m256 y = _mm256_mul_ps(_mm256_mul_ps(half, v), _mm256_add_ps(one, erf));
        if (i < whole) {
            _mm256_storeu_ps(x + i, y);
        } else {
            store_tail(x + i, rest, y);
        }
    }
}

bool cpu_has_f16c() {
    // The AVX2 check includes the system's saving of the vector registers;
    // F16C itself is only a CPUID bit (every AVX2 processor has it so far).
    static const bool has = [] {
        unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
        // __get_cpuid returns 0 when leaf 1 does not exist; ecx is looked at only after it has
        // been filled.
        return __builtin_cpu_supports("avx2") && __get_cpuid(1, &eax, &ebx, &ecx, &edx) &&
               (ecx & bit_F16C) != 0;
    }();
    return has;
}

// The target attribute lets the compiler emit these instructions in this function alone, whatever
// the rest of the build assumes. On a processor without them the call would end in an illegal
// instruction.
__attribute__((target("avx,f16c"))) void f16c_halves_to_floats(const void* halves, size_t count,
                                                                 float* out) {
    const auto* in = static_cast<const unsigned char*>(halves);
    size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        const __m128i packed = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 2 * i));
        _mm256_storeu_ps(out + i, _mm256_cvtph_ps(packed));
    }
    if (i < count) {
        alignas(16) uint16_t tail[8] = {};
        // With count 11 the loop has done 8, so 6 bytes are copied for the 3 values left; a full
        // load would read 10 bytes past the input.
        std::memcpy(tail, in + 2 * i, 2 * (count - i));
        alignas(32) float widened[8];
        _mm256_store_ps(widened, _mm256_cvtph_ps(_mm_load_si128(reinterpret_cast<const __m128i*>(tail))));
        std::copy(widened, widened + (count - i), out + i);
    }
}

}  // namespace tesk::whisper
