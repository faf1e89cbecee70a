/*
 * Holds the plain versions of the numeric kernels, the packing of matrices into panels, and the
 * choice between the two kernel sets. pack_matrix() fixes a layout that both packed kernels read,
 * so a change to it must be made in all three. Callers get a table of function pointers from
 * kernels().
 */
#include "onnx/kernels.h"

#include <algorithm>
#include <cmath>

#include "core/avx2_math.h"

namespace tesk::onnx {

// Defined in kernels_avx2.cpp; only called when simd::cpu_has_avx2_fma().
void avx2_packed_vec_mat_add(const float* x, const PackedMatrix& b, float* y);
void avx2_sigmoid(const float* in, float* out, int64_t count);
void avx2_tanh(const float* in, float* out, int64_t count);

namespace {

void reference_vec_mat_add(const float* x, const float* b, int64_t rows, int64_t cols, float* y) {
    for (int64_t k = 0; k < rows; ++k) {
        const float xk = x[k];
        const float* row = b + k * cols;
        for (int64_t n = 0; n < cols; ++n) y[n] += xk * row[n];
    }
}

void reference_packed_vec_mat_add(const float* x, const PackedMatrix& b, float* y) {
    constexpr int64_t W = PackedMatrix::PANEL_WIDTH;
    for (int64_t n0 = 0; n0 < b.cols; n0 += W) {
        // Each earlier panel takes W * rows floats, padding included, so the panel for column n0
        // starts at n0 * rows: with 3 rows, column 32 starts at 96.
        const float* panel = b.panels.data() + n0 * b.rows;
        // Leaves out the padding of the last panel, since y has only cols elements.
        const int64_t width = std::min(W, b.cols - n0);
        for (int64_t k = 0; k < b.rows; ++k) {
            for (int64_t j = 0; j < width; ++j) y[n0 + j] += x[k] * panel[k * W + j];
        }
    }
}

void reference_sigmoid(const float* in, float* out, int64_t count) {
    for (int64_t i = 0; i < count; ++i) out[i] = 1.0f / (1.0f + std::exp(-in[i]));
}

void reference_tanh(const float* in, float* out, int64_t count) {
    for (int64_t i = 0; i < count; ++i) out[i] = std::tanh(in[i]);
}

// The optimised set keeps the plain vec_mat_add: it serves operands that are
// computed at run time, which the DTLN networks never multiply together.
const Kernels REFERENCE{reference_vec_mat_add, reference_packed_vec_mat_add, reference_sigmoid, reference_tanh};
const Kernels AVX2{reference_vec_mat_add, avx2_packed_vec_mat_add, avx2_sigmoid, avx2_tanh};

}  // namespace

PackedMatrix pack_matrix(const float* b, int64_t rows, int64_t cols) {
    constexpr int64_t W = PackedMatrix::PANEL_WIDTH;
    PackedMatrix packed;
    packed.rows = rows;
    packed.cols = cols;
    // Rounds up: 40 columns need two panels, the second with 8 columns in use and 24 of padding.
    const int64_t panel_count = (cols + W - 1) / W;
    // The zeros matter because the AVX2 kernel loads full rows of a panel, padding included.
    packed.panels.assign(static_cast<size_t>(panel_count * W * rows), 0.0f);
    for (int64_t p = 0; p < panel_count; ++p) {
        float* panel = packed.panels.data() + p * W * rows;
        const int64_t width = std::min(W, cols - p * W);
        for (int64_t k = 0; k < rows; ++k) {
            std::copy_n(b + k * cols + p * W, width, panel + k * W);
        }
    }
    return packed;
}

const Kernels& kernels(KernelChoice choice) {
    // The CPU check guards the AVX2 set, whose instructions would crash a processor without them.
    // Both tables are constants of the program, so the returned reference stays valid.
    if (choice == KernelChoice::best && simd::cpu_has_avx2_fma()) return AVX2;
    return REFERENCE;
}

}  // namespace tesk::onnx
