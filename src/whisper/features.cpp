/*
 * Turns audio samples into normalised log-mel features and cuts encoder windows out of them. For
 * each hop, log_mel_spectrogram windows a stretch of samples, transforms it, and weighs the power
 * spectrum with the bank from mel_filters. Scaling has to wait for a second pass, because its
 * floor depends on the loudest value of the whole clip. window_features then works on the finished
 * spectrogram, so the windows of a clip share one scale. The FFT plan is shared by all calls,
 * while the buffers belong to each call.
 */
#include "whisper/features.h"

#include <fftw3.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <mutex>
#include <numbers>

namespace tesk::whisper {

namespace {

// The spectrum of real input is symmetric, so FFTW returns just the first half plus the middle
// bin: 201 bins for 400 samples.
constexpr int N_BINS = N_FFT / 2 + 1;

struct FftwFree {
    void operator()(void* memory) const { fftw_free(memory); }
};
template <typename T>
using FftwBuffer = std::unique_ptr<T[], FftwFree>;

template <typename T>
FftwBuffer<T> fftw_buffer(size_t count) {
    auto* memory = static_cast<T*>(fftw_malloc(sizeof(T) * count));
    if (memory == nullptr) throw std::bad_alloc();
    return FftwBuffer<T>(memory);
}

// FFTW's planner is not thread-safe, executing a plan is: plan once, then
// run the plan on per-call buffers (fftw_malloc keeps their alignment equal).
fftw_plan shared_plan() {
    // A function-local static is initialised once even when threads arrive together. The two
    // buffers serve planning only and are freed right after; later runs name their own through
    // fftw_execute_dft_r2c.
    static const fftw_plan plan = [] {
        auto in = fftw_buffer<double>(N_FFT);
        auto out = fftw_buffer<fftw_complex>(N_BINS);
        return fftw_plan_dft_r2c_1d(N_FFT, in.get(), out.get(), FFTW_ESTIMATE);
    }();
    return plan;
}

// numpy's "reflect" padding (edge sample not repeated), extended periodically
// for signals shorter than the padding.
size_t reflect_index(long index, long length) {
    // A single sample would make the period 0 and the remainder below a division by zero.
    if (length == 1) return 0;
    const long period = 2 * (length - 1);
    // Reflection is symmetric around 0, so the sign can be dropped. For length 5 the period is 8:
    // index -2 maps to 2, and index 6 maps to 8 - 6 = 2.
    long j = std::labs(index) % period;
    if (j >= length) j = period - j;
    return static_cast<size_t>(j);
}

// Linear below 1000 Hz and logarithmic from there on: 1000 Hz is mel 15, and 6400 Hz is 15 + 27 =
// 42.
double hz_to_mel_slaney(double hz) {
    constexpr double f_sp = 200.0 / 3;
    constexpr double min_log_hz = 1000.0, min_log_mel = min_log_hz / f_sp;
    const double logstep = std::log(6.4) / 27.0;
    return hz < min_log_hz ? hz / f_sp : min_log_mel + std::log(hz / min_log_hz) / logstep;
}

// Inverse of hz_to_mel_slaney; the constants in both must stay equal, or the filter edges shift.
double mel_to_hz_slaney(double mel) {
    constexpr double f_sp = 200.0 / 3;
    constexpr double min_log_hz = 1000.0, min_log_mel = min_log_hz / f_sp;
    const double logstep = std::log(6.4) / 27.0;
    return mel < min_log_mel ? f_sp * mel : min_log_hz * std::exp(logstep * (mel - min_log_mel));
}

}  // namespace

std::vector<float> mel_filters(int n_mels) {
    // Triangles between n_mels + 2 points spaced evenly on the Slaney mel scale
    // from 0 to 8000 Hz, each scaled to unit area (norm "slaney").
    const double max_mel = hz_to_mel_slaney(SAMPLE_RATE / 2.0);
    std::vector<double> points(n_mels + 2);
    for (int i = 0; i < n_mels + 2; ++i) points[i] = mel_to_hz_slaney(max_mel * i / (n_mels + 1));
    std::vector<float> filters(static_cast<size_t>(n_mels) * N_BINS);
    for (int m = 0; m < n_mels; ++m) {
        const double lower_width = points[m + 1] - points[m];
        const double upper_width = points[m + 2] - points[m + 1];
        // A triangle of height 2 / base has area 1, so wide high-frequency bands don't outweigh
        // narrow low ones.
        const double norm = 2.0 / (points[m + 2] - points[m]);
        for (int k = 0; k < N_BINS; ++k) {
            const double hz = static_cast<double>(k) * SAMPLE_RATE / N_FFT;
            const double rising = (hz - points[m]) / lower_width;
            const double falling = (points[m + 2] - hz) / upper_width;
            // Outside the triangle one of the slopes is negative, so the smaller of the two is
            // clamped to 0; inside, it is the side the bin lies on.
            filters[static_cast<size_t>(m) * N_BINS + k] =
                static_cast<float>(std::max(0.0, std::min(rising, falling)) * norm);
        }
    }
    return filters;
}

MelSpectrogram log_mel_spectrogram(std::span<const float> samples, int n_mels) {
    std::vector<float> padded(samples.begin(), samples.end());
    padded.resize(samples.size() + HOP_LENGTH, 0.0f);
    const long length = static_cast<long>(padded.size());
    // One second of audio, 16000 samples, is padded to 16160 and gives 101 frames.
    const long n_frames = length / HOP_LENGTH;  // 1 + length / hop frames, the last one dropped

    std::array<double, N_FFT> window;
    for (int i = 0; i < N_FFT; ++i)
        window[i] = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * i / N_FFT);
    const auto filters = mel_filters(n_mels);

    MelSpectrogram mel;
    mel.n_mels = n_mels;
    mel.n_frames = static_cast<int>(n_frames);
    mel.data.assign(static_cast<size_t>(n_mels) * n_frames, 0.0f);

    const auto plan = shared_plan();
    auto in = fftw_buffer<double>(N_FFT);
    auto out = fftw_buffer<fftw_complex>(N_BINS);
    std::array<double, N_BINS> power;
    float maximum = -std::numeric_limits<float>::infinity();
    for (long frame = 0; frame < n_frames; ++frame) {
        // Frames are centred on multiples of the hop: frame 0 spans samples -200 to 199, and
        // reflect_index supplies those outside the signal.
        const long start = frame * HOP_LENGTH - N_FFT / 2;
        for (int i = 0; i < N_FFT; ++i)
            in[i] = padded[reflect_index(start + i, length)] * window[i];
        fftw_execute_dft_r2c(plan, in.get(), out.get());
        for (int k = 0; k < N_BINS; ++k) power[k] = out[k][0] * out[k][0] + out[k][1] * out[k][1];
        for (int m = 0; m < n_mels; ++m) {
            const float* row = &filters[static_cast<size_t>(m) * N_BINS];
            double sum = 0.0;
            for (int k = 0; k < N_BINS; ++k) sum += row[k] * power[k];
            // The lower bound keeps digital silence at -10 instead of minus infinity.
            const auto value = static_cast<float>(std::log10(std::max(sum, 1e-10)));
            mel.data[static_cast<size_t>(m) * n_frames + frame] = value;
            maximum = std::max(maximum, value);
        }
    }
    // With a maximum of 0 the floor is -8, so the results run from -1 to 1. A different maximum
    // shifts that range, but its width stays at most 2.
    const float floor = maximum - 8.0f;
    for (auto& value : mel.data) value = (std::max(value, floor) + 4.0f) / 4.0f;
    return mel;
}

std::vector<float> window_features(const MelSpectrogram& mel, int start, int count,
                                   int frames) {
    frames = std::clamp(frames, 0, WINDOW_FRAMES);
    std::vector<float> window(static_cast<size_t>(mel.n_mels) * frames, 0.0f);
    // Limited by the request, by what is left of the clip and by the window. From 3500 frames,
    // start 3000 and count 3000 copy 500 frames and leave 2500 at zero.
    const int available = std::clamp(std::min(count, mel.n_frames - start), 0, frames);
    for (int m = 0; m < mel.n_mels; ++m)
        std::copy_n(&mel.data[static_cast<size_t>(m) * mel.n_frames + start], available,
                    &window[static_cast<size_t>(m) * frames]);
    return window;
}

}  // namespace tesk::whisper
