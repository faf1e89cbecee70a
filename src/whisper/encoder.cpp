/*
 * Turns a window of mel features into hidden states, one for every two input frames. Both
 * convolutions are done as matrix products: im2col lays out the neighbourhood of each output frame
 * as a row, and linear applies the kernel to it. The second one halves the time axis, positions
 * are added, and the result passes through the layers, which update it in place and share one set
 * of scratch buffers. The stop token is looked at before each layer, so a request made during the
 * last one goes unnoticed and the result is still returned.
 */
#include "whisper/encoder.h"

#include <algorithm>
#include <stdexcept>

#include "whisper/cancelled.h"
#include "whisper/features.h"

namespace tesk::whisper {

namespace {

constexpr int KERNEL = 3;

// Columns for a kernel-3, padding-1 convolution as one matrix product: row t
// holds input[c][t·stride + j − 1] at column c·3 + j. `at(c, t)` reads the
// input, which may be channel-major (features) or time-major (hidden states).
template <typename Reader>
std::vector<float> im2col(int channels, int in_frames, int out_frames, int stride, Reader at) {
    // Zero filling supplies the padding: sources before the first or past the last frame are
    // skipped below and keep 0.
    std::vector<float> columns(static_cast<size_t>(out_frames) * channels * KERNEL, 0.0f);
    for (int t = 0; t < out_frames; ++t) {
        float* row = &columns[static_cast<size_t>(t) * channels * KERNEL];
        for (int j = 0; j < KERNEL; ++j) {
            // The kernel is centred on t·stride. With stride 2, row 0 reads frames -1, 0 and 1
            // (the first is padding) and row 1 reads 1, 2 and 3.
            const int source = t * stride + j - 1;
            if (source < 0 || source >= in_frames) continue;
            for (int c = 0; c < channels; ++c) row[c * KERNEL + j] = at(c, source);
        }
    }
    return columns;
}

// The intermediate rows of one layer, reused by every layer of a window.
struct LayerBuffers {
    std::vector<float> normed, qkv, attended, projected, hidden;

    LayerBuffers(int positions, int d) {
        const size_t size = static_cast<size_t>(positions) * d;
        normed.resize(size);
        qkv.resize(size * 3);
        attended.resize(size);
        projected.resize(size);
    }
};

// Adds the attention result and then the feed-forward result onto x, normalising a copy before
// each. Everything in the buffers is overwritten, so nothing carries over from the previous layer
// except x.
void encoder_layer(const EncoderLayer& layer, const Dimensions& dims, int rows,
                   std::vector<float>& x, LayerBuffers& buffers) {
    const int d = dims.d_model;
    const size_t size = static_cast<size_t>(rows) * d;
    float* normed = buffers.normed.data();
    float* qkv = buffers.qkv.data();
    float* projected = buffers.projected.data();

    layer_norm(layer.attention_norm, x.data(), rows, d, normed);
    linear(layer.qkv, normed, rows, qkv);
    const AttentionShape shape{.queries = rows,
                               .keys = rows,
                               .heads = dims.encoder_heads,
                               .d_head = d / dims.encoder_heads};
    // Query, key and value sit side by side in each qkv row, so the three pointers start d columns
    // apart and all step by 3·d.
    attention(shape, qkv, 3 * d, qkv + d, 3 * d, qkv + 2 * d, 3 * d, buffers.attended.data(), d);
    linear(layer.attention_out, buffers.attended.data(), rows, projected);
    add_in_place(x.data(), projected, size);

    layer_norm(layer.ffn_norm, x.data(), rows, d, normed);
    // Allocated by the first layer, the same size for the others.
    buffers.hidden.resize(static_cast<size_t>(rows) * layer.ffn_in.out);
    linear(layer.ffn_in, normed, rows, buffers.hidden.data());
    gelu(buffers.hidden.data(), buffers.hidden.size());
    linear(layer.ffn_out, buffers.hidden.data(), rows, projected);
    add_in_place(x.data(), projected, size);
}

}  // namespace

std::vector<float> encode_window(const Model& model, const std::vector<float>& features,
                                 std::stop_token stop) {
    const auto& dims = model.dims;
    const size_t values = features.size(), n_mels = static_cast<size_t>(dims.n_mels);
    // The division and the remainder group from the left: the frame count is taken first, then its
    // parity. With 80 mels, 240000 values are 3000 frames and give 1500 positions; 80 values are
    // one frame and are refused.
    if (values % n_mels != 0 || values / n_mels % 2 != 0 || values < 2 * n_mels ||
        values / n_mels > static_cast<size_t>(WINDOW_FRAMES))
        throw std::invalid_argument("encoder window: frames must be even and at most 3000");
    const int d = dims.d_model, frames = static_cast<int>(values / n_mels),
              positions = frames / 2;

    const auto columns1 = im2col(dims.n_mels, frames, frames, 1, [&](int c, int t) {
        return features[static_cast<size_t>(c) * frames + t];
    });
    std::vector<float> conv1(static_cast<size_t>(frames) * d);
    linear(model.conv1, columns1.data(), frames, conv1.data());
    gelu(conv1.data(), conv1.size());

    // The first convolution wrote its output frame by frame, so the reader indexes time first,
    // unlike the one above. As frames is even, the last row is centred on frame frames - 2 and
    // still reaches frame frames - 1.
    const auto columns2 = im2col(d, frames, positions, 2, [&](int c, int t) {
        return conv1[static_cast<size_t>(t) * d + c];
    });
    std::vector<float> x(static_cast<size_t>(positions) * d);
    linear(model.conv2, columns2.data(), positions, x.data());
    gelu(x.data(), x.size());
    // Reads x.size() values from the start of the table, which needs at least as many rows as
    // there are positions.
    add_in_place(x.data(), model.encoder_positions.data(), x.size());

    LayerBuffers buffers(positions, d);
    for (const auto& layer : model.encoder_layers) {
        throw_if_stopped(stop);
        encoder_layer(layer, dims, positions, x, buffers);
    }
    layer_norm(model.encoder_norm, x.data(), positions, d, x.data());
    return x;
}

}  // namespace tesk::whisper
