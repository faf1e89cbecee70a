#pragma once
// Whisper's log-mel front end, computed as faster-whisper computes it: 160
// zero samples appended, a centred STFT (n_fft 400, hop 160, periodic Hann,
// reflect padding), the last frame dropped, power spectrum, Slaney mel
// filters, log10 clamped to 8 below the clip's maximum, then (x + 4) / 4.
// Pure functions; any thread.

#include <cstddef>
#include <span>
#include <vector>

namespace tesk::whisper {

inline constexpr int SAMPLE_RATE = 16000;
inline constexpr int N_FFT = 400;
inline constexpr int HOP_LENGTH = 160;
inline constexpr int WINDOW_FRAMES = 3000;  // 30 s: the longest window the encoder sees

// Mel features, row-major [n_mels][n_frames].
struct MelSpectrogram {
    int n_mels = 0;
    int n_frames = 0;
    std::vector<float> data;

    float at(int mel, int frame) const { return data[static_cast<size_t>(mel) * n_frames + frame]; }
};

// The Slaney-normalised mel filter bank, row-major [n_mels][N_FFT / 2 + 1].
std::vector<float> mel_filters(int n_mels);

// Features of mono 16 kHz audio. An empty buffer gives the features of the
// 160 padding samples (two frames), as the reference does.
MelSpectrogram log_mel_spectrogram(std::span<const float> samples, int n_mels);

// Frames [start, start + count) of `mel`, right-padded with 0.0 to `frames`
// (at most WINDOW_FRAMES; fewer only cuts the padding): one encoder input,
// row-major [n_mels][frames].
std::vector<float> window_features(const MelSpectrogram& mel, int start, int count,
                                   int frames = WINDOW_FRAMES);

}  // namespace tesk::whisper
