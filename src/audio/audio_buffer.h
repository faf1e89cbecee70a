#pragma once
// The one audio format that flows between recorder, decoder, denoiser and
// transcriber. Plain data: any thread may own one.

#include <vector>

namespace tesk::audio {

// Mono 32-bit float samples at 16000 Hz, nominally within [-1, 1] but never
// clipped (input gain may push samples beyond ±1). Empty means no samples.
using AudioBuffer = std::vector<float>;

}  // namespace tesk::audio
