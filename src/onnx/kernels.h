#pragma once
// The numeric inner loops of the executor. Each has a plain reference version
// and, where it decides the speed of the DTLN networks, an AVX2+FMA version
// chosen at run time from the CPU's features. Pure functions; any thread.

#include <cstdint>
#include <span>
#include <vector>

namespace tesk::onnx {

// Which implementation of the kernels a session uses.
enum class KernelChoice {
    best,       // the AVX2+FMA kernels when simd::cpu_has_avx2_fma(), else the reference ones
    reference,  // the plain loops: for tests that compare against them
};

// A constant K × N matrix laid out for the vector-times-matrix kernel: column
// panels of PANEL_WIDTH, each stored row after row and padded with zeros, so
// that the kernel streams through memory in one direction.
struct PackedMatrix {
    static constexpr int64_t PANEL_WIDTH = 32;
    int64_t rows = 0;  // K
    int64_t cols = 0;  // N
    std::vector<float> panels;
};

// `b` is row-major K × N.
PackedMatrix pack_matrix(const float* b, int64_t rows, int64_t cols);

// The kernels of one implementation. In every function the arrays must not
// overlap unless said otherwise.
struct Kernels {
    // y[n] += sum over k of x[k] · b[k][n], b row-major K × N.
    void (*vec_mat_add)(const float* x, const float* b, int64_t rows, int64_t cols, float* y);
    // The same with b packed; y must have b.cols elements.
    void (*packed_vec_mat_add)(const float* x, const PackedMatrix& b, float* y);
    // out[i] = 1 / (1 + e^-in[i]); in and out may be the same array. For NaN
    // the reference gives NaN, the AVX2 version a number (it clamps).
    void (*sigmoid)(const float* in, float* out, int64_t count);
    // out[i] = tanh(in[i]); in and out may be the same array; NaN as sigmoid.
    void (*tanh)(const float* in, float* out, int64_t count);
};

const Kernels& kernels(KernelChoice choice);

}  // namespace tesk::onnx
