// MatMul with a two-dimensional (or one-dimensional) second operand, and 1-D
// Conv. Constant weights are packed once for the vector-times-matrix kernel;
// DTLN runs every one of these on a single row, so the kernel is a GEMV.

#include <algorithm>
#include <fmt/format.h>
#include <memory>

#include "onnx/ops.h"

namespace tesk::onnx {
namespace {

// Shapes are checked and the output is sized here, once, and the returned closure does only
// arithmetic on the captured pointers. The checks lean on ctx.fail not returning, since sb[0] and
// sa.back() are read straight after them.
KernelFn plan_matmul(NodeContext& ctx) {
    ctx.allow_attributes({});
    const Shape& sa = ctx.input_shape(0);
    const Shape& sb = ctx.input_shape(1);
    if (sa.empty() || sb.empty()) ctx.fail("scalar operands are not supported");
    if (sb.size() > 2) ctx.fail(fmt::format("a second operand of rank {} is not supported", sb.size()));
    const int64_t k = sb[0];
    const int64_t n = sb.size() == 2 ? sb[1] : 1;
    if (sa.back() != k) ctx.fail(fmt::format("shapes {} and {} do not multiply", shape_text(sa), shape_text(sb)));
    Shape out(sa.begin(), sa.end() - 1);
    if (sb.size() == 2) out.push_back(n);
    // Leading dimensions of the first operand are flattened into rows. With shapes [2, 3, 4] and
    // [4, 5], k is 4, n is 5, the output is [2, 3, 5] and rows is 24 / 4 = 6. The max keeps a k of
    // 0 from dividing by zero.
    const int64_t rows = element_count(sa) / std::max<int64_t>(k, 1);
    const float* a = ctx.float_input(0);
    const float* b = ctx.float_input(1);
    float* y = ctx.make_output(0, out);
    const Kernels& kn = ctx.kernels();
    if (ctx.input(1).constant) {
        // Packing happens at planning time because a constant operand holds the same values on
        // every run. The shared pointer lets copies of the closure use one packed matrix.
        auto packed = std::make_shared<const PackedMatrix>(pack_matrix(b, k, n));
        return [=, f = kn.packed_vec_mat_add] {
            // The kernel adds into its destination, so without this fill each run would pile its
            // result on top of the last one.
            std::fill(y, y + rows * n, 0.0f);
            for (int64_t r = 0; r < rows; ++r) f(a + r * k, *packed, y + r * n);
        };
    }
    // The second operand may change between runs here, so its buffer is read afresh each time
    // instead of being packed.
    return [=, f = kn.vec_mat_add] {
        std::fill(y, y + rows * n, 0.0f);
        for (int64_t r = 0; r < rows; ++r) f(a + r * k, b, k, n, y + r * n);
    };
}

// Sizes are in elements. The end padding is not stored, because it only influences out_length.
struct ConvGeometry {
    int64_t batch, channels, length, filters, taps, stride, dilation, pad_begin, out_length;
};

ConvGeometry conv_geometry(const NodeContext& ctx) {
    const Shape& x = ctx.input_shape(0);
    const Shape& w = ctx.input_shape(1);
    if (x.size() != 3 || w.size() != 3) ctx.fail("only 1-D convolution is supported");
    if (ctx.attr_int("group", 1) != 1) ctx.fail("grouped convolution is not supported");
    // The input is laid out as [batch, channels, length] and the weights as [filters, channels,
    // taps]. Stride, dilation, padding and output length are placeholders until the code below
    // sets them.
    ConvGeometry g{x[0], x[1], x[2], w[0], w[2], 1, 1, 0, 0};
    if (w[1] != g.channels) ctx.fail(fmt::format("weights {} do not fit input {}", shape_text(w), shape_text(x)));
    if (auto kernel = ctx.attr_ints("kernel_shape"); kernel && (kernel->size() != 1 || (*kernel)[0] != g.taps)) {
        ctx.fail("kernel_shape does not match the weights");
    }
    // A missing attribute counts as 1. Refusing values below 1 also protects the later divisions
    // by the stride.
    const auto one = [&](std::string_view name) {
        const auto values = ctx.attr_ints(name).value_or(std::vector<int64_t>{1});
        if (values.size() != 1 || values[0] < 1) ctx.fail(fmt::format("{} must be one positive value", name));
        return values[0];
    };
    g.stride = one("strides");
    g.dilation = one("dilations");
    // The stretch of input one output column covers: 3 taps at dilation 2 reach over 2 * 2 + 1 = 5
    // positions.
    const int64_t span = g.dilation * (g.taps - 1) + 1;
    const std::string auto_pad = ctx.attr_string("auto_pad", "NOTSET");
    int64_t pad_end = 0;
    if (auto_pad == "NOTSET") {
        const auto pads = ctx.attr_ints("pads").value_or(std::vector<int64_t>{0, 0});
        if (pads.size() != 2 || pads[0] < 0 || pads[1] < 0) ctx.fail("pads must be two non-negative values");
        g.pad_begin = pads[0];
        pad_end = pads[1];
    } else if (auto_pad == "SAME_UPPER" || auto_pad == "SAME_LOWER") {
        // This rounds length / stride up. With length 10, stride 3 and span 4, out is 4 and the
        // padding needed is 3 * 3 + 4 - 10 = 3.
        const int64_t out = (g.length + g.stride - 1) / g.stride;
        const int64_t total = std::max<int64_t>(0, (out - 1) * g.stride + span - g.length);
        // An odd total leaves one extra element, which SAME_UPPER puts at the end and SAME_LOWER
        // at the beginning. A total of 3 splits into 1 and 2 for the former, 2 and 1 for the
        // latter.
        g.pad_begin = auto_pad == "SAME_UPPER" ? total / 2 : total - total / 2;
        pad_end = total - g.pad_begin;
    } else if (auto_pad != "VALID") {
        // VALID passes through with both paddings still 0. The pads attribute is read for NOTSET
        // alone.
        ctx.fail(fmt::format("auto_pad '{}' is not supported", auto_pad));
    }
    // Length 10 with one element of padding on each side, span 3 and stride 2 gives (12 - 3) / 2 +
    // 1 = 5 columns.
    g.out_length = (g.length + g.pad_begin + pad_end - span) / g.stride + 1;
    if (g.out_length < 1) ctx.fail("the input is shorter than the kernel");
    return g;
}

// Weights and bias are taken as constants and rearranged during planning, so the closure reads
// only the input tensor at run time.
KernelFn plan_conv(NodeContext& ctx) {
    ctx.allow_attributes({"auto_pad", "dilations", "group", "kernel_shape", "pads", "strides"});
    const ConvGeometry g = conv_geometry(ctx);
    const std::vector<float>& weights = ctx.constant_floats(1);
    std::vector<float> bias(static_cast<size_t>(g.filters), 0.0f);
    if (ctx.has_input(2)) {
        bias = ctx.constant_floats(2);
        if (static_cast<int64_t>(bias.size()) != g.filters) ctx.fail("the bias does not match the filters");
    }
    // One packed channels × filters matrix per tap, so that an output column
    // is a sum of GEMVs over the input columns the taps reach.
    auto taps = std::make_shared<std::vector<PackedMatrix>>();
    for (int64_t t = 0; t < g.taps; ++t) {
        std::vector<float> matrix(static_cast<size_t>(g.channels * g.filters));
        for (int64_t c = 0; c < g.channels; ++c) {
            for (int64_t m = 0; m < g.filters; ++m) {
                // The weights are stored filter first, whereas the kernel wants a row per channel
                // and a column per filter. With 2 filters, 3 channels and 4 taps, the value for m
                // = 1, c = 2, t = 3 moves from index (1 * 3 + 2) * 4 + 3 = 23 to index 5 of the
                // last tap's matrix.
                matrix[c * g.filters + m] = weights[(m * g.channels + c) * g.taps + t];
            }
        }
        taps->push_back(pack_matrix(matrix.data(), g.channels, g.filters));
    }
    const float* x = ctx.float_input(0);
    float* y = ctx.make_output(0, {g.batch, g.filters, g.out_length});
    // Scratch space is allocated now so that running does not allocate. It sits behind shared
    // pointers because the closure is not mutable, and copies of the closure share it, so they
    // must not run at the same time.
    auto column = std::make_shared<std::vector<float>>(static_cast<size_t>(g.channels));
    auto sums = std::make_shared<std::vector<float>>(static_cast<size_t>(g.filters));
    return [=, bias = std::move(bias), f = ctx.kernels().packed_vec_mat_add] {
        for (int64_t n = 0; n < g.batch; ++n) {
            for (int64_t p = 0; p < g.out_length; ++p) {
                // Starting from the bias both clears the previous column's sums and adds the bias,
                // since the kernel accumulates.
                std::copy(bias.begin(), bias.end(), sums->begin());
                for (int64_t t = 0; t < g.taps; ++t) {
                    const int64_t pos = p * g.stride + t * g.dilation - g.pad_begin;
                    // Positions in the padding hold zeros and would add nothing, so they are
                    // skipped. With pad_begin 1 and dilation 2, column 0 skips tap 0 at position
                    // -1 and reads tap 1 at position 1.
                    if (pos < 0 || pos >= g.length) continue;
                    const float* xs = x + n * g.channels * g.length + pos;
                    // Neighbouring channels lie g.length floats apart in the input, but the kernel
                    // reads a contiguous vector.
                    for (int64_t c = 0; c < g.channels; ++c) (*column)[c] = xs[c * g.length];
                    f(column->data(), (*taps)[t], sums->data());
                }
                // The output is also stored filter by filter, so the sums are scattered with a
                // step of out_length.
                float* ys = y + n * g.filters * g.out_length + p;
                for (int64_t m = 0; m < g.filters; ++m) ys[m * g.out_length] = (*sums)[m];
            }
        }
    };
}

}  // namespace

void add_linear_ops(OpTable& table) {
    table.emplace("MatMul", plan_matmul);
    table.emplace("Conv", plan_conv);
}

}  // namespace tesk::onnx
