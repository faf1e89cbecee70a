// Loading: what the executor refuses (with a message naming the reason),
// execution order, and runs that allocate nothing once loaded.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <limits>
#include <new>

#include "onnx/graph_builder.h"
#include "onnx/onnx_error.h"
#include "onnx/session.h"

// Counts every allocation of the test binary while `counting` is set.
namespace {
// Atomic because operator new can be called from any thread. Both variables are
// constant-initialised, so they are ready even for allocations made while other static objects are
// being constructed.
std::atomic<bool> counting{false};
std::atomic<int> allocations{0};
}  // namespace

// Replaces the global operator for the whole binary, standard library containers included. The
// default array and nothrow forms forward here, so they are counted too.
void* operator new(size_t size) {
    if (counting) ++allocations;
    // A request for zero bytes must still yield a non-null pointer, but malloc(0) may return null,
    // which would look like exhausted memory. Hence at least one byte is requested.
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
// Not inlined, so that the compiler does not pair a new it cannot see with free.
__attribute__((noinline)) void operator delete(void* p) noexcept { std::free(p); }
// The sized form has to match the replaced new as well: the memory came from malloc, so it goes
// back through free, which needs no size.
__attribute__((noinline)) void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace tesk::onnx {
namespace {

using testing::GraphBuilder;
using Ints = std::vector<int64_t>;

// The weights are laid out for two input features and one hidden unit: W is [1, 4, 2] and R is [1,
// 4, 1], with four gates of one row each. A caller that passes hidden_size 1 gets matching
// weights, so a refusal then comes from the other attributes it adds.
GraphBuilder lstm_graph(std::map<std::string, AttributeValue> attributes, int64_t input_shape_steps = 1) {
    return GraphBuilder()
        .input("x", {input_shape_steps, 1, 2})
        .floats("w", {1, 4, 2}, std::vector<float>(8, 0.1f))
        .floats("r", {1, 4, 1}, std::vector<float>(4, 0.1f))
        .node("LSTM", {"x", "w", "r"}, {"y"}, std::move(attributes))
        .output("y");
}

// A graph that must not load, with the fragment of the error that tells its reason from other
// refusals.
struct Refusal {
    const char* name;
    GraphBuilder graph;
    const char* message;  // must appear in the error
};

// Each graph has one reason to be refused. Node names in the messages come from the builder, so
// the first Squeeze is "Squeeze0". LstmWeightsOfWrongShape asks for two hidden units, which would
// need 4 * 2 = 8 rows in W where the helper supplies 4. In Cycle, the Add needs b from the Sqrt,
// which in turn needs a from the Add, so neither can go first. OutputOfAnotherShape passes true
// for has_shape, so its declared [3] is compared with the computed [2].
std::vector<Refusal> refusals() {
    return {
        {"UnknownOperator", GraphBuilder().input("x", {2}).node("Gemm", {"x", "x"}, {"y"}).output("y"),
         "operator 'Gemm'"},
        {"OperatorOfAnotherDomain",
         GraphBuilder().input("x", {2}).node("FusedMatMul", {"x", "x"}, {"y"}, {}, "com.microsoft").output("y"),
         "operator 'com.microsoft.FusedMatMul'"},
        {"UnknownAttribute",
         GraphBuilder().input("x", {1, 2}).node("Squeeze", {"x"}, {"y"}, {{"bogus", int64_t{1}}}).output("y"),
         "Squeeze node 'Squeeze0': attribute 'bogus' is not supported"},
        {"LstmClip", lstm_graph({{"hidden_size", int64_t{1}}, {"clip", 3.0f}}), "attribute 'clip' is not supported"},
        {"LstmBidirectional", lstm_graph({{"hidden_size", int64_t{1}}, {"direction", std::string("bidirectional")}}),
         "direction 'bidirectional' is not supported"},
        {"LstmOtherActivations",
         lstm_graph({{"hidden_size", int64_t{1}},
                     {"activations", std::vector<std::string>{"Relu", "Tanh", "Tanh"}}}),
         "activations other than"},
        {"LstmWeightsOfWrongShape", lstm_graph({{"hidden_size", int64_t{2}}}), "W has shape [1, 4, 2]"},
        {"PadReflect",
         GraphBuilder().input("x", {2}).ints("p", {1, 1})
             .node("Pad", {"x", "p"}, {"y"}, {{"mode", std::string("reflect")}}).output("y"),
         "mode 'reflect' is not supported"},
        {"ReshapeToComputedShape",
         GraphBuilder().input("x", {2}).input("s", {1}).node("Reshape", {"x", "s"}, {"y"}).output("y"),
         "input 's' must be a constant int64 tensor"},
        {"BroadcastMismatch",
         GraphBuilder().input("a", {2}).input("b", {3}).node("Add", {"a", "b"}, {"y"}).output("y"),
         "shapes [2] and [3] do not broadcast"},
        {"DynamicInputShape", GraphBuilder().input("x", {-1, 2}).node("Sqrt", {"x"}, {"y"}).output("y"),
         "input 'x' has no fixed shape"},
        {"ValueFromNowhere", GraphBuilder().input("x", {2}).node("Add", {"x", "ghost"}, {"y"}).output("y"),
         "reads 'ghost', which no node, initializer or input provides"},
        {"Cycle",
         GraphBuilder().input("x", {2}).node("Add", {"x", "b"}, {"a"}).node("Sqrt", {"a"}, {"b"}).output("b"),
         "the graph has a cycle"},
        {"OutputNobodyComputes", GraphBuilder().input("x", {2}).node("Sqrt", {"x"}, {"y"}).output("z"),
         "output 'z' is computed by no node"},
        {"OutputOfAnotherShape", GraphBuilder().input("x", {2}).node("Sqrt", {"x"}, {"y"}).output("y", {3}, true),
         "output 'y' is declared [3] but computes as [2]"},
    };
}

TEST(SessionTest, RefusesWhatItCannotRunAndSaysWhy) {
    for (const Refusal& r : refusals()) {
        SCOPED_TRACE(r.name);
        try {
            // Loading alone must throw; no case gets as far as a run.
            Session::load(r.graph.build(), "test.onnx");
            ADD_FAILURE() << "loaded";
        } catch (const OnnxError& e) {
            EXPECT_NE(std::string(e.what()).find(r.message), std::string::npos) << e.what();
            // Searching backwards from position 0 can match only at the start, so this checks that
            // the message begins with the name given to load.
            EXPECT_EQ(std::string(e.what()).rfind("test.onnx: ", 0), 0u) << e.what();
        }
    }
}

// The Mul is listed first but reads "a", which the Add after it produces. Inputs 1 and 3 become 2
// and 6 in the Add, then 4 and 36 in the Mul.
TEST(SessionTest, RunsNodesInDependencyOrderWhateverTheFileOrder) {
    const auto graph = GraphBuilder()
                           .input("x", {2})
                           .node("Mul", {"a", "a"}, {"y"})
                           .node("Add", {"x", "x"}, {"a"})
                           .output("y")
                           .build();
    auto session = Session::load(graph, "order");
    session->input(0)[0] = 1.0f;
    session->input(0)[1] = 3.0f;
    session->run();
    EXPECT_EQ(std::vector<float>(session->output(0).begin(), session->output(0).end()),
              (std::vector<float>{4.0f, 36.0f}));
}

// The graph computes diff before sum but declares sum first, so output 0 must follow the
// declarations and not the nodes. Subtraction also exposes swapped inputs: 5 - 2 is 3, the other
// way round -3.
TEST(SessionTest, OutputsComeInTheModelsOrderAndInputsByName) {
    const auto graph = GraphBuilder()
                           .input("first", {1})
                           .input("second", {1})
                           .node("Sub", {"first", "second"}, {"diff"})
                           .node("Add", {"first", "second"}, {"sum"})
                           .output("sum")
                           .output("diff")
                           .build();
    auto session = Session::load(graph, "order");
    // An unknown name gives a result that tests false, so callers can check it before
    // dereferencing.
    EXPECT_FALSE(session->find_input("third"));
    // The inputs are filled in the reverse of their declared order, so the test relies on the
    // lookup by name and not on position.
    session->input(*session->find_input("second"))[0] = 2.0f;
    session->input(*session->find_input("first"))[0] = 5.0f;
    session->run();
    EXPECT_EQ(session->outputs()[0].name, "sum");
    EXPECT_EQ(session->output(0)[0], 7.0f);
    EXPECT_EQ(session->output(1)[0], 3.0f);
}

// Shapes along the two branches: y is [1, 1, 1, 3], squeezed and transposed to [1, 3, 1]; the Conv
// makes 4 channels, the Slice keeps channels 1 to 3, and the Split leaves d2 as [1, 2, 1]. The
// other branch flattens yc to [1, 3], and after the Unsqueeze it is joined with yh along axis 1,
// giving z the shape [1, 2, 3].
TEST(SessionTest, RunAllocatesNothingOnceLoaded) {
    // Every kind of operator the DTLN networks use, in one graph.
    const auto graph = GraphBuilder()
                           .input("x", {1, 1, 4})
                           .input("h", {1, 1, 3})
                           .floats("w", {1, 12, 4}, std::vector<float>(48, 0.05f))
                           .floats("r", {1, 12, 3}, std::vector<float>(36, -0.05f))
                           .floats("k", {4, 3, 1}, std::vector<float>(12, 0.5f))
                           .floats("m", {3, 3}, std::vector<float>(9, 0.25f))
                           .ints("pads", {0, 0, 0, 0, 0, 0})
                           .ints("shape", {1, 3})
                           .ints("b", {0, 1, 0})
                           .ints("e", {std::numeric_limits<int64_t>::max(), 4, std::numeric_limits<int64_t>::max()})
                           .node("LSTM", {"x", "w", "r", "", "", "h", "h"}, {"y", "yh", "yc"},
                                 {{"hidden_size", int64_t{3}}})
                           .node("Squeeze", {"y"}, {"s"}, {{"axes", Ints{1}}})
                           .node("Transpose", {"s"}, {"t"}, {{"perm", Ints{1, 2, 0}}})
                           .node("Conv", {"t", "k"}, {"c"}, {{"kernel_shape", Ints{1}}})
                           .node("Pad", {"c", "pads"}, {"p"})
                           .node("Slice", {"p", "b", "e"}, {"sl"})
                           .node("ReduceMean", {"sl"}, {"mean"}, {{"axes", Ints{-1}}})
                           .node("Sub", {"sl", "mean"}, {"d"})
                           .node("Reshape", {"yc", "shape"}, {"flat"})
                           .node("MatMul", {"flat", "m"}, {"mm"})
                           .node("Sigmoid", {"mm"}, {"sg"})
                           .node("Tanh", {"sg"}, {"th"})
                           .node("Sqrt", {"th"}, {"sq"})
                           .node("Div", {"sq", "sg"}, {"dv"})
                           .node("Unsqueeze", {"dv"}, {"u"}, {{"axes", Ints{0}}})
                           .node("Split", {"d"}, {"d1", "d2"}, {{"axis", int64_t{1}}, {"split", Ints{1, 2}}})
                           .node("Concat", {"u", "yh"}, {"cat"}, {{"axis", int64_t{1}}})
                           .node("Mul", {"cat", "cat"}, {"z"})
                           .output("z")
                           .output("d2")
                           .build();
    // Loading is counted as a check on the counter itself: it must allocate, so a count of zero
    // would mean the replaced operator is not in effect and the final assertion would prove
    // nothing.
    counting = true;
    auto session = Session::load(graph, "all ops");
    counting = false;
    // The exchange also resets the count, so the allocations made by loading do not carry over
    // into the measurement below.
    ASSERT_GT(allocations.exchange(0), 0) << "the counting operator new is not in use";
    for (float& v : session->input(0)) v = 0.3f;
    // One run goes uncounted first, so the measurement covers repeated runs.
    session->run();
    counting = true;
    // Nothing but the runs stands between the two switches, since test macros or other code could
    // allocate and be counted by mistake.
    for (int i = 0; i < 10; ++i) session->run();
    counting = false;
    EXPECT_EQ(allocations.load(), 0);
}

}  // namespace
}  // namespace tesk::onnx
