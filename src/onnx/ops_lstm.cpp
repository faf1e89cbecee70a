// LSTM, forward direction, with ONNX's gate order (input, output, forget,
// cell) and the default activations. The input and recurrent weights are
// packed into one (input + hidden) × 4·hidden matrix so that each step is a
// single GEMV over [x_t, h_t−1].

#include <algorithm>
#include <fmt/format.h>
#include <memory>

#include "onnx/ops.h"

namespace tesk::onnx {
namespace {

struct LstmDims {
    int64_t steps, batch, input, hidden;
};

// Everything the step loop cannot honour is refused here, so plan_lstm can use the returned sizes
// without checking the shapes of X, W, R and the initial states again.
LstmDims check_lstm(const NodeContext& ctx) {
    ctx.allow_attributes({"activations", "direction", "hidden_size", "layout", "input_forget", "clip",
                          "activation_alpha", "activation_beta"});
    // Mere presence is refused, whatever value the attribute carries, because the step loop has no
    // place to apply it.
    for (std::string_view unsupported : {"clip", "activation_alpha", "activation_beta"}) {
        if (ctx.node().attributes.contains(std::string(unsupported))) {
            ctx.fail(fmt::format("attribute '{}' is not supported", unsupported));
        }
    }
    if (ctx.attr_int("layout", 0) != 0) ctx.fail("layout 1 (batch first) is not supported");
    if (ctx.attr_int("input_forget", 0) != 0) ctx.fail("input_forget is not supported");
    if (const auto direction = ctx.attr_string("direction", "forward"); direction != "forward") {
        ctx.fail(fmt::format("direction '{}' is not supported", direction));
    }
    // A missing list is accepted as the default. A list that is present must match exactly,
    // including case and length.
    if (auto activations = ctx.attr_strings("activations");
        activations && *activations != std::vector<std::string>{"Sigmoid", "Tanh", "Tanh"}) {
        ctx.fail("activations other than Sigmoid, Tanh, Tanh are not supported");
    }
    if (ctx.has_input(4)) ctx.fail("the sequence_lens input is not supported");
    if (ctx.has_input(7)) ctx.fail("peephole weights (input P) are not supported");
    const Shape& x = ctx.input_shape(0);
    const Shape& w = ctx.input_shape(1);
    const Shape& r = ctx.input_shape(2);
    if (x.size() != 3) ctx.fail(fmt::format("input X has shape {}, not [steps, batch, input]", shape_text(x)));
    LstmDims d{x[0], x[1], x[2], ctx.attr_int("hidden_size", -1)};
    if (d.hidden < 1) ctx.fail("hidden_size is required");
    // The leading 1 in W, R and the state shapes is the number of directions, which is fixed
    // because only forward passes the check above.
    if (w != Shape{1, 4 * d.hidden, d.input}) ctx.fail(fmt::format("W has shape {}", shape_text(w)));
    if (r != Shape{1, 4 * d.hidden, d.hidden}) ctx.fail(fmt::format("R has shape {}", shape_text(r)));
    const Shape state{1, d.batch, d.hidden};
    // Inputs 5 and 6 are the initial hidden and cell states. Either may be absent, in which case
    // it starts at zero.
    for (size_t i : {5, 6}) {
        if (ctx.has_input(i) && ctx.input_shape(i) != state) {
            ctx.fail(fmt::format("initial state '{}' has shape {}, not {}", ctx.input(i).name,
                                 shape_text(ctx.input_shape(i)), shape_text(state)));
        }
    }
    return d;
}

// Rows 0…input−1 are Wᵀ, the rest Rᵀ: gates = [x, h] · this.
PackedMatrix pack_lstm_weights(const NodeContext& ctx, const LstmDims& d) {
    const std::vector<float>& w = ctx.constant_floats(1);
    const std::vector<float>& r = ctx.constant_floats(2);
    const int64_t gates = 4 * d.hidden;
    std::vector<float> matrix(static_cast<size_t>((d.input + d.hidden) * gates));
    for (int64_t g = 0; g < gates; ++g) {
        // W and R hold one row per gate value, so both are transposed while being stacked. With
        // input 2 and hidden 3 there are 12 gate columns: W's value for g = 4, i = 1 moves from
        // index 9 to 16, and R's for g = 4, h = 2 from 14 to (2 + 2) * 12 + 4 = 52.
        for (int64_t i = 0; i < d.input; ++i) matrix[i * gates + g] = w[g * d.input + i];
        for (int64_t h = 0; h < d.hidden; ++h) matrix[(d.input + h) * gates + g] = r[g * d.hidden + h];
    }
    return pack_matrix(matrix.data(), d.input + d.hidden, gates);
}

// The step's working buffers, allocated once.
struct LstmScratch {
    // xh and gates serve one batch entry at a time and are overwritten for the next. h and c hold
    // the state of the whole batch, because it must survive from step to step.
    std::vector<float> xh, gates, h, c;
};

// Weights and biases are merged once during planning, and the closure then walks the sequence. The
// closure writes into the shared scratch, so copies of it must not run concurrently.
KernelFn plan_lstm(NodeContext& ctx) {
    const LstmDims d = check_lstm(ctx);
    const int64_t gates = 4 * d.hidden;
    auto weights = std::make_shared<const PackedMatrix>(pack_lstm_weights(ctx, d));
    std::vector<float> bias(static_cast<size_t>(gates), 0.0f);
    if (ctx.has_input(3)) {
        const std::vector<float>& b = ctx.constant_floats(3);
        if (static_cast<int64_t>(b.size()) != 2 * gates) ctx.fail("B must hold 8 · hidden_size values");
        // B stores the input biases followed by the recurrent biases. Both are added to the same
        // gate sums, so one folded vector gives the same result with a single copy per step.
        for (int64_t g = 0; g < gates; ++g) bias[g] = b[g] + b[gates + g];
    }
    const float* x = ctx.float_input(0);
    const float* h0 = ctx.has_input(5) ? ctx.float_input(5) : nullptr;
    const float* c0 = ctx.has_input(6) ? ctx.float_input(6) : nullptr;
    const int64_t state_size = d.batch * d.hidden;
    // Outputs the node does not list stay null, and the closure skips writing them.
    float* y = ctx.output_count() > 0 ? ctx.make_output(0, {d.steps, 1, d.batch, d.hidden}) : nullptr;
    float* y_h = ctx.output_count() > 1 ? ctx.make_output(1, {1, d.batch, d.hidden}) : nullptr;
    float* y_c = ctx.output_count() > 2 ? ctx.make_output(2, {1, d.batch, d.hidden}) : nullptr;
    auto s = std::make_shared<LstmScratch>();
    s->xh.resize(static_cast<size_t>(d.input + d.hidden));
    s->gates.resize(static_cast<size_t>(gates));
    s->h.resize(static_cast<size_t>(state_size));
    s->c.resize(static_cast<size_t>(state_size));
    const Kernels& k = ctx.kernels();
    // The default capture copies the Kernels object that k refers to, so the closure does not
    // depend on the reference staying valid.
    return [=, bias = std::move(bias)] {
        const int64_t H = d.hidden;
        // The state is reset at the start of each run, so nothing carries over from the previous
        // one. A caller that streams audio in pieces has to feed the final states back through the
        // initial state inputs.
        if (h0) std::copy_n(h0, state_size, s->h.begin()); else std::fill(s->h.begin(), s->h.end(), 0.0f);
        if (c0) std::copy_n(c0, state_size, s->c.begin()); else std::fill(s->c.begin(), s->c.end(), 0.0f);
        for (int64_t t = 0; t < d.steps; ++t) {
            for (int64_t b = 0; b < d.batch; ++b) {
                float* h = s->h.data() + b * H;
                float* c = s->c.data() + b * H;
                float* g = s->gates.data();
                std::copy_n(x + (t * d.batch + b) * d.input, d.input, s->xh.begin());
                // The previous hidden state is copied before h is overwritten further down, so all
                // the gates of this step see the old value.
                std::copy_n(h, H, s->xh.begin() + d.input);
                // The kernel adds to its destination, so seeding it with the bias also wipes the
                // gates of the previous entry.
                std::copy(bias.begin(), bias.end(), g);
                k.packed_vec_mat_add(s->xh.data(), *weights, g);
                // The first three quarters of the buffer share one activation and are adjacent, so
                // a single in-place call covers them.
                k.sigmoid(g, g, 3 * H);       // input, output and forget gates
                k.tanh(g + 3 * H, g + 3 * H, H);  // cell candidate
                // The forget gate scales the old cell value and the input gate scales the
                // candidate. With forget 0.5, old cell 2, input 0.25 and candidate 0.8, the new
                // cell is 1 + 0.2 = 1.2.
                for (int64_t j = 0; j < H; ++j) c[j] = g[2 * H + j] * c[j] + g[j] * g[3 * H + j];
                // The hidden state is derived from the cell just updated, so this must follow the
                // loop above. It is then scaled by the output gate.
                k.tanh(c, h, H);
                for (int64_t j = 0; j < H; ++j) h[j] *= g[H + j];
                if (y) std::copy_n(h, H, y + (t * d.batch + b) * H);
            }
        }
        // After the last step the scratch holds the final states. With zero steps these are simply
        // the initial states.
        if (y_h) std::copy(s->h.begin(), s->h.end(), y_h);
        if (y_c) std::copy(s->c.begin(), s->c.end(), y_c);
    };
}

}  // namespace

void add_lstm_op(OpTable& table) { table.emplace("LSTM", plan_lstm); }

}  // namespace tesk::onnx
