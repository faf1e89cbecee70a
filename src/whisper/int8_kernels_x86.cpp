#include "whisper/int8_kernels_x86.h"

#include <cpuid.h>
#include <immintrin.h>
#include <sys/syscall.h>
#include <unistd.h>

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
#define TESK_AMX __attribute__((target("amx-tile,amx-int8,avx512f")))
#define TESK_AVX2 __attribute__((target("avx2")))
#define TESK_AVX512BW __attribute__((target("avx512f,avx512bw")))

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

// The AVX2 tile's pairs on whole 64-byte panel groups. AVX-512 has no byte
// sign instruction: x is negated under the mask of w's negative bytes (where w
// is zero, |w| makes the pair zero anyway).
template <int MR, int NB>
TESK_AVX512BW void avx512bw_tile(const Tile& t) {
    const __m512i ones = _mm512_set1_epi16(1);
    const __m512i zero = _mm512_setzero_si512();
    __m512i c[MR][NB];
    for (int i = 0; i < MR; ++i)
        for (int j = 0; j < NB; ++j) c[i][j] = _mm512_setzero_si512();
    for (int g = 0; g < t.groups; ++g) {
        __m512i magnitude[NB];
        __mmask64 negative[NB];
        for (int j = 0; j < NB; ++j) {
            const __m512i w = _mm512_loadu_si512(t.w + j * t.panel_bytes + g * PANEL_GROUP_BYTES);
            magnitude[j] = _mm512_abs_epi8(w);
            negative[j] = _mm512_movepi8_mask(w);
        }
        for (int i = 0; i < MR; ++i) {
            const __m512i a = _mm512_set1_epi32(load4(t.x + i * t.ldx + g * GROUP));
            for (int j = 0; j < NB; ++j) {
                const __m512i signed_a = _mm512_mask_sub_epi8(a, negative[j], zero, a);
                const __m512i pairs = _mm512_maddubs_epi16(magnitude[j], signed_a);
                c[i][j] = _mm512_add_epi32(c[i][j], _mm512_madd_epi16(pairs, ones));
            }
        }
    }
    for (int j = 0; j < NB; ++j) {
        const int count = std::clamp(t.valid - j * PANEL, 0, PANEL);
        if (count == 0) break;
        const __mmask16 mask = static_cast<__mmask16>((1u << count) - 1);
        for (int i = 0; i < MR; ++i)
            _mm512_mask_storeu_epi32(t.acc + i * t.ldc + j * PANEL, mask, c[i][j]);
    }
}

using TileFunction = void (*)(const Tile&);

constexpr int VNNI_ROWS = 6, VNNI_PANELS = 4, AVX2_ROWS = 4, AVX512BW_ROWS = 4,
              AVX512BW_PANELS = 4;

template <int MR>
constexpr std::array<TileFunction, VNNI_PANELS> vnni_row() {
    return {&vnni_tile<MR, 1>, &vnni_tile<MR, 2>, &vnni_tile<MR, 3>, &vnni_tile<MR, 4>};
}

constexpr std::array<std::array<TileFunction, VNNI_PANELS>, VNNI_ROWS> VNNI_TILES{
    vnni_row<1>(), vnni_row<2>(), vnni_row<3>(), vnni_row<4>(), vnni_row<5>(), vnni_row<6>()};
template <int MR>
constexpr std::array<TileFunction, AVX512BW_PANELS> avx512bw_row() {
    return {&avx512bw_tile<MR, 1>, &avx512bw_tile<MR, 2>, &avx512bw_tile<MR, 3>,
            &avx512bw_tile<MR, 4>};
}

constexpr std::array<std::array<TileFunction, AVX512BW_PANELS>, AVX512BW_ROWS> AVX512BW_TILES{
    avx512bw_row<1>(), avx512bw_row<2>(), avx512bw_row<3>(), avx512bw_row<4>()};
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

// Eight floats scaled, clamped to ±127 and rounded half to even (the default
// rounding mode of the conversion), as the plain quantiser does.
TESK_AVX2 __m256i quantize8(const float* values, __m256 scale) {
    const __m256 limit = _mm256_set1_ps(127.0f);
    const __m256 scaled = _mm256_mul_ps(_mm256_loadu_ps(values), scale);
    return _mm256_cvtps_epi32(
        _mm256_max_ps(_mm256_min_ps(scaled, limit), _mm256_sub_ps(_mm256_setzero_ps(), limit)));
}

// AMX tiles: 16 rows of 64 bytes. A panel's 16 groups of 4 columns are
// exactly the layout of a weight tile (16 column groups × 16 rows × 4
// bytes), so weights feed the tiles straight from the packed matrix.
constexpr int AMX_ROWS = 16;
constexpr int AMX_BYTES = 64;
constexpr int AMX_TILE_ROWS = 2, AMX_TILE_PANELS = 2;     // 4 sum tiles, 2 input and 2 weight tiles
constexpr int AMX_BLOCK_ROWS = AMX_TILE_ROWS * AMX_ROWS;  // activation rows of one 2 × 2 block

// The tile configuration (palette 1): every tile 16 rows of 64 bytes.
struct alignas(64) TileConfig {
    uint8_t palette = 1;
    uint8_t start_row = 0;
    uint8_t reserved[14] = {};
    uint16_t bytes_per_row[16] = {AMX_BYTES, AMX_BYTES, AMX_BYTES, AMX_BYTES,
                                  AMX_BYTES, AMX_BYTES, AMX_BYTES, AMX_BYTES};
    uint8_t rows[16] = {AMX_ROWS, AMX_ROWS, AMX_ROWS, AMX_ROWS,
                        AMX_ROWS, AMX_ROWS, AMX_ROWS, AMX_ROWS};
};
// In static storage rather than built on the stack: GCC 12's _tile_loadconfig
// tells the compiler it reads only the first 8 bytes, so it may drop the
// stores that fill in the rest.
constexpr TileConfig AMX_CONFIG{};

// Sums of u8 activations · s8 weights for rows [m, m + 32) and panels
// [p, p + 2): tiles 0–3 hold the sums, 4–5 the activation rows, 6–7 the
// weights.
TESK_AMX void amx_tile_2x2(const QuantizedActivations& x, const QuantizedMatrix& weight, int m,
                           int p,
                           int32_t (&sums)[AMX_TILE_ROWS][AMX_TILE_PANELS][AMX_ROWS][PANEL]) {
    const size_t panel_bytes = static_cast<size_t>(PANEL) * weight.padded_columns;
    const size_t ldx = static_cast<size_t>(x.padded_columns);
    _tile_zero(0);
    _tile_zero(1);
    _tile_zero(2);
    _tile_zero(3);
    for (int k = 0; k < x.padded_columns; k += AMX_BYTES) {
        const uint8_t* a = &x.values[static_cast<size_t>(m) * ldx + k];
        const int8_t* b =
            &weight.packed[static_cast<size_t>(p) * panel_bytes + static_cast<size_t>(k) * PANEL];
        _tile_loadd(4, a, ldx);
        _tile_loadd(5, a + AMX_ROWS * ldx, ldx);
        _tile_loadd(6, b, AMX_BYTES);
        _tile_loadd(7, b + panel_bytes, AMX_BYTES);
        _tile_dpbusd(0, 4, 6);
        _tile_dpbusd(1, 4, 7);
        _tile_dpbusd(2, 5, 6);
        _tile_dpbusd(3, 5, 7);
    }
    _tile_stored(0, sums[0][0], PANEL * sizeof(int32_t));
    _tile_stored(1, sums[0][1], PANEL * sizeof(int32_t));
    _tile_stored(2, sums[1][0], PANEL * sizeof(int32_t));
    _tile_stored(3, sums[1][1], PANEL * sizeof(int32_t));
}

TESK_AMX void amx_load_config() {
    _tile_loadconfig(&AMX_CONFIG);
}

TESK_AMX void amx_release() {
    _tile_release();
}

}  // namespace

bool cpu_has_avx2() {
    return __builtin_cpu_supports("avx2");
}

bool cpu_has_avx512bw() {
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
}

bool cpu_has_avx512_vnni() {
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
           __builtin_cpu_supports("avx512vnni");
}

bool cpu_has_amx_int8() {
    static const bool has = [] {
        if (!cpu_has_avx512_vnni()) return false;
        unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
        __cpuid_count(7, 0, eax, ebx, ecx, edx);
        constexpr unsigned AMX_TILE = 1u << 24, AMX_INT8 = 1u << 25;
        if ((edx & AMX_TILE) == 0 || (edx & AMX_INT8) == 0) return false;
        // Linux hands out the tile registers' state only to a process that
        // asks for it.
        constexpr long ARCH_REQ_XCOMP_PERM = 0x1023, XFEATURE_XTILEDATA = 18;
        return syscall(SYS_arch_prctl, ARCH_REQ_XCOMP_PERM, XFEATURE_XTILEDATA) == 0;
    }();
    return has;
}

void avx2_gemm_block(const QuantizedActivations& x, const QuantizedMatrix& weight,
                     const Int8Block& block, int32_t* acc, size_t ldc) {
    walk_block(x, weight, block, acc, ldc, AVX2_ROWS, 1,
               [](int rows, int) { return AVX2_TILES[rows - 1]; });
}

void avx512bw_gemm_block(const QuantizedActivations& x, const QuantizedMatrix& weight,
                         const Int8Block& block, int32_t* acc, size_t ldc) {
    walk_block(x, weight, block, acc, ldc, AVX512BW_ROWS, AVX512BW_PANELS,
               [](int rows, int panels) { return AVX512BW_TILES[rows - 1][panels - 1]; });
}

void vnni_gemm_block(const QuantizedActivations& x, const QuantizedMatrix& weight,
                     const Int8Block& block, int32_t* acc, size_t ldc) {
    walk_block(x, weight, block, acc, ldc, VNNI_ROWS, VNNI_PANELS,
               [](int rows, int panels) { return VNNI_TILES[rows - 1][panels - 1]; });
}

void amx_gemm_block(const QuantizedActivations& x, const QuantizedMatrix& weight,
                    const Int8Block& block, int32_t* acc, size_t ldc) {
    // The tiles take whole 64-byte rows of columns; other widths, and the
    // rows and panels left over from whole 2 × 2 tile blocks, go to VNNI.
    const int rows = block.row_end - block.row_begin;
    const int panels = block.panel_end - block.panel_begin;
    const int tiled_rows =
        x.padded_columns % AMX_BYTES == 0 ? rows / AMX_BLOCK_ROWS * AMX_BLOCK_ROWS : 0;
    const int tiled_panels = tiled_rows > 0 ? panels / AMX_TILE_PANELS * AMX_TILE_PANELS : 0;
    if (tiled_panels > 0) {
        amx_load_config();
        int32_t sums[AMX_TILE_ROWS][AMX_TILE_PANELS][AMX_ROWS][PANEL];
        for (int p = block.panel_begin; p < block.panel_begin + tiled_panels;
             p += AMX_TILE_PANELS) {
            for (int m = block.row_begin; m < block.row_begin + tiled_rows; m += AMX_BLOCK_ROWS) {
                amx_tile_2x2(x, weight, m, p, sums);
                for (int i = 0; i < AMX_TILE_ROWS; ++i)
                    for (int j = 0; j < AMX_TILE_PANELS; ++j) {
                        const int first = (p + j) * PANEL;
                        const int count = std::clamp(weight.rows - first, 0, PANEL);
                        const int32_t* shift = &weight.compensation[static_cast<size_t>(first)];
                        for (int r = 0; r < AMX_ROWS; ++r) {
                            int32_t* out =
                                acc +
                                static_cast<size_t>(m + i * AMX_ROWS + r - block.row_begin) * ldc +
                                static_cast<size_t>(first - block.panel_begin * PANEL);
                            for (int n = 0; n < count; ++n) out[n] = sums[i][j][r][n] - shift[n];
                        }
                    }
            }
        }
        amx_release();
    }
    // What the tiles left: the rows below them across their panels, then the
    // panels beside them across all rows.
    const auto rest = [&](Int8Block part) {
        if (part.row_begin >= part.row_end || part.panel_begin >= part.panel_end) return;
        vnni_gemm_block(x, weight, part,
                        acc + static_cast<size_t>(part.row_begin - block.row_begin) * ldc +
                            static_cast<size_t>(part.panel_begin - block.panel_begin) * PANEL,
                        ldc);
    };
    rest({.row_begin = block.row_begin + tiled_rows,
          .row_end = block.row_end,
          .panel_begin = block.panel_begin,
          .panel_end = block.panel_begin + tiled_panels});
    rest({.row_begin = block.row_begin,
          .row_end = block.row_end,
          .panel_begin = block.panel_begin + tiled_panels,
          .panel_end = block.panel_end});
}

TESK_AVX2 float avx2_quantize_row(const float* row, int count, bool shifted, uint8_t* out) {
    constexpr int STEP = 32;
    // The tail goes through a zero-padded copy, so every step is whole.
    alignas(32) float tail[STEP] = {};
    const int whole = count / STEP * STEP;
    std::copy(row + whole, row + count, tail);

    const __m256 sign = _mm256_set1_ps(-0.0f);
    __m256 maximum = _mm256_setzero_ps();
    for (int i = 0; i < count; i += 8) {
        const __m256 v =
            i + 8 <= count ? _mm256_loadu_ps(row + i) : _mm256_load_ps(tail + (i - whole));
        maximum = _mm256_max_ps(_mm256_andnot_ps(sign, v), maximum);
    }
    alignas(32) float lanes[8];
    _mm256_store_ps(lanes, maximum);
    const float largest = *std::max_element(lanes, lanes + 8);
    const float scale = largest > 0.0f ? 127.0f / largest : 1.0f;

    const __m256 scale8 = _mm256_set1_ps(scale);
    const __m256i offset = _mm256_set1_epi8(shifted ? static_cast<char>(0x80) : 0);
    // packs interleaves the 128-bit lanes; this puts the 32 bytes back in order.
    const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    for (int i = 0; i < count; i += STEP) {
        const float* source = i + STEP <= count ? row + i : tail;
        const __m256i low =
            _mm256_packs_epi32(quantize8(source, scale8), quantize8(source + 8, scale8));
        const __m256i high =
            _mm256_packs_epi32(quantize8(source + 16, scale8), quantize8(source + 24, scale8));
        const __m256i bytes = _mm256_xor_si256(
            _mm256_permutevar8x32_epi32(_mm256_packs_epi16(low, high), order), offset);
        if (i + STEP <= count) {
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), bytes);
        } else {
            alignas(32) uint8_t last[STEP];
            _mm256_store_si256(reinterpret_cast<__m256i*>(last), bytes);
            std::copy_n(last, count - i, out + i);
        }
    }
    return scale;
}

TESK_AVX2 void avx2_dequantize_row(const int32_t* acc, int count, float row_scale,
                                   const float* weight_scale, const float* bias, float* out) {
    const __m256 row8 = _mm256_set1_ps(row_scale);
    int n = 0;
    for (; n + 8 <= count; n += 8) {
        const __m256 scale = _mm256_mul_ps(row8, _mm256_loadu_ps(weight_scale + n));
        __m256 value = _mm256_div_ps(
            _mm256_cvtepi32_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(acc + n))),
            scale);
        if (bias) value = _mm256_add_ps(value, _mm256_loadu_ps(bias + n));
        _mm256_storeu_ps(out + n, value);
    }
    for (; n < count; ++n) {
        out[n] = static_cast<float>(acc[n]) / (row_scale * weight_scale[n]);
        if (bias) out[n] += bias[n];
    }
}

}  // namespace tesk::whisper
