// Operators that only move values: Squeeze, Unsqueeze, Reshape, Transpose,
// Slice, Pad, Concat, Split. Their tensors are small in the networks Tesk
// runs, so most of them precompute, while planning, which input element each
// output element comes from and then run one gather.

#include <algorithm>
#include <cstring>
#include <fmt/format.h>
#include <limits>
#include <set>

#include "onnx/ops.h"

namespace tesk::onnx {
namespace {

// The operators that use this change the shape but not the order of the elements, so one block
// copy does the work. `count` must not exceed either buffer.
KernelFn copy_kernel(const float* in, float* out, int64_t count) {
    const size_t bytes = static_cast<size_t>(count) * sizeof(float);
    return [in, out, bytes] { std::memcpy(out, in, bytes); };
}

// out[i] = in[table[i]], or `fill` where table[i] is negative.
KernelFn gather_kernel(const float* in, float* out, std::vector<int64_t> table, float fill = 0.0f) {
    // The table moves into the closure, so a run reads it without allocating. `in` and `out` must
    // be different buffers, as an element could otherwise be overwritten before it is read.
    return [in, out, table = std::move(table), fill] {
        for (size_t i = 0; i < table.size(); ++i) out[i] = table[i] < 0 ? fill : in[table[i]];
    };
}

// Axes from the input at `input_index` (newer operator sets) or the attribute.
std::optional<std::vector<int64_t>> axes_of(const NodeContext& ctx, int64_t input_since_opset, size_t input_index) {
    // From the given operator set on, an absent input gives nullopt, just as an absent attribute
    // does before it, so callers need not know which form the model uses.
    if (ctx.opset() >= input_since_opset) {
        if (!ctx.has_input(input_index)) return std::nullopt;
        return ctx.constant_ints(input_index);
    }
    return ctx.attr_ints("axes");
}

KernelFn plan_squeeze(NodeContext& ctx) {
    ctx.allow_attributes({"axes"});
    const Shape& in = ctx.input_shape(0);
    const auto rank = static_cast<int64_t>(in.size());
    std::set<int64_t> drop;
    // Absent axes and an empty list differ: the first drops each dimension of size 1, the second
    // drops none.
    if (auto axes = axes_of(ctx, 13, 1)) {
        for (int64_t axis : *axes) {
            axis = ctx.normalise_axis(axis, rank);
            // Dropping a larger dimension would change the number of elements and break the plain
            // copy.
            if (in[axis] != 1) ctx.fail(fmt::format("cannot squeeze axis {} of shape {}", axis, shape_text(in)));
            // A set, so an axis named twice, say as 1 and as -1 in rank 2, is dropped once.
            drop.insert(axis);
        }
    } else {
        for (int64_t axis = 0; axis < rank; ++axis) {
            if (in[axis] == 1) drop.insert(axis);
        }
    }
    Shape out;
    for (int64_t axis = 0; axis < rank; ++axis) {
        if (!drop.contains(axis)) out.push_back(in[axis]);
    }
    return copy_kernel(ctx.float_input(0), ctx.make_output(0, out), element_count(out));
}

KernelFn plan_unsqueeze(NodeContext& ctx) {
    ctx.allow_attributes({"axes"});
    const Shape& in = ctx.input_shape(0);
    const auto axes = axes_of(ctx, 13, 1);
    if (!axes) ctx.fail("axes are required");
    // Axes refer to the output, so they are normalised against its rank. Input [3, 4] with axes
    // [0, -1] has output rank 4; -1 becomes 3 and the result is [1, 3, 4, 1].
    const auto out_rank = static_cast<int64_t>(in.size() + axes->size());
    std::set<int64_t> added;
    for (int64_t axis : *axes) {
        // Distinct axes leave exactly as many free positions as the input has dimensions. With a
        // repeated axis, `next` below would run past the end of `in`.
        if (!added.insert(ctx.normalise_axis(axis, out_rank)).second) ctx.fail("an axis is repeated");
    }
    Shape out;
    auto next = in.begin();
    for (int64_t axis = 0; axis < out_rank; ++axis) out.push_back(added.contains(axis) ? 1 : *next++);
    return copy_kernel(ctx.float_input(0), ctx.make_output(0, out), element_count(out));
}

// Resolves the requested shape in place: 0 copies the input dimension at the same position unless
// allowzero is set, and a single -1 takes what is left. Input [2, 3, 4] with shape [0, -1] gives
// `known` 2, then 24 / 2 = 12, so [2, 12].
KernelFn plan_reshape(NodeContext& ctx) {
    ctx.allow_attributes({"allowzero"});
    const Shape& in = ctx.input_shape(0);
    const bool allow_zero = ctx.attr_int("allowzero", 0) != 0;
    Shape out = ctx.constant_ints(1);
    // `inferred` is the position of the -1, or -1 while none has been seen; `known` is the product
    // of the other dimensions.
    int64_t inferred = -1;
    int64_t known = 1;
    for (size_t i = 0; i < out.size(); ++i) {
        // Comes before the tests below so that a copied dimension also goes through the overflow
        // check and into `known`.
        if (out[i] == 0 && !allow_zero) {
            if (i >= in.size()) ctx.fail("a 0 in the shape has no input dimension to copy");
            out[i] = in[i];
        }
        if (out[i] == -1) {
            if (inferred >= 0) ctx.fail("the shape has more than one -1");
            inferred = static_cast<int64_t>(i);
        } else if (out[i] < 0) {
            ctx.fail(fmt::format("shape {} is invalid", shape_text(out)));
        } else if (out[i] != 0 && known > MAX_TENSOR_ELEMENTS / out[i]) {
            ctx.fail(fmt::format("shape {} has too many elements", shape_text(out)));
        } else {
            known *= out[i];
        }
    }
    // A `known` of 0 would divide by zero, so the open dimension becomes 0 as well. The division
    // may round down; the comparison below catches that: 7 elements into [2, -1] gives [2, 3],
    // which holds 6.
    if (inferred >= 0) out[inferred] = known == 0 ? 0 : element_count(in) / known;
    if (element_count(out) != element_count(in)) {
        ctx.fail(fmt::format("cannot reshape {} to {}", shape_text(in), shape_text(out)));
    }
    return copy_kernel(ctx.float_input(0), ctx.make_output(0, out), element_count(out));
}

// Walks the output in row-major order and records for each element its offset in the input. Input
// [2, 3] with perm [1, 0] gives output [3, 2] and input strides [3, 1]; output index [2, 1] reads
// offset 2*1 + 1*3 = 5.
KernelFn plan_transpose(NodeContext& ctx) {
    ctx.allow_attributes({"perm"});
    const Shape& in = ctx.input_shape(0);
    const auto rank = static_cast<int64_t>(in.size());
    std::vector<int64_t> perm(in.size());
    // Without the attribute the axes are reversed.
    for (int64_t i = 0; i < rank; ++i) perm[i] = rank - 1 - i;
    if (auto given = ctx.attr_ints("perm")) perm = *given;
    // Sorted, a permutation of the axes must read 0, 1, 2 and so on; this rules out repeats and
    // values out of range before `perm` is used as an index. The length is compared first so that
    // sorted[i] exists.
    auto sorted = perm;
    std::sort(sorted.begin(), sorted.end());
    for (int64_t i = 0; i < rank; ++i) {
        if (static_cast<int64_t>(sorted.size()) != rank || sorted[i] != i) ctx.fail("perm is not a permutation");
    }
    Shape out(in.size());
    for (int64_t i = 0; i < rank; ++i) out[i] = in[perm[i]];
    const auto in_strides = strides_of(in);
    std::vector<int64_t> table;
    table.reserve(static_cast<size_t>(element_count(out)));
    for_each_index(out, [&](const std::vector<int64_t>& index) {
        int64_t offset = 0;
        // Output axis i walks along input axis perm[i], so it takes that axis's stride.
        for (int64_t i = 0; i < rank; ++i) offset += index[i] * in_strides[perm[i]];
        table.push_back(offset);
    });
    return gather_kernel(ctx.float_input(0), ctx.make_output(0, out), std::move(table));
}

struct SliceArgs {
    std::vector<int64_t> starts, ends, axes, steps;
};

// Brings both forms of Slice, inputs from operator set 10 on and attributes before it, to four
// lists of equal length, so plan_slice can index them together.
SliceArgs slice_args(const NodeContext& ctx) {
    SliceArgs args;
    if (ctx.opset() >= 10) {
        ctx.allow_attributes({});
        args.starts = ctx.constant_ints(1);
        args.ends = ctx.constant_ints(2);
        if (ctx.has_input(3)) args.axes = ctx.constant_ints(3);
        if (ctx.has_input(4)) args.steps = ctx.constant_ints(4);
    } else {
        ctx.allow_attributes({"starts", "ends", "axes"});
        args.starts = ctx.attr_ints("starts").value_or(std::vector<int64_t>{});
        args.ends = ctx.attr_ints("ends").value_or(std::vector<int64_t>{});
        args.axes = ctx.attr_ints("axes").value_or(std::vector<int64_t>{});
    }
    const size_t n = args.starts.size();
    // Without axes, the entries apply to the leading axes in order.
    if (args.axes.empty()) {
        for (size_t i = 0; i < n; ++i) args.axes.push_back(static_cast<int64_t>(i));
    }
    if (args.steps.empty()) args.steps.assign(n, 1);
    if (args.ends.size() != n || args.axes.size() != n || args.steps.size() != n) {
        ctx.fail("starts, ends, axes and steps differ in length");
    }
    return args;
}

KernelFn plan_slice(NodeContext& ctx) {
    const Shape& in = ctx.input_shape(0);
    const auto rank = static_cast<int64_t>(in.size());
    const SliceArgs args = slice_args(ctx);
    // Axes that Slice does not name keep these defaults and their full size. If one is named
    // twice, the last entry counts.
    std::vector<int64_t> start(in.size(), 0), step(in.size(), 1);
    Shape out = in;
    for (size_t i = 0; i < args.starts.size(); ++i) {
        const int64_t axis = ctx.normalise_axis(args.axes[i], rank);
        const int64_t dim = in[axis], s = args.steps[i];
        if (s == 0) ctx.fail("a step is 0");
        // A negative index counts from the end, then the result is clamped, so oversized bounds,
        // which exporters use for "to the end", are cut to the axis.
        auto clamp_index = [&](int64_t v, int64_t low, int64_t high) {
            if (v < 0) v = v < std::numeric_limits<int64_t>::min() + dim ? low : v + dim;
            return std::clamp(v, low, high);
        };
        const int64_t b = s > 0 ? clamp_index(args.starts[i], 0, dim) : clamp_index(args.starts[i], 0, dim - 1);
        // Going backwards, the exclusive end must be able to lie before element 0, hence the lower
        // bound of -1. A given end of -1 still means the last element; on an axis of 5, only -6 or
        // less comes out as -1.
        const int64_t e = s > 0 ? clamp_index(args.ends[i], 0, dim) : clamp_index(args.ends[i], -1, dim - 1);
        start[axis] = b;
        step[axis] = s;
        // Rounds the distance up to whole steps, and to 0 if the range is empty. Axis of 10, start
        // -3, end 100, step 2: b = 7, e = 10, (3 + 1) / 2 = 2, elements 7 and 9. Axis of 5, start
        // -1, end -6, step -2: b = 4, e = -1, (5 + 1) / 2 = 3, elements 4, 2 and 0.
        out[axis] = s > 0 ? std::max<int64_t>(0, (e - b + s - 1) / s) : std::max<int64_t>(0, (b - e - s - 1) / -s);
    }
    const auto in_strides = strides_of(in);
    std::vector<int64_t> table;
    for_each_index(out, [&](const std::vector<int64_t>& index) {
        int64_t offset = 0;
        for (int64_t i = 0; i < rank; ++i) offset += (start[i] + index[i] * step[i]) * in_strides[i];
        table.push_back(offset);
    });
    return gather_kernel(ctx.float_input(0), ctx.make_output(0, out), std::move(table));
}

// Maps each output element back to its source and marks those outside the input with -1, which the
// gather replaces by `value`. Input [3] with pads [1, 2] gives a table of -1, 0, 1, 2, -1, -1.
KernelFn plan_pad(NodeContext& ctx) {
    std::vector<int64_t> pads;
    float value = 0.0f;
    // Pads and fill value became inputs in operator set 11. They must be constants, because the
    // output shape and the table are fixed while planning.
    if (ctx.opset() >= 11) {
        ctx.allow_attributes({"mode"});
        pads = ctx.constant_ints(1);
        if (ctx.has_input(2)) {
            const auto& v = ctx.constant_floats(2);
            if (v.size() != 1) ctx.fail("constant_value must hold one value");
            value = v[0];
        }
        if (ctx.has_input(3)) ctx.fail("the axes input is not supported");
    } else {
        ctx.allow_attributes({"mode", "pads", "value"});
        pads = ctx.attr_ints("pads").value_or(std::vector<int64_t>{});
        value = ctx.attr_float("value", 0.0f);
    }
    if (const auto mode = ctx.attr_string("mode", "constant"); mode != "constant") {
        ctx.fail(fmt::format("mode '{}' is not supported", mode));
    }
    const Shape& in = ctx.input_shape(0);
    const auto rank = static_cast<int64_t>(in.size());
    // Ensures that pads[i + rank] below exists for each axis.
    if (static_cast<int64_t>(pads.size()) != 2 * rank) ctx.fail("pads must hold two values per axis");
    Shape out(in.size());
    // `pads` lists the amounts before each axis first, then those after. A negative amount trims:
    // [4] with pads [-1, 0] leaves elements 1 to 3.
    for (int64_t i = 0; i < rank; ++i) out[i] = in[i] + pads[i] + pads[i + rank];
    const auto in_strides = strides_of(in);
    std::vector<int64_t> table;
    for_each_index(out, [&](const std::vector<int64_t>& index) {
        int64_t offset = 0;
        // Stops at the first axis that falls outside, so a later axis cannot turn the -1 back into
        // a valid offset.
        for (int64_t i = 0; i < rank && offset >= 0; ++i) {
            const int64_t source = index[i] - pads[i];
            offset = source < 0 || source >= in[i] ? -1 : offset + source * in_strides[i];
        }
        table.push_back(offset);
    });
    return gather_kernel(ctx.float_input(0), ctx.make_output(0, out), std::move(table), value);
}

// Concat and Split both copy, for each index before the axis, one contiguous
// run per part; `parts` are the part tensors, `whole` the joined one.
struct Run {
    // Pointers into slot buffers, not owned; they hold because buffers keep their size after
    // planning.
    const float* from;
    float* to;
    size_t bytes;
};

KernelFn runs_kernel(std::vector<Run> runs) {
    return [runs = std::move(runs)] {
        for (const Run& run : runs) std::memcpy(run.to, run.from, run.bytes);
    };
}

// Joins [2, 3] and [2, 2] on axis 1 into [2, 5]: `outer` is 2 and `inner` 1, giving runs of 3, 2,
// 3 and 2 elements that fill the output from front to back.
KernelFn plan_concat(NodeContext& ctx) {
    ctx.allow_attributes({"axis"});
    const Shape& first = ctx.input_shape(0);
    const auto rank = static_cast<int64_t>(first.size());
    if (!ctx.node().attributes.contains("axis")) ctx.fail("attribute 'axis' is required");
    // Also turns away scalars, so rank is at least 1 below and the rank comparison inside the axis
    // loop is sure to run.
    const int64_t axis = ctx.normalise_axis(ctx.attr_int("axis", 0), rank);
    Shape out = first;
    out[axis] = 0;
    size_t count = 0;
    // Counts the inputs up to the first absent one; the first is compared with itself, which also
    // adds its size to the axis.
    for (; ctx.has_input(count); ++count) {
        const Shape& part = ctx.input_shape(count);
        for (int64_t i = 0; i < rank; ++i) {
            // The rank is compared first, because part[i] may not exist when it differs.
            if (static_cast<int64_t>(part.size()) != rank || (i != axis && part[i] != first[i])) {
                ctx.fail(fmt::format("cannot join {} with {}", shape_text(first), shape_text(part)));
            }
        }
        out[axis] += part[axis];
    }
    const int64_t outer = element_count(Shape(out.begin(), out.begin() + axis));
    const int64_t inner = element_count(Shape(out.begin() + axis + 1, out.end()));
    float* whole = ctx.make_output(0, out);
    std::vector<Run> runs;
    for (int64_t o = 0; o < outer; ++o) {
        for (size_t p = 0; p < count; ++p) {
            const int64_t length = ctx.input_shape(p)[axis] * inner;
            runs.push_back({ctx.float_input(p) + o * length, whole, static_cast<size_t>(length) * sizeof(float)});
            // Output order is row-major, so the next part's run starts right where this one ends.
            whole += length;
        }
    }
    return runs_kernel(std::move(runs));
}

// The reverse of Concat: `whole` now moves through the input while each output is filled at its
// own offset. Splitting [2, 6] on axis 1 into three gives sizes of 2; for the last run, o = 1 and
// p = 2, it copies from offset 10 to offset 2 of the third output.
KernelFn plan_split(NodeContext& ctx) {
    ctx.allow_attributes({"axis", "split", "num_outputs"});
    const Shape& in = ctx.input_shape(0);
    const auto rank = static_cast<int64_t>(in.size());
    const int64_t axis = ctx.normalise_axis(ctx.attr_int("axis", 0), rank);
    const auto parts = static_cast<int64_t>(ctx.output_count());
    std::vector<int64_t> sizes;
    // Sizes come from the input, else from the attribute, else the axis is divided equally among
    // the outputs.
    if (ctx.opset() >= 13 && ctx.has_input(1)) {
        sizes = ctx.constant_ints(1);
    } else if (auto attr = ctx.attr_ints("split")) {
        sizes = *attr;
    } else {
        if (in[axis] % parts != 0) ctx.fail(fmt::format("cannot split {} into {} equal parts", in[axis], parts));
        sizes.assign(static_cast<size_t>(parts), in[axis] / parts);
    }
    int64_t total = 0;
    for (int64_t s : sizes) total += s;
    // The sizes must cover the axis exactly, or `whole` would stop short of the input's end or run
    // past it.
    if (static_cast<int64_t>(sizes.size()) != parts || total != in[axis]) ctx.fail("split sizes do not fit the input");
    const int64_t outer = element_count(Shape(in.begin(), in.begin() + axis));
    const int64_t inner = element_count(Shape(in.begin() + axis + 1, in.end()));
    std::vector<float*> outs;
    for (int64_t p = 0; p < parts; ++p) {
        Shape shape = in;
        shape[axis] = sizes[p];
        // Outputs are allocated before any run is built, as the runs store pointers into them.
        outs.push_back(ctx.make_output(static_cast<size_t>(p), shape));
    }
    const float* whole = ctx.float_input(0);
    std::vector<Run> runs;
    for (int64_t o = 0; o < outer; ++o) {
        for (int64_t p = 0; p < parts; ++p) {
            const int64_t length = sizes[p] * inner;
            runs.push_back({whole, outs[p] + o * length, static_cast<size_t>(length) * sizeof(float)});
            whole += length;
        }
    }
    return runs_kernel(std::move(runs));
}

}  // namespace

// emplace leaves an existing entry alone, so a name already in the table keeps its earlier
// planner.
void add_layout_ops(OpTable& table) {
    table.emplace("Squeeze", plan_squeeze);
    table.emplace("Unsqueeze", plan_unsqueeze);
    table.emplace("Reshape", plan_reshape);
    table.emplace("Transpose", plan_transpose);
    table.emplace("Slice", plan_slice);
    table.emplace("Pad", plan_pad);
    table.emplace("Concat", plan_concat);
    table.emplace("Split", plan_split);
}

}  // namespace tesk::onnx
