// The AVX2+FMA kernels against the reference ones, over sizes that exercise
// whole panels, partial panels and vector tails, and inputs from zero to far
// beyond where the activations saturate.

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>
#include <random>

#include "core/avx2_math.h"
#include "onnx/kernels.h"

namespace tesk::onnx {
namespace {

class KernelsTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!simd::cpu_has_avx2_fma()) GTEST_SKIP() << "this CPU has no AVX2+FMA; only the reference kernels run";
    }
    const Kernels& fast = kernels(KernelChoice::best);
    const Kernels& plain = kernels(KernelChoice::reference);
};

TEST_F(KernelsTest, PackedVectorMatrixProductMatchesThePlainLoop) {
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    for (int64_t rows : {1, 3, 128, 385}) {
        for (int64_t cols : {1, 7, 8, 31, 32, 33, 257, 512}) {
            std::vector<float> b(static_cast<size_t>(rows * cols)), x(static_cast<size_t>(rows));
            for (float& v : b) v = d(rng);
            for (float& v : x) v = d(rng);
            std::vector<float> start(static_cast<size_t>(cols));
            for (float& v : start) v = d(rng);
            auto want = start, got = start, got_plain = start;
            plain.vec_mat_add(x.data(), b.data(), rows, cols, want.data());
            const PackedMatrix packed = pack_matrix(b.data(), rows, cols);
            fast.packed_vec_mat_add(x.data(), packed, got.data());
            plain.packed_vec_mat_add(x.data(), packed, got_plain.data());
            for (int64_t n = 0; n < cols; ++n) {
                ASSERT_NEAR(got[n], want[n], 1e-5f) << rows << "x" << cols << " column " << n;
                ASSERT_NEAR(got_plain[n], want[n], 1e-5f) << rows << "x" << cols << " column " << n;
            }
        }
    }
}

// Infinities saturate (the vector exponential clamps at e^±88, so sigmoid(-inf)
// is about 1e-38 rather than 0). NaN is left out: the vector versions give a
// number for it where the library gives NaN. Lengths around the vector width
// and none at all, with a guard after the values that must stay as it is.
TEST_F(KernelsTest, ActivationsMatchTheLibraryFunctions) {
    constexpr float INF = std::numeric_limits<float>::infinity();
    constexpr float GUARD = 12345.0f;
    std::vector<float> in = {0.0f, -0.0f, INF, -INF, 1e-40f, -1e-40f, FLT_MAX, -FLT_MAX, 0.5f};
    for (float v = -100.0f; v <= 100.0f; v += 0.37f) in.push_back(v);
    for (float v : {1e-8f, -1e-8f, 1e-3f, 88.0f, -88.0f, 89.0f, -89.0f, 1e30f, -1e30f})
        in.push_back(v);
    in.push_back(0.5f);  // a tail shorter than a vector
    for (const auto count : {int64_t{0}, int64_t{1}, int64_t{7}, int64_t{8}, int64_t{9},
                             static_cast<int64_t>(in.size())}) {
        const auto n = static_cast<size_t>(count);
        std::vector<float> sig(n + 8, GUARD), th(n + 8, GUARD), sig_ref(n), th_ref(n);
        fast.sigmoid(in.data(), sig.data(), count);
        fast.tanh(in.data(), th.data(), count);
        plain.sigmoid(in.data(), sig_ref.data(), count);
        plain.tanh(in.data(), th_ref.data(), count);
        for (size_t i = 0; i < n; ++i) {
            EXPECT_NEAR(sig[i], sig_ref[i], 2e-7f) << "sigmoid(" << in[i] << ")";
            EXPECT_NEAR(th[i], th_ref[i], 2e-7f) << "tanh(" << in[i] << ")";
        }
        for (size_t i = n; i < n + 8; ++i) {
            ASSERT_EQ(sig[i], GUARD) << "sigmoid wrote past " << count << " values";
            ASSERT_EQ(th[i], GUARD) << "tanh wrote past " << count << " values";
        }
        // In place, as the LSTM uses them.
        std::vector<float> inplace(in.begin(), in.begin() + count);
        fast.tanh(inplace.data(), inplace.data(), count);
        EXPECT_EQ(inplace, std::vector<float>(th.begin(), th.begin() + count));
    }
}

}  // namespace
}  // namespace tesk::onnx
