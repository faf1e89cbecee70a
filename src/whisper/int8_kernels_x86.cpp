#include "whisper/int8_kernels_x86.h"

#include <immintrin.h>
#include <algorithm>
#include <array>
#include <cstring>

namespace tesk::whisper {

namespace {

constexpr int PANEL = QuantizedMatrix::PANEL;
constexpr int GROUP = QuantizedMatrix::GROUP;
constexpr size_t PANEL_GROUP_BYTES = PANEL * GROUP;

int32_t load4(const uint8_t* bytes) {
    int32_t value;
    std::memcpy(&value, bytes, sizeof value);
    return value;
}

// The operands of one register tile: MR activation rows against NB panels.
struct Tile {
    const uint8_t* x;  // first activation row
    size_t ldx;
    const int8_t* w;  // first panel
    size_t panel_bytes;
    int groups;                   // column groups of 4
    const int32_t* compensation;  // of the first panel's rows
    int32_t* acc;
    size_t ldc;
    int valid;  // weight rows of these panels that exist (≤ NB · 16)
};

#define TESK_VNNI __attribute__((target("avx512f,avx512bw,avx512vnni")))
#define TESK_AVX2 __attribute__((target("avx2")))

// The sums of (x + 128) · w minus 128 · Σw: exact, as vpdpbusd never saturates.
template <int MR, int NB>
TESK_VNNI void vnni_tile(const Tile& t) {
    __m512i c[MR][NB];
    for (int i = 0; i < MR; ++i)
        for (int j = 0; j < NB; ++j) c[i][j] = _mm512_setzero_si512();
    for (int g = 0; g < t.groups; ++g) {
        __m512i b[NB];
        for (int j = 0; j < NB; ++j)
            b[j] = _mm512_loadu_si512(t.w + j * t.panel_bytes + g * PANEL_GROUP_BYTES);
        for (int i = 0; i < MR; ++i) {
            const __m512i a = _mm512_set1_epi32(load4(t.x + i * t.ldx + g * GROUP));
            for (int j = 0; j < NB; ++j) c[i][j] = _mm512_dpbusd_epi32(c[i][j], a, b[j]);
        }
    }
    for (int j = 0; j < NB; ++j) {
        const int count = std::clamp(t.valid - j * PANEL, 0, PANEL);
        if (count == 0) break;
        const __mmask16 mask = static_cast<__mmask16>((1u << count) - 1);
        const __m512i shift = _mm512_loadu_si512(t.compensation + j * PANEL);
        for (int i = 0; i < MR; ++i)
            _mm512_mask_storeu_epi32(t.acc + i * t.ldc + j * PANEL, mask,
                                     _mm512_sub_epi32(c[i][j], shift));
    }
}

// u8 · s8 pairs summed in int16 would overflow for u8 up to 255; |w| times
// x with w's sign keeps each pair within 2 · 127 · 128, so the sums are exact.
template <int MR>
TESK_AVX2 void avx2_tile(const Tile& t) {
    const __m256i ones = _mm256_set1_epi16(1);
    __m256i c[MR][2];
    for (int i = 0; i < MR; ++i) c[i][0] = c[i][1] = _mm256_setzero_si256();
    for (int g = 0; g < t.groups; ++g) {
        const auto* w = reinterpret_cast<const __m256i*>(t.w + g * PANEL_GROUP_BYTES);
        const __m256i w0 = _mm256_loadu_si256(w), w1 = _mm256_loadu_si256(w + 1);
        const __m256i abs0 = _mm256_abs_epi8(w0), abs1 = _mm256_abs_epi8(w1);
        for (int i = 0; i < MR; ++i) {
            const __m256i a = _mm256_set1_epi32(load4(t.x + i * t.ldx + g * GROUP));
            const __m256i p0 = _mm256_maddubs_epi16(abs0, _mm256_sign_epi8(a, w0));
            const __m256i p1 = _mm256_maddubs_epi16(abs1, _mm256_sign_epi8(a, w1));
            c[i][0] = _mm256_add_epi32(c[i][0], _mm256_madd_epi16(p0, ones));
            c[i][1] = _mm256_add_epi32(c[i][1], _mm256_madd_epi16(p1, ones));
        }
    }
    for (int i = 0; i < MR; ++i) {
        alignas(32) int32_t row[PANEL];
        _mm256_store_si256(reinterpret_cast<__m256i*>(row), c[i][0]);
        _mm256_store_si256(reinterpret_cast<__m256i*>(row + 8), c[i][1]);
        std::copy_n(row, std::min(t.valid, PANEL), t.acc + i * t.ldc);
    }
}

using TileFunction = void (*)(const Tile&);

constexpr int VNNI_ROWS = 6, VNNI_PANELS = 4, AVX2_ROWS = 4;

template <int MR>
constexpr std::array<TileFunction, VNNI_PANELS> vnni_row() {
    return {&vnni_tile<MR, 1>, &vnni_tile<MR, 2>, &vnni_tile<MR, 3>, &vnni_tile<MR, 4>};
}

constexpr std::array<std::array<TileFunction, VNNI_PANELS>, VNNI_ROWS> VNNI_TILES{
    vnni_row<1>(), vnni_row<2>(), vnni_row<3>(), vnni_row<4>(), vnni_row<5>(), vnni_row<6>()};
constexpr std::array<TileFunction, AVX2_ROWS> AVX2_TILES{&avx2_tile<1>, &avx2_tile<2>,
                                                         &avx2_tile<3>, &avx2_tile<4>};

// Walks the block in register tiles of up to `max_rows` rows × `max_panels`
// panels; `pick(rows, panels)` names the tile function.
template <typename Pick>
void walk_block(const QuantizedActivations& x, const QuantizedMatrix& weight,
                const Int8Block& block, int32_t* acc, size_t ldc, int max_rows, int max_panels,
                Pick pick) {
    const size_t panel_bytes = static_cast<size_t>(PANEL) * weight.padded_columns;
    for (int p = block.panel_begin; p < block.panel_end; p += max_panels) {
        const int panels = std::min(max_panels, block.panel_end - p);
        for (int m = block.row_begin; m < block.row_end; m += max_rows) {
            const int rows = std::min(max_rows, block.row_end - m);
            const Tile tile{
                .x = &x.values[static_cast<size_t>(m) * x.padded_columns],
                .ldx = static_cast<size_t>(x.padded_columns),
                .w = &weight.packed[p * panel_bytes],
                .panel_bytes = panel_bytes,
                .groups = weight.padded_columns / GROUP,
                .compensation = &weight.compensation[static_cast<size_t>(p) * PANEL],
                .acc = acc + static_cast<size_t>(m - block.row_begin) * ldc +
                       static_cast<size_t>(p - block.panel_begin) * PANEL,
                .ldc = ldc,
                .valid = std::min(panels * PANEL, weight.rows - p * PANEL),
            };
            pick(rows, panels)(tile);
        }
    }
}

}  // namespace

bool cpu_has_avx2() {
    return __builtin_cpu_supports("avx2");
}

bool cpu_has_avx512_vnni() {
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
           __builtin_cpu_supports("avx512vnni");
}

void avx2_gemm_block(const QuantizedActivations& x, const QuantizedMatrix& weight,
                     const Int8Block& block, int32_t* acc, size_t ldc) {
    walk_block(x, weight, block, acc, ldc, AVX2_ROWS, 1,
               [](int rows, int) { return AVX2_TILES[rows - 1]; });
}

void vnni_gemm_block(const QuantizedActivations& x, const QuantizedMatrix& weight,
                     const Int8Block& block, int32_t* acc, size_t ldc) {
    walk_block(x, weight, block, acc, ldc, VNNI_ROWS, VNNI_PANELS,
               [](int rows, int panels) { return VNNI_TILES[rows - 1][panels - 1]; });
}

}  // namespace tesk::whisper
