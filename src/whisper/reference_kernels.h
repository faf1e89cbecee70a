#pragma once
// The plain versions of the kernels that also have vector ones: what runs on
// CPUs without the instruction sets those need (AVX2, FMA, F16C), and what the
// tests hold the vector versions to on CPUs that have them. Any thread; the
// functions keep no state.

#include <cstddef>
#include <cstdint>

namespace tesk::whisper {

// As gelu() of kernels.h, with std::erf, on the calling thread.
void gelu_reference(float* x, size_t count);

// As softmax() of kernels.h, with std::exp and the sum in double.
void softmax_reference(float* x, int count);

// One row quantised as int8_gemm.h describes (scale 127 / max|row|, 1 for a
// zero row; rounding half to even) into `out`; returns the scale. Bit for bit
// what avx2_quantize_row gives, special values included (int8_gemm.h).
float quantize_row_reference(const float* row, int count, int8_t* out);

// An IEEE half-precision value widened exactly, as F16C does it: a NaN keeps
// its sign and payload and comes out quiet.
float half_to_float(uint16_t half);

}  // namespace tesk::whisper
