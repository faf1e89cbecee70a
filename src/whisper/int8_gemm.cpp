/*
 * Multiplies float activations by a weight matrix in int8 and returns floats. Weights are
 * quantised and packed into panels once. On each call int8_linear quantises the activations, cuts
 * the output into row × panel tasks and runs each through int8_gemm_block, whose int32 sums are
 * divided by the row scales of both operands. The kernel given to quantize_activations and to
 * int8_gemm_block must agree on shifted input, because pack_row's compensation is subtracted by
 * the u8 kernels alone. Tasks only read the shared matrices and write disjoint parts of y, so they
 * need no lock.
 */
#include "whisper/int8_gemm.h"

#include <fmt/format.h>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string_view>

#include "whisper/int8_kernels_x86.h"
#include "whisper/reference_kernels.h"
#include "whisper/thread_pool.h"

namespace tesk::whisper {

namespace {

constexpr int PANEL = QuantizedMatrix::PANEL;
constexpr int GROUP = QuantizedMatrix::GROUP;

// Rows of activations and panels of weights one task covers: a task's weights
// (4 panels × up to 4·d bytes) and activations stay in the core's L2 cache.
constexpr int TASK_ROWS = 192;
// Both task sizes are multiples of the kernels' tiles (4, 6 or 32 rows, 1, 2 or 4 panels), so
// leftover tiles occur only in the last task along either side.
constexpr int TASK_PANELS = 4;
// Below this many multiply-adds a product is not worth waking the workers for.
constexpr double PARALLEL_WORK = 4e6;

// Rounds half to even, as nearbyint does in the default rounding mode: for
// |v| below 2^22, adding and taking away 1.5 · 2^23 leaves v rounded to an
// integer, and the clamp to ±127 comes first. The clamp is written as the
// vector min and max compare (the second operand when either is NaN), so NaN
// becomes +127 as in avx2_quantize_row instead of reaching the cast, where it
// would be undefined. Unlike the library calls this inlines and vectorises.
int8_t quantize(float value, float scale) {
    // Floats from 2^23 to 2^24 are spaced exactly 1 apart, so the addition itself does the
    // rounding: 2.5 gives 12582914 and then 2, while 3.5 gives 12582916 and then 4.
    constexpr float ROUNDER = 12582912.0f;
    constexpr float LIMIT = 127.0f;
    const float scaled = value * scale;
    const float below = scaled < LIMIT ? scaled : LIMIT;
    const float clamped = below > -LIMIT ? below : -LIMIT;
    // The two steps must stay in this order. A build that lets the compiler reassociate floats
    // could cancel them, and the cast would then truncate.
    return static_cast<int8_t>((clamped + ROUNDER) - ROUNDER);
}

// NaN never wins the comparison, so it is left out as in the vector maximum.
float row_scale(const float* row, int count) {
    float maximum = 0.0f;
    // The argument order matters: std::max returns its first argument when the comparison is
    // false, so a NaN in second place is dropped, while in first place it would stick.
    for (int i = 0; i < count; ++i) maximum = std::max(maximum, std::fabs(row[i]));
    // A row whose largest magnitude is 0.5 gets scale 254, so 0.25 becomes 63.5 and is stored as
    // 64. The 1 for an all-zero row avoids dividing by zero here and when scaling back.
    return maximum > 0.0f ? 127.0f / maximum : 1.0f;
}

// Allocates the zero-filled layout that pack_row writes into. For 40 rows of 10 columns,
// padded_columns is 12 and there are 3 panels, so packed holds 3 · 16 · 12 = 576 bytes.
QuantizedMatrix empty_matrix(int rows, int columns) {
    if (rows <= 0 || columns <= 0)
        throw std::invalid_argument(fmt::format("int8 weight of shape [{}, {}]", rows, columns));
    QuantizedMatrix matrix;
    matrix.rows = rows;
    matrix.columns = columns;
    matrix.padded_columns = (columns + GROUP - 1) / GROUP * GROUP;
    matrix.packed.assign(static_cast<size_t>(matrix.panels()) * PANEL * matrix.padded_columns, 0);
    matrix.scale.assign(rows, 1.0f);
    // Sized to whole panels and not to `rows`, because the VNNI tile loads 16 entries at a time
    // even where the last panel is partly filled.
    matrix.compensation.assign(static_cast<size_t>(matrix.panels()) * PANEL, 0);
    return matrix;
}

// Stores one row's int8 values: within its panel, a row holds GROUP bytes of
// each column group, one group every PANEL · GROUP bytes.
void pack_row(QuantizedMatrix& matrix, int row, const int8_t* values) {
    int8_t* out = &matrix.packed[matrix.index(row, 0)];
    int32_t sum = 0;
    for (int c = 0; c < matrix.columns; ++c) sum += values[c];
    const int whole = matrix.columns / GROUP * GROUP;
    for (int c = 0; c < whole; c += GROUP)
        std::memcpy(out + static_cast<size_t>(c / GROUP) * PANEL * GROUP, values + c, GROUP);
    // The last group may be partial: with 10 columns, 2 bytes go into group 2 and its other 2 keep
    // the zeros from empty_matrix, so padding adds nothing to a product.
    if (whole < matrix.columns)
        std::memcpy(out + static_cast<size_t>(whole / GROUP) * PANEL * GROUP, values + whole,
                    matrix.columns - whole);
    // Example: weights 3, -1, 2 sum to 4, so this is 512. Inputs 1, 1, 1 stored as 129 give 516,
    // and 516 - 512 is the true product 4.
    matrix.compensation[row] = 128 * sum;
}

// Both the quantiser and the check in int8_gemm_block ask this, so a new kernel on u8 input has to
// be added here.
bool takes_unsigned_activations(Int8Kernel kernel) {
    return kernel == Int8Kernel::avx512_vnni || kernel == Int8Kernel::amx;
}

int32_t input_value(const QuantizedActivations& x, uint8_t stored) {
    return x.shifted ? stored - 128 : static_cast<int8_t>(stored);
}

// Sums over the real columns only, one element at a time. Output columns count from the block's
// first weight row, as in the vector kernels.
void reference_block(const QuantizedActivations& x, const QuantizedMatrix& weight,
                     const Int8Block& block, int32_t* acc, size_t ldc) {
    const int first = block.panel_begin * PANEL;
    // The last panel may be partly filled: with 40 weight rows, panel 2 covers rows 32 to 39 and
    // not 47.
    const int last = std::min(weight.rows, block.panel_end * PANEL);
    for (int m = block.row_begin; m < block.row_end; ++m) {
        const uint8_t* row = &x.values[static_cast<size_t>(m) * x.padded_columns];
        int32_t* out = acc + static_cast<size_t>(m - block.row_begin) * ldc;
        for (int n = first; n < last; ++n) {
            int32_t sum = 0;
            for (int k = 0; k < weight.columns; ++k)
                sum += input_value(x, row[k]) * weight.at(n, k);
            out[n - first] = sum;
        }
    }
}

}  // namespace

float quantize_row_reference(const float* row, int count, int8_t* out) {
    const float scale = row_scale(row, count);
    for (int c = 0; c < count; ++c) out[c] = quantize(row[c], scale);
    return scale;
}

// Example with padded_columns 12: element (17, 6) lies in panel 1, group 1, so group is 1 · 3 + 1
// = 4 and the index is 4 · 64 + 1 · 4 + 2 = 262.
size_t QuantizedMatrix::index(int row, int column) const {
    const size_t group = static_cast<size_t>(row / PANEL) * (padded_columns / GROUP) +
                         static_cast<size_t>(column / GROUP);
    return group * PANEL * GROUP + static_cast<size_t>(row % PANEL) * GROUP + column % GROUP;
}

QuantizedMatrix quantize_weight(std::span<const float> weight, int rows, int columns) {
    // Comes before the size check, since a negative row count would turn into a huge size_t there.
    auto matrix = empty_matrix(rows, columns);
    if (weight.size() != static_cast<size_t>(rows) * columns)
        throw std::invalid_argument("int8 weight: size does not match the shape");
    // Rows fill disjoint parts of the matrix, so they go to the workers.
    parallel_for(rows, [&](int begin, int end) {
        // One buffer per range of rows, so workers never share it.
        std::vector<int8_t> quantized(columns);
        for (int r = begin; r < end; ++r) {
            const float* row = &weight[static_cast<size_t>(r) * columns];
            // The activations' quantiser: the same scale and rounding either way.
            matrix.scale[r] =
                cpu_has_avx2()
                    ? avx2_quantize_row(row, columns, false,
                                        reinterpret_cast<uint8_t*>(quantized.data()))
                    : quantize_row_reference(row, columns, quantized.data());
            pack_row(matrix, r, quantized.data());
        }
    });
    return matrix;
}

QuantizedMatrix pack_quantized_weight(std::span<const int8_t> values, std::span<const float> scale,
                                      int rows, int columns) {
    auto matrix = empty_matrix(rows, columns);
    if (values.size() != static_cast<size_t>(rows) * columns ||
        scale.size() != static_cast<size_t>(rows))
        throw std::invalid_argument("int8 weight: size does not match the shape");
    for (int r = 0; r < rows; ++r) {
        // The negated comparison also rejects NaN. Scales are divisors later: zero would give
        // infinities or NaN, and infinity would flatten the row to zero.
        if (!(scale[r] > 0.0f) || !std::isfinite(scale[r]))
            throw std::invalid_argument(
                fmt::format("int8 weight: row {} has scale {}", r, scale[r]));
        matrix.scale[r] = scale[r];
        pack_row(matrix, r, &values[static_cast<size_t>(r) * columns]);
    }
    return matrix;
}

// Returns the rounded value, not the original: 0.25 stored as 64 at scale 254 comes back as about
// 0.252. `out` needs room for weight.columns floats.
void dequantize_row(const QuantizedMatrix& weight, int row, float* out) {
    const float scale = weight.scale[row];
    for (int c = 0; c < weight.columns; ++c) out[c] = weight.at(row, c) / scale;
}

// The order is a contract: best_int8_kernel takes the last entry as the fastest. The AMX test also
// asks Linux for permission to use the tile registers.
std::vector<Int8Kernel> available_int8_kernels() {
    std::vector<Int8Kernel> kernels{Int8Kernel::reference};
    if (cpu_has_avx2()) kernels.push_back(Int8Kernel::avx2);
    if (cpu_has_avx512bw()) kernels.push_back(Int8Kernel::avx512bw);
    if (cpu_has_avx512_vnni()) kernels.push_back(Int8Kernel::avx512_vnni);
    if (cpu_has_amx_int8()) kernels.push_back(Int8Kernel::amx);
    return kernels;
}

Int8Kernel best_int8_kernel() {
    static const Int8Kernel best = [] {
        const std::vector<Int8Kernel> kernels = available_int8_kernels();
        // Benchmarks measure on one machine what CPUs without AMX (or VNNI) run.
        if (const char* forced = std::getenv("TESK_INT8_KERNEL")) {
            // A name that matches no available kernel is ignored without an error, and the choice
            // falls to the fastest one.
            for (const Int8Kernel kernel : kernels) {
                if (std::string_view(forced) == int8_kernel_name(kernel)) return kernel;
            }
        }
        return kernels.back();
    }();
    return best;
}

const char* int8_kernel_name(Int8Kernel kernel) {
    switch (kernel) {
        case Int8Kernel::reference:
            return "reference";
        case Int8Kernel::avx2:
            return "avx2";
        case Int8Kernel::avx512bw:
            return "avx512bw";
        case Int8Kernel::avx512_vnni:
            return "avx512_vnni";
        case Int8Kernel::amx:
            return "amx";
    }
    return "unknown";
}

QuantizedActivations quantize_activations(Int8Kernel kernel, const float* x, int rows, int columns,
                                          int padded_columns) {
    QuantizedActivations q;
    q.rows = rows;
    q.padded_columns = padded_columns;
    q.shifted = takes_unsigned_activations(kernel);
    // Columns past the input keep this fill, which stands for zero in either form: 128 once
    // shifted, 0 otherwise.
    q.values.assign(static_cast<size_t>(rows) * padded_columns, q.shifted ? 128 : 0);
    q.scale.resize(rows);
    const auto quantize_rows = [&](int begin, int end) {
        for (int r = begin; r < end; ++r) {
            const float* row = x + static_cast<size_t>(r) * columns;
            uint8_t* out = &q.values[static_cast<size_t>(r) * padded_columns];
            // The reference kernel takes s8 activations, never shifted ones.
            q.scale[r] = kernel == Int8Kernel::reference
                             ? quantize_row_reference(row, columns, reinterpret_cast<int8_t*>(out))
                             : avx2_quantize_row(row, columns, q.shifted, out);
        }
    };
    parallel_for_rows(rows, quantize_rows);
    return q;
}

void int8_gemm_block(Int8Kernel kernel, const QuantizedActivations& x,
                     const QuantizedMatrix& weight, const Int8Block& block, int32_t* acc,
                     size_t ldc) {
    // The vector kernels take the group count from the weight but the row stride from the
    // activations, and read bytes as u8 or s8 by kernel. A mismatch would give wrong sums, not an
    // error.
    if (x.padded_columns != weight.padded_columns ||
        x.shifted != takes_unsigned_activations(kernel))
        throw std::invalid_argument("int8 product: activations not quantised for this kernel");
    switch (kernel) {
        case Int8Kernel::reference:
            reference_block(x, weight, block, acc, ldc);
            return;
        case Int8Kernel::avx2:
            avx2_gemm_block(x, weight, block, acc, ldc);
            return;
        case Int8Kernel::avx512bw:
            avx512bw_gemm_block(x, weight, block, acc, ldc);
            return;
        case Int8Kernel::avx512_vnni:
            vnni_gemm_block(x, weight, block, acc, ldc);
            return;
        case Int8Kernel::amx:
            amx_gemm_block(x, weight, block, acc, ldc);
            return;
    }
}

namespace {

// One task: the integer block into a scratch of the task's size, then
// dequantised into y with the bias.
void linear_task(Int8Kernel kernel, const QuantizedMatrix& weight, std::span<const float> bias,
                 const QuantizedActivations& q, const Int8Block& block, float* y) {
    constexpr size_t LDC = static_cast<size_t>(TASK_PANELS) * PANEL;
    // Kept per thread so that tasks don't allocate each time. Old sums may remain in it, but the
    // kernel overwrites each entry that is read below.
    thread_local std::vector<int32_t> scratch;
    scratch.resize(static_cast<size_t>(TASK_ROWS) * LDC);
    int8_gemm_block(kernel, q, weight, block, scratch.data(), LDC);
    const int first = block.panel_begin * PANEL;
    const int last = std::min(weight.rows, block.panel_end * PANEL);
    for (int m = block.row_begin; m < block.row_end; ++m) {
        const int32_t* acc = &scratch[static_cast<size_t>(m - block.row_begin) * LDC];
        float* out = y + static_cast<size_t>(m) * weight.rows;
        // The reference kernel must also run on CPUs without AVX2, so it takes the plain loop
        // below.
        if (kernel != Int8Kernel::reference) {
            avx2_dequantize_row(acc, last - first, q.scale[m], &weight.scale[first],
                                bias.empty() ? nullptr : &bias[first], out + first);
            continue;
        }
        for (int n = first; n < last; ++n) {
            // Both scales multiplied the sum, so their product divides it: 0.5 at scale 254 and 2
            // at scale 63.5 are both 127, and 16129 / 16129 gives 1.
            out[n] = static_cast<float>(acc[n - first]) / (q.scale[m] * weight.scale[n]);
            if (!bias.empty()) out[n] += bias[n];
        }
    }
}

}  // namespace

void int8_linear(Int8Kernel kernel, const QuantizedMatrix& weight, std::span<const float> bias,
                 const float* x, int rows, float* y) {
    if (rows <= 0) return;
    const auto q = quantize_activations(kernel, x, rows, weight.columns, weight.padded_columns);
    const int row_tasks = (rows + TASK_ROWS - 1) / TASK_ROWS;
    const int panel_tasks = (weight.panels() + TASK_PANELS - 1) / TASK_PANELS;
    const auto run = [&](int begin, int end) {
        for (int task = begin; task < end; ++task) {
            Int8Block block;
            // Tasks run through the panels first, then the rows. With 400 rows and 80 panels there
            // are 3 · 20 tasks, and task 45 covers rows 384 to 399 and panels 20 to 23.
            block.row_begin = task / panel_tasks * TASK_ROWS;
            block.row_end = std::min(rows, block.row_begin + TASK_ROWS);
            block.panel_begin = task % panel_tasks * TASK_PANELS;
            block.panel_end = std::min(weight.panels(), block.panel_begin + TASK_PANELS);
            linear_task(kernel, weight, bias, q, block, y);
        }
    };
    // Computed in double because the count can pass int's range: 1500 · 5120 · 1280 is about
    // 9.8e9.
    const double work = static_cast<double>(rows) * weight.rows * weight.columns;
    if (work < PARALLEL_WORK)
        run(0, row_tasks * panel_tasks);
    else
        parallel_for(row_tasks * panel_tasks, run);
}

}  // namespace tesk::whisper
