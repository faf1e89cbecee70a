#pragma once
// The vector kernels of the int8 product (int8_gemm.h), compiled for their
// instruction sets function by function so that the rest of the engine keeps
// the baseline ISA. Call one only when its cpu_has_… says so. Any thread.

#include <cstddef>
#include <cstdint>

#include "whisper/int8_gemm.h"

namespace tesk::whisper {

bool cpu_has_avx2();
bool cpu_has_avx512bw();
bool cpu_has_avx512_vnni();
bool cpu_has_amx_int8();  // asks Linux for the tile state on the first call

// Activations as s8.
void avx2_gemm_block(const QuantizedActivations& x, const QuantizedMatrix& weight,
                     const Int8Block& block, int32_t* acc, size_t ldc);
// Activations as s8, for AVX-512 CPUs without VNNI.
void avx512bw_gemm_block(const QuantizedActivations& x, const QuantizedMatrix& weight,
                         const Int8Block& block, int32_t* acc, size_t ldc);
// Activations as u8 (shifted by 128).
void vnni_gemm_block(const QuantizedActivations& x, const QuantizedMatrix& weight,
                     const Int8Block& block, int32_t* acc, size_t ldc);
// Activations as u8, on AMX tiles where whole tiles fit, VNNI elsewhere.
void amx_gemm_block(const QuantizedActivations& x, const QuantizedMatrix& weight,
                    const Int8Block& block, int32_t* acc, size_t ldc);

// The two ends of the product on AVX2, equal bit for bit to the plain loops:
// one activation row quantised into `out` (its scale returned), and one row of
// integer sums turned back into floats, acc[n] / (row_scale · weight_scale[n])
// + bias[n] (`bias` may be null).
float avx2_quantize_row(const float* row, int count, bool shifted, uint8_t* out);
void avx2_dequantize_row(const int32_t* acc, int count, float row_scale, const float* weight_scale,
                         const float* bias, float* out);

}  // namespace tesk::whisper
