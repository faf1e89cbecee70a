#pragma once
// The Whisper text decoder with its caches: keys and values of the encoder
// output are computed once per window, those of the tokens seen so far grow
// with each step. A DecoderState belongs to one decoding on one thread; the
// CrossCache is read-only and may be shared by the hypotheses of a window.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "whisper/model.h"

namespace tesk::whisper {

// Cross-attention keys and values of one window, per layer [positions][2d]
// (keys in the first d columns, values in the next d); as many positions as
// the encoder output has rows.
struct CrossCache {
    int positions = 0;
    std::vector<std::vector<float>> kv;
};

CrossCache make_cross_cache(const Model& model, const std::vector<float>& encoder_output);

class DecoderState {
  public:
    DecoderState(const Model& model, std::shared_ptr<const CrossCache> cross);

    // Runs `tokens` (at most decoder_positions − length() of them) at the next
    // positions and returns their final hidden states, row-major [n][d].
    std::vector<float> forward(std::span<const int32_t> tokens);

    // Logits over the vocabulary for one hidden state row.
    std::vector<float> logits(const float* hidden) const;

    int length() const { return _length; }

  private:
    void layer_forward(size_t index, std::vector<float>& x, int rows);

    const Model* _model;
    std::shared_ptr<const CrossCache> _cross;
    std::vector<std::vector<float>> _self_kv;  // per layer [decoder_positions][2d]
    int _length = 0;
};

}  // namespace tesk::whisper
