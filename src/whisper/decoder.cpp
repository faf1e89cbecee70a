/*
 * Turns token ids into hidden states and vocabulary logits, a few tokens at a time, while
 * remembering what earlier tokens contributed. The caller builds a CrossCache from the encoder
 * output and gives it to a DecoderState, which feeds the whole prompt or a single token through
 * forward and then passes one returned row to logits. Calls to forward build on each other:
 * _length says where the next tokens go, both in the positional table and in the self-attention
 * cache. Copying a DecoderState therefore forks a decoding at its current point, with the cross
 * cache still shared.
 */
#include "whisper/decoder.h"

#include <fmt/format.h>
#include <algorithm>
#include <stdexcept>

namespace tesk::whisper {

CrossCache make_cross_cache(const Model& model, const std::vector<float>& encoder_output) {
    CrossCache cache;
    const int d = model.dims.d_model;
    // The row count comes from the buffer size, so a shorter window gives a smaller cache: 1000
    // values with d_model 10 make 100 positions.
    const int positions = static_cast<int>(encoder_output.size() / static_cast<size_t>(d));
    cache.positions = positions;
    for (const auto& layer : model.decoder_layers) {
        std::vector<float> kv(static_cast<size_t>(positions) * 2 * d);
        linear(layer.cross_kv, encoder_output.data(), positions, kv.data());
        cache.kv.push_back(std::move(kv));
    }
    return cache;
}

DecoderState::DecoderState(const Model& model, std::shared_ptr<const CrossCache> cross)
    : _model(&model), _cross(std::move(cross)) {
    // Each layer's cache gets room for the longest sequence up front, so forward never
    // reallocates, but copying a state copies the full capacity however few tokens it holds. The
    // model is kept as a plain pointer and must outlive the state.
    const size_t size = static_cast<size_t>(model.dims.decoder_positions) * 2 * model.dims.d_model;
    _self_kv.assign(model.decoder_layers.size(), std::vector<float>(size));
}

std::vector<float> DecoderState::forward(std::span<const int32_t> tokens) {
    const auto& dims = _model->dims;
    const int d = dims.d_model, rows = static_cast<int>(tokens.size());
    // Checked before anything is written, because the positional table and the caches end at
    // decoder_positions. A bad token id below also throws before a layer runs, leaving the state
    // as it was.
    if (_length + rows > dims.decoder_positions)
        throw std::length_error(fmt::format("decoder sequence of {} tokens exceeds {}",
                                            _length + rows, dims.decoder_positions));
    std::vector<float> x(static_cast<size_t>(rows) * d);
    for (int i = 0; i < rows; ++i) {
        const int32_t token = tokens[i];
        if (token < 0 || token >= dims.vocabulary)
            throw std::out_of_range(fmt::format("token id {} out of range", token));
        float* row = &x[static_cast<size_t>(i) * d];
        weight_row(_model->embedding, token, row);
        const float* position = &_model->decoder_positions[static_cast<size_t>(_length + i) * d];
        for (int c = 0; c < d; ++c) row[c] += position[c];
    }
    for (size_t l = 0; l < _model->decoder_layers.size(); ++l) layer_forward(l, x, rows);
    // Advanced only after the last layer, since layer_forward uses the old value in every layer as
    // the offset of the new rows.
    _length += rows;
    layer_norm(_model->decoder_norm, x.data(), rows, d, x.data());
    return x;
}

void DecoderState::layer_forward(size_t index, std::vector<float>& x, int rows) {
    const auto& layer = _model->decoder_layers[index];
    const auto& dims = _model->dims;
    const int d = dims.d_model, d_head = d / dims.decoder_heads;
    const size_t size = static_cast<size_t>(rows) * d;
    std::vector<float> normed(size), attended(size), projected(size), qkv(size * 3);

    // Self-attention over the cached tokens and these ones.
    layer_norm(layer.self_norm, x.data(), rows, d, normed.data());
    linear(layer.self_qkv, normed.data(), rows, qkv.data());
    auto& cache = _self_kv[index];
    // A qkv row holds query, key and value, d columns each. The copy skips the query and stores
    // the other two at cache row _length + i; it must come before the attention call, which reads
    // these rows as keys too.
    for (int i = 0; i < rows; ++i)
        std::copy_n(&qkv[static_cast<size_t>(i) * 3 * d + d], 2 * d,
                    &cache[static_cast<size_t>(_length + i) * 2 * d]);
    // With 4 tokens cached and 2 new ones, there are 2 queries, 6 keys and a past of 4, so the
    // causal limit is counted from the first new token's real position.
    const AttentionShape self_shape{.queries = rows,
                                    .keys = _length + rows,
                                    .heads = dims.decoder_heads,
                                    .d_head = d_head,
                                    .causal = true,
                                    .past = _length};
    attention(self_shape, qkv.data(), 3 * d, cache.data(), 2 * d, cache.data() + d, 2 * d,
              attended.data(), d);
    linear(layer.self_out, attended.data(), rows, projected.data());
    add_in_place(x.data(), projected.data(), size);

    // Cross-attention over the window's encoder output.
    layer_norm(layer.cross_norm, x.data(), rows, d, normed.data());
    std::vector<float> q(size);
    linear(layer.cross_q, normed.data(), rows, q.data());
    const auto& kv = _cross->kv[index];
    const AttentionShape cross_shape{.queries = rows,
                                     .keys = _cross->positions,
                                     .heads = dims.decoder_heads,
                                     .d_head = d_head};
    attention(cross_shape, q.data(), d, kv.data(), 2 * d, kv.data() + d, 2 * d, attended.data(), d);
    linear(layer.cross_out, attended.data(), rows, projected.data());
    add_in_place(x.data(), projected.data(), size);

    layer_norm(layer.ffn_norm, x.data(), rows, d, normed.data());
    std::vector<float> hidden(static_cast<size_t>(rows) * layer.ffn_in.out);
    linear(layer.ffn_in, normed.data(), rows, hidden.data());
    gelu(hidden.data(), hidden.size());
    linear(layer.ffn_out, hidden.data(), rows, projected.data());
    add_in_place(x.data(), projected.data(), size);
}

// The token embedding matrix doubles as the output projection, giving one score per vocabulary
// entry. The scores are raw, not normalised.
std::vector<float> DecoderState::logits(const float* hidden) const {
    std::vector<float> out(_model->dims.vocabulary);
    linear(_model->embedding, hidden, 1, out.data());
    return out;
}

}  // namespace tesk::whisper
