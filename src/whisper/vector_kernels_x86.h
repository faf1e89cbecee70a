#pragma once
// AVX2+FMA versions of the engine's element-wise kernels (kernels.h picks
// them when simd::cpu_has_avx2_fma()). Any thread.

#include <cstddef>

namespace tesk::whisper {

// As softmax() and gelu() of kernels.h.
void avx2_softmax(float* x, int count);
void avx2_gelu(float* x, size_t count);

}  // namespace tesk::whisper
