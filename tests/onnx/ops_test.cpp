// Each operator on small cases worked out by hand, through a whole session
// (planning, shapes, kernels), with the reference and the optimised kernels.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>

#include "onnx/session.h"
#include "onnx/graph_builder.h"

namespace tesk::onnx {
namespace {

using testing::GraphBuilder;
using Ints = std::vector<int64_t>;

// As a Slice end this means "to the end of the axis", whatever its length. Negated, it serves
// backward slices, where it lies before the first element.
constexpr int64_t END = std::numeric_limits<int64_t>::max();

// Counting values equal their own flat index when start is 0, so an expected list shows directly
// which element moved where.
std::vector<float> iota(size_t n, float start = 0.0f) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = start + static_cast<float>(i);
    return v;
}

// One graph with its inputs and the result wanted for "y". The keys of inputs are graph input
// names; constants belong in the graph itself. An empty shape stands for a scalar, which still has
// one expected value.
struct OpCase {
    const char* name;
    GraphBuilder graph;
    std::map<std::string, std::vector<float>> inputs;
    Shape shape;  // of the output "y"
    std::vector<float> expected;
};

// Builds the table afresh on each call. Output "y" is the one compared; in the Split cases it is a
// later part, so a kernel that always started at the first element would fail. SplitEqualParts
// cuts four elements into four outputs and checks the third, which holds the value 2.
std::vector<OpCase> op_cases() {
    // The sigmoid of 1. By symmetry the sigmoid of -1 is 1 - s1, so one constant serves both
    // expected values.
    const float s1 = 1.0f / (1.0f + std::exp(-1.0f));
    // Some cases traced. SliceWithOpenEndAndAxes starts at column 1 with step 2, taking columns 1
    // and 3 of each row: 1, 3, 5, 7. PadWithConstant lists the begins of both axes and then the
    // ends, so {0, 1, 1, 0} adds a column in front and a row below.
    // ReshapeCopiesZeroAndInfersMinusOne keeps 2 and infers 24 / 2 = 12. In
    // ConvStridedPaddedWithBias the windows start at -1, 1 and 3: the first filter sums them to 3,
    // 9, 9, and the second picks the centres 1, 3, 5 and adds 100.
    return {
        {"SqueezeGivenAxes",
         GraphBuilder().input("x", {1, 2, 1, 2}).node("Squeeze", {"x"}, {"y"}, {{"axes", Ints{0, -2}}}).output("y"),
         {{"x", iota(4)}}, {2, 2}, iota(4)},
        {"SqueezeAllOnes", GraphBuilder().input("x", {1, 3, 1}).node("Squeeze", {"x"}, {"y"}).output("y"),
         {{"x", iota(3)}}, {3}, iota(3)},
        {"SqueezeAxesAsInputFromOpset13",
         GraphBuilder(13).input("x", {2, 1}).ints("a", {1}).node("Squeeze", {"x", "a"}, {"y"}).output("y"),
         {{"x", iota(2)}}, {2}, iota(2)},
        {"UnsqueezeNegativeAxis",
         GraphBuilder().input("x", {2, 3}).node("Unsqueeze", {"x"}, {"y"}, {{"axes", Ints{0, -1}}}).output("y"),
         {{"x", iota(6)}}, {1, 2, 3, 1}, iota(6)},
        {"ReshapeCopiesZeroAndInfersMinusOne",
         GraphBuilder().input("x", {2, 3, 4}).ints("s", {0, -1}).node("Reshape", {"x", "s"}, {"y"}).output("y"),
         {{"x", iota(24)}}, {2, 12}, iota(24)},
        {"TransposeReordersAxes",
         GraphBuilder().input("x", {2, 3}).node("Transpose", {"x"}, {"y"}, {{"perm", Ints{1, 0}}}).output("y"),
         {{"x", iota(6)}}, {3, 2}, {0, 3, 1, 4, 2, 5}},
        {"TransposeDefaultReverses",
         GraphBuilder().input("x", {1, 2, 2}).node("Transpose", {"x"}, {"y"}).output("y"),
         {{"x", iota(4)}}, {2, 2, 1}, {0, 2, 1, 3}},
        {"SliceWithOpenEndAndAxes",
         GraphBuilder().input("x", {2, 4}).ints("b", {1}).ints("e", {END}).ints("a", {-1}).ints("st", {2})
             .node("Slice", {"x", "b", "e", "a", "st"}, {"y"}).output("y"),
         {{"x", iota(8)}}, {2, 2}, {1, 3, 5, 7}},
        {"SliceBackwards",
         GraphBuilder().input("x", {5}).ints("b", {-1}).ints("e", {-END}).ints("a", {0}).ints("st", {-2})
             .node("Slice", {"x", "b", "e", "a", "st"}, {"y"}).output("y"),
         {{"x", iota(5)}}, {3}, {4, 2, 0}},
        {"PadWithConstant",
         GraphBuilder().input("x", {1, 2}).ints("p", {0, 1, 1, 0}).floats("v", {}, {9})
             .node("Pad", {"x", "p", "v"}, {"y"}).output("y"),
         {{"x", {1, 2}}}, {2, 3}, {9, 1, 2, 9, 9, 9}},
        {"ConcatLastAxis",
         GraphBuilder().input("a", {2, 1}).input("b", {2, 2})
             .node("Concat", {"a", "b"}, {"y"}, {{"axis", int64_t{-1}}}).output("y"),
         {{"a", {10, 20}}, {"b", iota(4)}}, {2, 3}, {10, 0, 1, 20, 2, 3}},
        {"SplitSecondPartBySizes",
         GraphBuilder().input("x", {2, 3}).node("Split", {"x"}, {"u", "y"}, {{"axis", int64_t{1}}, {"split", Ints{1, 2}}})
             .output("y"),
         {{"x", iota(6)}}, {2, 2}, {1, 2, 4, 5}},
        {"SplitEqualParts",
         GraphBuilder().input("x", {4}).node("Split", {"x"}, {"u", "v", "y", "w"}).output("y"),
         {{"x", iota(4)}}, {1}, {2}},
        {"AddBroadcastsRow",
         GraphBuilder().input("a", {2, 3}).floats("b", {3}, {10, 20, 30}).node("Add", {"a", "b"}, {"y"}).output("y"),
         {{"a", iota(6)}}, {2, 3}, {10, 21, 32, 13, 24, 35}},
        {"SubScalar",
         GraphBuilder().input("a", {3}).floats("b", {}, {1}).node("Sub", {"a", "b"}, {"y"}).output("y"),
         {{"a", iota(3)}}, {3}, {-1, 0, 1}},
        {"MulOuterBroadcast",
         GraphBuilder().input("a", {2, 1}).input("b", {1, 3}).node("Mul", {"a", "b"}, {"y"}).output("y"),
         {{"a", {1, 2}}, {"b", {1, 2, 3}}}, {2, 3}, {1, 2, 3, 2, 4, 6}},
        {"DivSameShape",
         GraphBuilder().input("a", {2}).input("b", {2}).node("Div", {"a", "b"}, {"y"}).output("y"),
         {{"a", {1, 9}}, {"b", {4, 3}}}, {2}, {0.25f, 3}},
        {"Sqrt", GraphBuilder().input("x", {3}).node("Sqrt", {"x"}, {"y"}).output("y"), {{"x", {0, 4, 2.25f}}},
         {3}, {0, 2, 1.5f}},
        {"Sigmoid", GraphBuilder().input("x", {3}).node("Sigmoid", {"x"}, {"y"}).output("y"),
         {{"x", {0, 1, -1}}}, {3}, {0.5f, s1, 1 - s1}},
        {"Tanh", GraphBuilder().input("x", {3}).node("Tanh", {"x"}, {"y"}).output("y"), {{"x", {0, 0.5f, -3}}},
         {3}, {0, std::tanh(0.5f), std::tanh(-3.0f)}},
        {"ReduceMeanLastAxisKeepsDims",
         GraphBuilder().input("x", {2, 3}).node("ReduceMean", {"x"}, {"y"}, {{"axes", Ints{-1}}}).output("y"),
         {{"x", iota(6)}}, {2, 1}, {1, 4}},
        {"ReduceMeanEverythingWithoutKeepdims",
         GraphBuilder().input("x", {2, 2}).node("ReduceMean", {"x"}, {"y"}, {{"keepdims", int64_t{0}}}).output("y"),
         {{"x", iota(4)}}, {}, {1.5f}},
        {"MatMulConstantMatrix",
         GraphBuilder().input("a", {1, 2, 3}).floats("b", {3, 2}, iota(6)).node("MatMul", {"a", "b"}, {"y"}).output("y"),
         {{"a", iota(6)}}, {1, 2, 2}, {10, 13, 28, 40}},
        {"MatMulComputedMatrix",
         GraphBuilder().input("a", {2}).input("b", {2, 2}).node("MatMul", {"a", "b"}, {"y"}).output("y"),
         {{"a", {1, 2}}, {"b", {1, 2, 3, 4}}}, {2}, {7, 10}},
        // y[m][p] = bias[m] + Σ_c Σ_t w[m][c][t] · x[c][2p + t − 1]
        {"ConvStridedPaddedWithBias",
         GraphBuilder().input("x", {1, 1, 5}).floats("w", {2, 1, 3}, {1, 1, 1, 0, 1, 0}).floats("b", {2}, {0, 100})
             .node("Conv", {"x", "w", "b"}, {"y"}, {{"pads", Ints{1, 1}}, {"strides", Ints{2}}, {"kernel_shape", Ints{3}}})
             .output("y"),
         {{"x", {1, 2, 3, 4, 5}}}, {1, 2, 3}, {3, 9, 9, 101, 103, 105}},
        {"ConvValidAcrossChannels",
         GraphBuilder().input("x", {1, 2, 1}).floats("w", {3, 2, 1}, iota(6))
             .node("Conv", {"x", "w"}, {"y"}, {{"auto_pad", std::string("VALID")}}).output("y"),
         {{"x", {1, 10}}}, {1, 3, 1}, {10, 32, 54}},
    };
}

class OpTest : public ::testing::TestWithParam<KernelChoice> {};

// Loads a new session for each case with the kernels under test. A failed ASSERT ends the whole
// test, so later cases are then not run, whereas a failed EXPECT lets them continue.
TEST_P(OpTest, EveryCaseComputesItsExpectedOutput) {
    for (const OpCase& c : op_cases()) {
        SCOPED_TRACE(c.name);
        auto session = Session::load(c.graph.build(), c.name, {GetParam()});
        for (const auto& [name, values] : c.inputs) {
            // The lookup result is dereferenced directly, so each name in a case's inputs must be
            // an input of its graph.
            auto buffer = session->input(*session->find_input(name));
            // Must hold before the copy, which would otherwise write past the session's buffer
            // when a case lists too many values.
            ASSERT_EQ(buffer.size(), values.size());
            std::copy(values.begin(), values.end(), buffer.begin());
        }
        session->run();
        EXPECT_EQ(session->outputs()[0].shape, c.shape);
        const auto out = session->output(0);
        // Stops here on a size mismatch because the loop below indexes the expected values by the
        // output's length.
        ASSERT_EQ(out.size(), c.expected.size());
        // The tolerance is absolute. Above 16, neighbouring floats lie further apart than 1e-6, so
        // results such as 105 have to match exactly.
        for (size_t i = 0; i < out.size(); ++i) EXPECT_NEAR(out[i], c.expected[i], 1e-6f) << "element " << i;
    }
}

// Runs the whole table once per kernel choice, so both are held to the same hand-computed values.
INSTANTIATE_TEST_SUITE_P(Kernels, OpTest, ::testing::Values(KernelChoice::best, KernelChoice::reference));

}  // namespace
}  // namespace tesk::onnx
