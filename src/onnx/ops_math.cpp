// Element-wise arithmetic with multidirectional broadcasting (Add, Sub, Mul,
// Div), the unary functions Sqrt, Sigmoid and Tanh, and ReduceMean.

#include <algorithm>
#include <cmath>
#include <functional>
#include <fmt/format.h>
#include <set>

#include "onnx/ops.h"

namespace tesk::onnx {
namespace {

// Shapes are aligned at their last dimension, and a size of 1 stretches to match the other. For
// example, [2, 3, 1] and [4] give [2, 3, 4].
Shape broadcast_shape(const NodeContext& ctx, const Shape& a, const Shape& b) {
    const size_t rank = std::max(a.size(), b.size());
    Shape out(rank);
    for (size_t i = 0; i < rank; ++i) {
        // A dimension the shorter shape lacks counts as 1. The sizes are unsigned, so the
        // comparison adds before anything is subtracted, which avoids wrapping below zero.
        const int64_t da = i + a.size() >= rank ? a[i + a.size() - rank] : 1;
        const int64_t db = i + b.size() >= rank ? b[i + b.size() - rank] : 1;
        if (da != db && da != 1 && db != 1) {
            ctx.fail(fmt::format("shapes {} and {} do not broadcast", shape_text(a), shape_text(b)));
        }
        // Taking db whenever da is 1 also lets a zero-sized dimension win over a 1.
        out[i] = da == 1 ? db : da;
    }
    return out;
}

// For every element of `out`, the offset of the element of `in` that
// broadcasting pairs with it.
std::vector<int64_t> broadcast_table(const Shape& in, const Shape& out) {
    const auto in_strides = strides_of(in);
    const size_t lead = out.size() - in.size();
    std::vector<int64_t> table;
    table.reserve(static_cast<size_t>(element_count(out)));
    for_each_index(out, [&](const std::vector<int64_t>& index) {
        int64_t offset = 0;
        // A stretched dimension contributes nothing, so its one element is reused. For `in` [3, 1]
        // and `out` [2, 3, 4], index [1, 2, 3] skips the leading 1, takes 2 * 1 from the next and
        // 0 from the last, giving offset 2.
        for (size_t i = 0; i < in.size(); ++i) offset += in[i] == 1 ? 0 : index[i + lead] * in_strides[i];
        table.push_back(offset);
    });
    return table;
}

// Op is a stateless function object applied as Op{}(first, second), so operand order is kept for
// subtraction and division. Planning chooses one of three loops by shape, cheapest first.
template <typename Op>
KernelFn plan_binary(NodeContext& ctx) {
    ctx.allow_attributes({});
    const Shape& sa = ctx.input_shape(0);
    const Shape& sb = ctx.input_shape(1);
    const Shape shape = broadcast_shape(ctx, sa, sb);
    const float* a = ctx.float_input(0);
    const float* b = ctx.float_input(1);
    float* out = ctx.make_output(0, shape);
    const int64_t count = element_count(shape);
    if (sa == shape && sb == shape) {
        return [=] {
            for (int64_t i = 0; i < count; ++i) out[i] = Op{}(a[i], b[i]);
        };
    }
    // A single-element second operand needs no table. Its value is read inside the loop on each
    // run, so it need not be constant. A single-element first operand stretched to a larger shape
    // takes the table path below.
    if (sa == shape && element_count(sb) == 1) {
        return [=] {
            for (int64_t i = 0; i < count; ++i) out[i] = Op{}(a[i], b[0]);
        };
    }
    // The tables cost one 64-bit offset per output element for each operand, built once so that
    // running needs no index arithmetic.
    return [=, ta = broadcast_table(sa, shape), tb = broadcast_table(sb, shape)] {
        for (int64_t i = 0; i < count; ++i) out[i] = Op{}(a[ta[i]], b[tb[i]]);
    };
}

// Wrapping the function in a type lets plan_unary take it as a template argument and call it
// directly in the loop.
struct Sqrt {
    float operator()(float x) const { return std::sqrt(x); }
};

template <typename Fn>
KernelFn plan_unary(NodeContext& ctx) {
    ctx.allow_attributes({});
    const float* in = ctx.float_input(0);
    float* out = ctx.make_output(0, ctx.input_shape(0));
    const int64_t count = element_count(ctx.input_shape(0));
    return [=] {
        for (int64_t i = 0; i < count; ++i) out[i] = Fn{}(in[i]);
    };
}

// Unlike Sqrt, this and Tanh hand the whole buffer to a function from the selected kernel set.
// Only that function is captured, not the context, which is gone once planning ends.
KernelFn plan_sigmoid(NodeContext& ctx) {
    ctx.allow_attributes({});
    const float* in = ctx.float_input(0);
    float* out = ctx.make_output(0, ctx.input_shape(0));
    const int64_t count = element_count(ctx.input_shape(0));
    return [=, f = ctx.kernels().sigmoid] { f(in, out, count); };
}

KernelFn plan_tanh(NodeContext& ctx) {
    ctx.allow_attributes({});
    const float* in = ctx.float_input(0);
    float* out = ctx.make_output(0, ctx.input_shape(0));
    const int64_t count = element_count(ctx.input_shape(0));
    return [=, f = ctx.kernels().tanh] { f(in, out, count); };
}

// The mapping from input to output elements is worked out once, and each run then sums and
// divides.
KernelFn plan_reduce_mean(NodeContext& ctx) {
    ctx.allow_attributes({"axes", "keepdims", "noop_with_empty_axes"});
    const Shape& in = ctx.input_shape(0);
    const auto rank = static_cast<int64_t>(in.size());
    // From opset 18 on, ONNX passes the axes as an optional second input instead of an attribute.
    // They are read at planning time because the output shape depends on them.
    std::optional<std::vector<int64_t>> axes =
        ctx.opset() >= 18 ? (ctx.has_input(1) ? std::optional(ctx.constant_ints(1)) : std::nullopt)
                          : ctx.attr_ints("axes");
    if (ctx.attr_int("noop_with_empty_axes", 0) != 0 && (!axes || axes->empty())) {
        ctx.fail("noop_with_empty_axes is not supported");
    }
    // A set makes an axis named twice count once. Missing or empty axes mean reducing over all of
    // them.
    std::set<int64_t> reduced;
    if (axes && !axes->empty()) {
        for (int64_t axis : *axes) reduced.insert(ctx.normalise_axis(axis, rank));
    } else {
        for (int64_t axis = 0; axis < rank; ++axis) reduced.insert(axis);
    }
    const bool keep = ctx.attr_int("keepdims", 1) != 0;
    // kept retains the rank with reduced axes set to 1, while out drops them if keepdims is 0.
    // Removing dimensions of size 1 does not move any element, so offsets computed from kept are
    // right for both.
    Shape kept = in, out;
    for (int64_t axis = 0; axis < rank; ++axis) {
        if (reduced.contains(axis)) kept[axis] = 1;
        if (!reduced.contains(axis) || keep) out.push_back(kept[axis]);
    }
    // Each input element adds into the output element whose index equals its
    // own on the axes that are kept.
    const auto kept_strides = strides_of(kept);
    std::vector<int64_t> table;
    for_each_index(in, [&](const std::vector<int64_t>& index) {
        int64_t offset = 0;
        // For input [2, 3, 4] reduced over axis 1, kept is [2, 1, 4] with strides 4, 4, 1. Element
        // [1, 2, 3] therefore adds into 4 + 0 + 3 = 7.
        for (int64_t i = 0; i < rank; ++i) offset += reduced.contains(i) ? 0 : index[i] * kept_strides[i];
        table.push_back(offset);
    });
    const float* src = ctx.float_input(0);
    float* dst = ctx.make_output(0, out);
    const int64_t out_count = element_count(out);
    // The number of inputs behind each output: 24 / 8 = 3 in that case. An empty output would
    // otherwise cause an integer division by zero.
    const auto divisor = static_cast<float>(out_count == 0 ? 1 : element_count(in) / out_count);
    return [=, table = std::move(table)] {
        // The sums accumulate in the output buffer itself, so the previous run's means must be
        // cleared first.
        std::fill(dst, dst + out_count, 0.0f);
        for (size_t i = 0; i < table.size(); ++i) dst[table[i]] += src[i];
        for (int64_t i = 0; i < out_count; ++i) dst[i] /= divisor;
    };
}

}  // namespace

// The keys are the operator names that a session looks up for each node. The arithmetic operators
// and Sqrt are instantiated from the templates here.
void add_math_ops(OpTable& table) {
    table.emplace("Add", plan_binary<std::plus<float>>);
    table.emplace("Sub", plan_binary<std::minus<float>>);
    table.emplace("Mul", plan_binary<std::multiplies<float>>);
    table.emplace("Div", plan_binary<std::divides<float>>);
    table.emplace("Sqrt", plan_unary<Sqrt>);
    table.emplace("Sigmoid", plan_sigmoid);
    table.emplace("Tanh", plan_tanh);
    table.emplace("ReduceMean", plan_reduce_mean);
}

}  // namespace tesk::onnx
