#pragma once
// The numeric building blocks of the encoder and decoder. Every matrix
// product of a weight goes through linear(), so that quantised weights and
// faster kernels change one function. Any thread; the functions keep no state
// except the GEMM library's thread count.

#include <cstddef>
#include <vector>

#include "whisper/int8_gemm.h"

namespace tesk::whisper {

// A dense layer: weight row-major [out][in] (the model's own layout) in
// float32, or in int8 (`quantized`, the other one empty); bias [out] or empty.
struct Linear {
    int out = 0;
    int in = 0;
    std::vector<float> weight;
    QuantizedMatrix quantized;
    std::vector<float> bias;
};

struct LayerNorm {
    std::vector<float> gamma;
    std::vector<float> beta;
};

// Who spreads the float products over the threads.
enum class FloatThreading {
    // OpenBLAS, over its own threads: float32 models, whose every layer is a
    // float product.
    blas,
    // The engine's workers, with OpenBLAS on the calling thread: int8 models,
    // whose only float products are attention's. OpenBLAS's threads would
    // spin between those products beside the workers running the int8 ones.
    workers,
};

// Threads the matrix products may use (process-wide, like OpenBLAS's own).
void set_gemm_threads(int threads, FloatThreading threading);

// y[rows][out] = x[rows][in] · weightᵀ + bias, in int8 when the layer is
// quantised (with the CPU's fastest kernel). `y` must not alias `x`.
void linear(const Linear& layer, const float* x, int rows, float* y);

// Row `row` of the weight in float (a token embedding).
void weight_row(const Linear& layer, int row, float* out);

// Row-wise layer normalisation (epsilon 1e-5); `y` may alias `x`.
void layer_norm(const LayerNorm& norm, const float* x, int rows, int dim, float* y);

// Exact (erf) GELU in place.
void gelu(float* x, size_t count);

// x += y
void add_in_place(float* x, const float* y, size_t count);

// Softmax of one row in place; -inf entries get probability 0. A row holding
// NaN or +inf has no softmax: what comes out differs between the vector and
// plain versions (the plain one gives NaN throughout).
void softmax(float* x, int count);

// Multi-head scaled dot-product attention for one sequence. Head h of the
// query row i reads q[i * ldq + h * d_head …]; likewise for keys, values and
// the output. With `causal`, query row i sees key rows up to
// `past + i` (the query rows are the last ones of the key sequence).
struct AttentionShape {
    int queries = 0;
    int keys = 0;
    int heads = 0;
    int d_head = 0;
    bool causal = false;
    int past = 0;
};
void attention(const AttentionShape& shape, const float* q, int ldq, const float* k, int ldk,
               const float* v, int ldv, float* out, int ldo);

}  // namespace tesk::whisper
