#pragma once
// The Whisper audio encoder: two convolutions, sinusoidal positions and a
// stack of pre-norm self-attention blocks over one 30-second window. Any
// thread; the model is only read.

#include <vector>

#include "whisper/model.h"

namespace tesk::whisper {

// Encodes one window of features (row-major [n_mels][WINDOW_FRAMES]) into
// hidden states, row-major [encoder_positions][d_model].
std::vector<float> encode_window(const Model& model, const std::vector<float>& features);

}  // namespace tesk::whisper
