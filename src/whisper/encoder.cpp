#include "whisper/encoder.h"

#include <algorithm>

#include "whisper/features.h"

namespace tesk::whisper {

namespace {

constexpr int KERNEL = 3;

// Columns for a kernel-3, padding-1 convolution as one matrix product: row t
// holds input[c][t·stride + j − 1] at column c·3 + j. `at(c, t)` reads the
// input, which may be channel-major (features) or time-major (hidden states).
template <typename Reader>
std::vector<float> im2col(int channels, int in_frames, int out_frames, int stride, Reader at) {
    std::vector<float> columns(static_cast<size_t>(out_frames) * channels * KERNEL, 0.0f);
    for (int t = 0; t < out_frames; ++t) {
        float* row = &columns[static_cast<size_t>(t) * channels * KERNEL];
        for (int j = 0; j < KERNEL; ++j) {
            const int source = t * stride + j - 1;
            if (source < 0 || source >= in_frames) continue;
            for (int c = 0; c < channels; ++c) row[c * KERNEL + j] = at(c, source);
        }
    }
    return columns;
}

void encoder_layer(const EncoderLayer& layer, const Dimensions& dims, std::vector<float>& x) {
    const int rows = dims.encoder_positions, d = dims.d_model;
    const size_t size = static_cast<size_t>(rows) * d;
    std::vector<float> normed(size), qkv(size * 3), attended(size), projected(size);

    layer_norm(layer.attention_norm, x.data(), rows, d, normed.data());
    linear(layer.qkv, normed.data(), rows, qkv.data());
    const AttentionShape shape{.queries = rows,
                               .keys = rows,
                               .heads = dims.encoder_heads,
                               .d_head = d / dims.encoder_heads};
    attention(shape, qkv.data(), 3 * d, qkv.data() + d, 3 * d, qkv.data() + 2 * d, 3 * d,
              attended.data(), d);
    linear(layer.attention_out, attended.data(), rows, projected.data());
    add_in_place(x.data(), projected.data(), size);

    layer_norm(layer.ffn_norm, x.data(), rows, d, normed.data());
    std::vector<float> hidden(static_cast<size_t>(rows) * layer.ffn_in.out);
    linear(layer.ffn_in, normed.data(), rows, hidden.data());
    gelu(hidden.data(), hidden.size());
    linear(layer.ffn_out, hidden.data(), rows, projected.data());
    add_in_place(x.data(), projected.data(), size);
}

}  // namespace

std::vector<float> encode_window(const Model& model, const std::vector<float>& features) {
    const auto& dims = model.dims;
    const int d = dims.d_model, frames = WINDOW_FRAMES, positions = dims.encoder_positions;

    const auto columns1 = im2col(dims.n_mels, frames, frames, 1, [&](int c, int t) {
        return features[static_cast<size_t>(c) * frames + t];
    });
    std::vector<float> conv1(static_cast<size_t>(frames) * d);
    linear(model.conv1, columns1.data(), frames, conv1.data());
    gelu(conv1.data(), conv1.size());

    const auto columns2 = im2col(d, frames, positions, 2, [&](int c, int t) {
        return conv1[static_cast<size_t>(t) * d + c];
    });
    std::vector<float> x(static_cast<size_t>(positions) * d);
    linear(model.conv2, columns2.data(), positions, x.data());
    gelu(x.data(), x.size());
    add_in_place(x.data(), model.encoder_positions.data(), x.size());

    for (const auto& layer : model.encoder_layers) encoder_layer(layer, dims, x);
    layer_norm(model.encoder_norm, x.data(), positions, d, x.data());
    return x;
}

}  // namespace tesk::whisper
