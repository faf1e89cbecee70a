// LSTM against a plain transcription of ONNX's equations (gate order i, o,
// f, c; biases Wb + Rb), over several steps and batch entries.

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "onnx/graph_builder.h"
#include "onnx/session.h"

namespace tesk::onnx {
namespace {

using testing::GraphBuilder;

// The four sizes all differ, so code that mixes up two axes reads other elements or produces other
// shapes.
constexpr int64_t STEPS = 3, BATCH = 2, INPUT = 5, HIDDEN = 4;

float sigmoid(float v) { return 1.0f / (1.0f + std::exp(-v)); }

// The flat inputs of one LSTM, row-major. Weights and biases are stacked by gate: w has 4 * HIDDEN
// rows of INPUT values, r has 4 * HIDDEN rows of HIDDEN values, and b holds the 4 * HIDDEN values
// of Wb followed by as many of Rb.
struct Lstm {
    std::vector<float> w, r, b, x, h0, c0;

    // Y, then Y_h, then Y_c, flattened.
    std::vector<float> expected() const {
        std::vector<float> h = h0, c = c0, y;
        for (int64_t t = 0; t < STEPS; ++t) {
            // The new hidden state is built aside because each unit's gates read the whole
            // previous state. Writing into h directly would let unit 1 see unit 0's value from the
            // current step.
            std::vector<float> next_h(h.size());
            for (int64_t n = 0; n < BATCH; ++n) {
                for (int64_t j = 0; j < HIDDEN; ++j) {
                    float g[4];
                    for (int64_t gate = 0; gate < 4; ++gate) {
                        // Gate 2, unit 1 gives row 2 * 4 + 1 = 9, so its biases are b[9] and b[16
                        // + 9] = b[25].
                        const int64_t row = gate * HIDDEN + j;
                        float sum = b[row] + b[4 * HIDDEN + row];
                        for (int64_t i = 0; i < INPUT; ++i) sum += w[row * INPUT + i] * x[(t * BATCH + n) * INPUT + i];
                        for (int64_t k = 0; k < HIDDEN; ++k) sum += r[row * HIDDEN + k] * h[n * HIDDEN + k];
                        g[gate] = sum;
                    }
                    // The cell can be updated in place: no gate reads c, and the hidden value
                    // below needs the new cell rather than the old one.
                    float& cell = c[n * HIDDEN + j];
                    cell = sigmoid(g[2]) * cell + sigmoid(g[0]) * std::tanh(g[3]);
                    next_h[n * HIDDEN + j] = sigmoid(g[1]) * std::tanh(cell);
                }
            }
            h = next_h;
            y.insert(y.end(), h.begin(), h.end());
        }
        // After the loop h holds the last step's state, which is appended a second time as Y_h.
        // The result has 3 * 8 + 8 + 8 = 40 values.
        y.insert(y.end(), h.begin(), h.end());
        y.insert(y.end(), c.begin(), c.end());
        return y;
    }
};

std::vector<float> random_values(std::mt19937& rng, size_t n) {
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    std::vector<float> v(n);
    for (float& e : v) e = d(rng);
    return v;
}

class LstmTest : public ::testing::TestWithParam<KernelChoice> {};

TEST_P(LstmTest, MatchesTheOnnxEquationsOverStepsAndBatch) {
    std::mt19937 rng(5);
    // Braced initialisers are evaluated from left to right, so the shared generator fills the
    // members in a fixed order and the fixed seed gives repeatable draws.
    Lstm l{random_values(rng, 4 * HIDDEN * INPUT), random_values(rng, 4 * HIDDEN * HIDDEN),
           random_values(rng, 8 * HIDDEN),         random_values(rng, STEPS * BATCH * INPUT),
           random_values(rng, BATCH * HIDDEN),     random_values(rng, BATCH * HIDDEN)};
    const auto graph = GraphBuilder()
                           .input("x", {STEPS, BATCH, INPUT})
                           .input("h0", {1, BATCH, HIDDEN})
                           .input("c0", {1, BATCH, HIDDEN})
                           .floats("w", {1, 4 * HIDDEN, INPUT}, l.w)
                           .floats("r", {1, 4 * HIDDEN, HIDDEN}, l.r)
                           .floats("b", {1, 8 * HIDDEN}, l.b)
                           .node("LSTM", {"x", "w", "r", "b", "", "h0", "c0"}, {"y", "yh", "yc"},
                                 {{"hidden_size", HIDDEN},
                                  {"direction", std::string("forward")},
                                  {"activations", std::vector<std::string>{"Sigmoid", "Tanh", "Tanh"}}})
                           .output("y")
                           .output("yh")
                           .output("yc")
                           .build();
    auto session = Session::load(graph, "lstm", {GetParam()});
    std::ranges::copy(l.x, session->input(0).begin());
    std::ranges::copy(l.h0, session->input(1).begin());
    std::ranges::copy(l.c0, session->input(2).begin());
    session->run();
    // Y carries an axis of length 1 for the direction. It does not change the flat order, so the
    // values can be compared directly with the reference, which has no such axis.
    EXPECT_EQ(session->outputs()[0].shape, (Shape{STEPS, 1, BATCH, HIDDEN}));
    EXPECT_EQ(session->outputs()[1].shape, (Shape{1, BATCH, HIDDEN}));
    std::vector<float> got;
    // Appending outputs 0, 1 and 2 gives the same Y, Y_h, Y_c sequence that expected() returns.
    for (size_t o = 0; o < 3; ++o) got.insert(got.end(), session->output(o).begin(), session->output(o).end());
    const auto want = l.expected();
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], 2e-6f) << "element " << i;
}

// With weights of 1 and no bias, each gate sums to 0.5 and the output is about 0.174. The large
// recurrence weights of 5 make a nonzero initial hidden state show up clearly in the result.
TEST_P(LstmTest, MissingInitialStatesAndBiasCountAsZero) {
    const auto graph = GraphBuilder()
                           .input("x", {1, 1, 1})
                           .floats("w", {1, 4, 1}, {1, 1, 1, 1})
                           .floats("r", {1, 4, 1}, {5, 5, 5, 5})
                           .node("LSTM", {"x", "w", "r"}, {"y"}, {{"hidden_size", int64_t{1}}})
                           .output("y")
                           .build();
    auto session = Session::load(graph, "lstm", {GetParam()});
    session->input(0)[0] = 0.5f;
    session->run();
    // c = σ(.5)·tanh(.5), h = σ(.5)·tanh(c)
    const float c = sigmoid(0.5f) * std::tanh(0.5f);
    EXPECT_NEAR(session->output(0)[0], sigmoid(0.5f) * std::tanh(c), 1e-6f);
}

INSTANTIATE_TEST_SUITE_P(Kernels, LstmTest, ::testing::Values(KernelChoice::best, KernelChoice::reference));

}  // namespace
}  // namespace tesk::onnx
