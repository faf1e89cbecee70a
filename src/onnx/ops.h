#pragma once
// The operators: each one checks a node against what it supports, fixes the
// shapes of its outputs, allocates them and returns the kernel that computes
// them. Planning happens once, when a session loads; a kernel then runs on
// every Session::run without allocating. Used by the session's thread only.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "onnx/graph.h"
#include "onnx/kernels.h"

namespace tesk::onnx {

// One tensor of a session. Buffers are sized once while planning and never
// resized, so kernels keep raw pointers into them.
struct TensorSlot {
    std::string name;
    DataType type = DataType::float32;
    Shape shape;
    bool constant = false;  // an initializer: its values are known while planning
    std::vector<float> floats;
    std::vector<int64_t> ints;
};

using KernelFn = std::function<void()>;

// What a planner sees of its node.
class NodeContext {
public:
    NodeContext(const Node& node, std::string_view origin, int64_t opset, const Kernels& kernels,
                std::vector<TensorSlot*> inputs, std::vector<TensorSlot*> outputs);

    const Node& node() const { return _node; }
    int64_t opset() const { return _opset; }
    const Kernels& kernels() const { return _kernels; }

    // Inputs: `index` counts omitted optional inputs too.
    bool has_input(size_t index) const;
    const TensorSlot& input(size_t index) const;  // fails when absent
    const float* float_input(size_t index) const;  // fails when absent or not float32
    const Shape& input_shape(size_t index) const { return input(index).shape; }
    // The values of a constant int64 input; fails when it is computed at run time.
    std::vector<int64_t> constant_ints(size_t index) const;
    // The values of a constant float32 input; fails when it is computed at run time.
    const std::vector<float>& constant_floats(size_t index) const;

    size_t output_count() const { return _outputs.size(); }
    // Fixes the shape of output `index`, allocates it (zeroed) and returns its data.
    float* make_output(size_t index, const Shape& shape);

    // Fails naming the first attribute of the node that is not in `known`.
    void allow_attributes(std::initializer_list<std::string_view> known) const;
    int64_t attr_int(std::string_view name, int64_t fallback) const;
    float attr_float(std::string_view name, float fallback) const;
    std::string attr_string(std::string_view name, std::string_view fallback) const;
    std::optional<std::vector<int64_t>> attr_ints(std::string_view name) const;
    std::optional<std::vector<std::string>> attr_strings(std::string_view name) const;

    // Throws OnnxError "<origin>: <op> node '<name>': <message>".
    [[noreturn]] void fail(std::string_view message) const;

    // An axis given relative to `rank` (negative counts from the end), checked.
    int64_t normalise_axis(int64_t axis, int64_t rank) const;

private:
    const AttributeValue* attribute(std::string_view name) const;

    const Node& _node;
    std::string _origin;
    int64_t _opset;
    const Kernels& _kernels;
    std::vector<TensorSlot*> _inputs;
    std::vector<TensorSlot*> _outputs;
};

using OpPlanner = KernelFn (*)(NodeContext&);
using OpTable = std::map<std::string, OpPlanner, std::less<>>;

void add_layout_ops(OpTable& table);  // ops_layout.cpp
void add_math_ops(OpTable& table);    // ops_math.cpp
void add_linear_ops(OpTable& table);  // ops_linear.cpp
void add_lstm_op(OpTable& table);     // ops_lstm.cpp

// Every operator of the default domain the executor runs.
const OpTable& op_table();

// Row-major strides of a shape, in elements.
std::vector<int64_t> strides_of(const Shape& shape);

// Calls `visit(index)` for every multi-index of `shape` in row-major order.
void for_each_index(const Shape& shape, const std::function<void(const std::vector<int64_t>&)>& visit);

}  // namespace tesk::onnx
