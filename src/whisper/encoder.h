#pragma once
// The Whisper audio encoder: two convolutions, sinusoidal positions and a
// stack of pre-norm self-attention blocks over one window of up to 30
// seconds. Any thread; the model is only read.

#include <stop_token>
#include <vector>

#include "whisper/model.h"

namespace tesk::whisper {

// Encodes one window of features, row-major [n_mels][frames], into hidden
// states, row-major [frames / 2][d_model]. A window shorter than
// WINDOW_FRAMES takes the first frames / 2 rows of the positional embedding,
// as if the rest of the 30 s had never been there (the model was trained on
// 30 s only). Throws std::invalid_argument unless frames is even and in
// [2, WINDOW_FRAMES]; throws Cancelled (cancelled.h) between layers once
// `stop` is asked to stop.
std::vector<float> encode_window(const Model& model, const std::vector<float>& features,
                                 std::stop_token stop = {});

}  // namespace tesk::whisper
