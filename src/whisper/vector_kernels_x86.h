#pragma once
// AVX2+FMA versions of the engine's element-wise kernels (kernels.h picks
// them when simd::cpu_has_avx2_fma()). Any thread.

#include <cstddef>

namespace tesk::whisper {

// As softmax() and gelu() of kernels.h.
void avx2_softmax(float* x, int count);
void avx2_gelu(float* x, size_t count);

// Whether the CPU converts half-precision floats itself (F16C).
bool cpu_has_f16c();

// Widens `count` IEEE half-precision values (read unaligned from `halves`)
// into `out`, exactly; only after cpu_has_f16c() said yes.
void f16c_halves_to_floats(const void* halves, size_t count, float* out);

}  // namespace tesk::whisper
