#pragma once
// The denoiser's 512-point real FFT pair (FFTW, double precision, so that the
// spectrum the networks see matches NumPy's, which DTLN was trained with).
// One object per thread at a time; creating one may happen on any thread.

#include <complex>
#include <cstddef>
#include <memory>
#include <span>

namespace tesk::audio {

class DenoiserFft {
public:
    explicit DenoiserFft(size_t length);
    ~DenoiserFft();
    DenoiserFft(const DenoiserFft&) = delete;
    DenoiserFft& operator=(const DenoiserFft&) = delete;

    size_t length() const { return _length; }
    size_t bins() const { return _length / 2 + 1; }

    // The time-domain buffer forward() reads.
    std::span<double> time() { return {_time, _length}; }
    // time() → spectrum(): bins() complex values, not normalised.
    void forward();
    std::span<std::complex<double>> spectrum() { return {_spectrum, bins()}; }
    // spectrum() → time(), scaled by 1/length so that inverse(forward(x)) = x.
    // Overwrites spectrum().
    void inverse();

private:
    struct Plans;
    size_t _length;
    double* _time;
    std::complex<double>* _spectrum;
    std::unique_ptr<Plans> _plans;
};

}  // namespace tesk::audio
