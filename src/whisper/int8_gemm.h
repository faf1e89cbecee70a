#pragma once
// int8 matrix products for the linear layers: weights quantised per output
// row at load, activations per input row at each call, products in exact
// int32 and dequantised to float. The kernels share one packed weight layout;
// the fastest one the CPU supports is picked at run time, the plain one is the
// yardstick of the tests. Any thread: the functions keep no state.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tesk::whisper {

// A weight [rows][columns] in int8 with one scale per row (CTranslate2's
// convention: q = round(w · scale), scale = 127 / max|row|, 1 for a zero row;
// ties to even). A NaN is left out of the maximum and stored as +127, what
// the vector quantiser's min and max make of it; every quantiser agrees.
// Stored in panels of PANEL rows, each holding columns in groups of 4 with the
// panel's 16 rows side by side: element (r, c) sits at
//   ((r / 16) · padded_columns / 4 + c / 4) · 64 + (r % 16) · 4 + c % 4.
// Rows past `rows` and columns past `columns` are zero.
struct QuantizedMatrix {
    static constexpr int PANEL = 16;
    static constexpr int GROUP = 4;

    int rows = 0;
    int columns = 0;
    int padded_columns = 0;             // columns rounded up to GROUP
    std::vector<int8_t> packed;         // ceil(rows / PANEL) panels
    std::vector<float> scale;           // [rows]
    std::vector<int32_t> compensation;  // [panels · PANEL] 128 · Σ q: undoes the +128 of u8 inputs

    bool empty() const { return packed.empty(); }
    int panels() const { return (rows + PANEL - 1) / PANEL; }
    size_t index(int row, int column) const;
    int8_t at(int row, int column) const { return packed[index(row, column)]; }
};

// Quantises a float weight [rows][columns] row by row.
QuantizedMatrix quantize_weight(std::span<const float> weight, int rows, int columns);

// Packs weights already quantised (values and per-row scales as a model file
// holds them).
QuantizedMatrix pack_quantized_weight(std::span<const int8_t> values, std::span<const float> scale,
                                      int rows, int columns);

// Row `row` scaled back to float (the token embedding is gathered this way).
void dequantize_row(const QuantizedMatrix& weight, int row, float* out);

enum class Int8Kernel {
    reference,    // plain C++
    avx2,         // u8·s8 pairs with the sign trick, exact in int16
    avx512bw,     // the same pairs in 512-bit registers
    avx512_vnni,  // vpdpbusd on u8 (input + 128) · s8
    amx,          // AMX tiles on the same u8 · s8 pairs, VNNI for what whole tiles leave
};

// Every kernel, in the order of available_int8_kernels().
inline constexpr Int8Kernel ALL_INT8_KERNELS[] = {Int8Kernel::reference, Int8Kernel::avx2,
                                                  Int8Kernel::avx512bw, Int8Kernel::avx512_vnni,
                                                  Int8Kernel::amx};

// The kernels this CPU can run, the reference first.
std::vector<Int8Kernel> available_int8_kernels();
// The fastest of them, unless TESK_INT8_KERNEL names another one available
// (int8_kernel_name: "avx2", "avx512_vnni"…), for benchmarks; read once.
Int8Kernel best_int8_kernel();
const char* int8_kernel_name(Int8Kernel kernel);

// Activations [rows][columns] quantised per row for `kernel`: values padded to
// the weight's padded_columns (zeros), stored as s8, or as u8 = s8 + 128 for
// the VNNI and AMX kernels; `scale` as for weights. The vector kernels quantise with
// vector code that gives the reference's values.
struct QuantizedActivations {
    int rows = 0;
    int padded_columns = 0;
    bool shifted = false;
    std::vector<uint8_t> values;
    std::vector<float> scale;
};

QuantizedActivations quantize_activations(Int8Kernel kernel, const float* x, int rows, int columns,
                                          int padded_columns);

// The block of the integer product Σ_k xq[m][k] · wq[n][k] for rows
// m in [row_begin, row_end) and weight rows n of panels [panel_begin,
// panel_end) (only n < weight.rows): written at acc[(m − row_begin) · ldc +
// n − panel_begin · PANEL]. Every kernel gives the same integers.
struct Int8Block {
    int row_begin = 0, row_end = 0;
    int panel_begin = 0, panel_end = 0;
};
void int8_gemm_block(Int8Kernel kernel, const QuantizedActivations& x,
                     const QuantizedMatrix& weight, const Int8Block& block, int32_t* acc,
                     size_t ldc);

// y[rows][out] = dequantised (x · weightᵀ) + bias, with `kernel`, split over
// the worker threads when the product is large. `bias` may be empty.
void int8_linear(Int8Kernel kernel, const QuantizedMatrix& weight, std::span<const float> bias,
                 const float* x, int rows, float* y);

}  // namespace tesk::whisper
