/*
 * Gives operator planners checked access to their node and holds the helpers they share for shapes
 * and indices. A planner asks its NodeContext for attributes, constants, shapes and input
 * pointers, then calls make_output to fix and allocate a result; a request the node cannot meet
 * ends in fail, which throws with the node's name. Constant values can be read while planning,
 * whereas other inputs offer just their shape and a pointer for the kernel to read later. op_table
 * gathers the planners by operator name.
 */
#include "onnx/ops.h"

#include <fmt/format.h>

#include "onnx/onnx_error.h"

namespace tesk::onnx {

// `node` and `kernels` are held by reference and the slots by plain pointer, so they must outlive
// this object; `origin` is copied. A null entry in `inputs` stands for an omitted optional input.
NodeContext::NodeContext(const Node& node, std::string_view origin, int64_t opset, const Kernels& kernels,
                         std::vector<TensorSlot*> inputs, std::vector<TensorSlot*> outputs)
    : _node(node), _origin(origin), _opset(opset), _kernels(kernels), _inputs(std::move(inputs)),
      _outputs(std::move(outputs)) {}

void NodeContext::fail(std::string_view message) const {
    throw OnnxError(fmt::format("{}: {} node '{}': {}", _origin, _node.op_type, _node.name, message));
}

bool NodeContext::has_input(size_t index) const { return index < _inputs.size() && _inputs[index] != nullptr; }

const TensorSlot& NodeContext::input(size_t index) const {
    // Messages count from 1, while `index` counts from 0.
    if (!has_input(index)) fail(fmt::format("input {} is missing", index + 1));
    return *_inputs[index];
}

// Accepts inputs that are computed at run time: the pointer is already valid, but the values
// behind it are there only once the producing kernel has run.
const float* NodeContext::float_input(size_t index) const {
    const TensorSlot& slot = input(index);
    if (slot.type != DataType::float32) fail(fmt::format("input '{}' is not float32", slot.name));
    return slot.floats.data();
}

// Returns a copy, which the caller may change; plan_reshape resolves its 0 and -1 entries right in
// it.
std::vector<int64_t> NodeContext::constant_ints(size_t index) const {
    const TensorSlot& slot = input(index);
    if (!slot.constant || slot.type != DataType::int64) {
        fail(fmt::format("input '{}' must be a constant int64 tensor (an initializer)", slot.name));
    }
    return slot.ints;
}

const std::vector<float>& NodeContext::constant_floats(size_t index) const {
    const TensorSlot& slot = input(index);
    if (!slot.constant || slot.type != DataType::float32) {
        fail(fmt::format("input '{}' must be a constant float32 tensor (an initializer)", slot.name));
    }
    return slot.floats;
}

// Call it once per output: a second call may reallocate the buffer and leave earlier pointers
// dangling.
float* NodeContext::make_output(size_t index, const Shape& shape) {
    if (index >= _outputs.size()) fail(fmt::format("has no output {}", index + 1));
    for (int64_t dim : shape) {
        // Checked before allocating, since a negative count cast to size_t would become a huge
        // size. Planners such as Pad rely on this when their arithmetic drops below 0.
        if (dim < 0) fail(fmt::format("output shape {} is invalid", shape_text(shape)));
    }
    TensorSlot& slot = *_outputs[index];
    slot.type = DataType::float32;
    slot.shape = shape;
    slot.floats.assign(static_cast<size_t>(element_count(shape)), 0.0f);
    return slot.floats.data();
}

const AttributeValue* NodeContext::attribute(std::string_view name) const {
    const auto it = _node.attributes.find(std::string(name));
    return it == _node.attributes.end() ? nullptr : &it->second;
}

// Refusing an unknown attribute stops the model at load time; ignoring it could give wrong results
// with no sign of why.
void NodeContext::allow_attributes(std::initializer_list<std::string_view> known) const {
    for (const auto& [name, value] : _node.attributes) {
        bool found = false;
        for (auto k : known) found = found || k == name;
        if (!found) fail(fmt::format("attribute '{}' is not supported", name));
    }
}

int64_t NodeContext::attr_int(std::string_view name, int64_t fallback) const {
    const AttributeValue* value = attribute(name);
    if (!value) return fallback;
    if (const auto* i = std::get_if<int64_t>(value)) return *i;
    fail(fmt::format("attribute '{}' is not an integer", name));
}

float NodeContext::attr_float(std::string_view name, float fallback) const {
    const AttributeValue* value = attribute(name);
    if (!value) return fallback;
    if (const auto* f = std::get_if<float>(value)) return *f;
    fail(fmt::format("attribute '{}' is not a float", name));
}

std::string NodeContext::attr_string(std::string_view name, std::string_view fallback) const {
    const AttributeValue* value = attribute(name);
    if (!value) return std::string(fallback);
    if (const auto* s = std::get_if<std::string>(value)) return *s;
    fail(fmt::format("attribute '{}' is not a string", name));
}

// nullopt means the attribute is absent, which differs from a list that is present but empty.
std::optional<std::vector<int64_t>> NodeContext::attr_ints(std::string_view name) const {
    const AttributeValue* value = attribute(name);
    if (!value) return std::nullopt;
    if (const auto* ints = std::get_if<std::vector<int64_t>>(value)) return *ints;
    fail(fmt::format("attribute '{}' is not a list of integers", name));
}

std::optional<std::vector<std::string>> NodeContext::attr_strings(std::string_view name) const {
    const AttributeValue* value = attribute(name);
    if (!value) return std::nullopt;
    if (const auto* strings = std::get_if<std::vector<std::string>>(value)) return *strings;
    fail(fmt::format("attribute '{}' is not a list of strings", name));
}

// For rank 4 the accepted range is -4 to 3, and -1 becomes 3. Rank 0 has no valid axis, so a
// scalar always fails here.
int64_t NodeContext::normalise_axis(int64_t axis, int64_t rank) const {
    if (axis < -rank || axis >= rank) fail(fmt::format("axis {} is out of range for rank {}", axis, rank));
    return axis < 0 ? axis + rank : axis;
}

const OpTable& op_table() {
    // Built on the first call and shared from then on; C++ guarantees that a local static is
    // initialised just once, even with several threads calling.
    static const OpTable table = [] {
        OpTable t;
        add_layout_ops(t);
        add_math_ops(t);
        add_linear_ops(t);
        add_lstm_op(t);
        return t;
    }();
    return table;
}

std::vector<int64_t> strides_of(const Shape& shape) {
    std::vector<int64_t> strides(shape.size(), 1);
    // Runs from the last axis to the first, each stride being the one after it times that axis's
    // size: [2, 3, 4] gives [12, 4, 1]. For rank 0 or 1 the body does not run.
    for (size_t i = shape.size(); i-- > 1;) strides[i - 1] = strides[i] * shape[i];
    return strides;
}

// The same vector is passed on each call and changed between calls, so `visit` must copy the index
// if it wants to keep it.
void for_each_index(const Shape& shape, const std::function<void(const std::vector<int64_t>&)>& visit) {
    const int64_t count = element_count(shape);
    std::vector<int64_t> index(shape.size(), 0);
    for (int64_t n = 0; n < count; ++n) {
        visit(index);
        // Counts like an odometer: the last axis goes up, and on reaching its size it returns to 0
        // and carries to the axis before it. Shape [2, 3] gives [0,0], [0,1], [0,2], [1,0] and so
        // on.
        for (size_t axis = shape.size(); axis-- > 0;) {
            if (++index[axis] < shape[axis]) break;
            index[axis] = 0;
        }
    }
}

}  // namespace tesk::onnx
