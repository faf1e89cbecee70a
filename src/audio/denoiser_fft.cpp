/*
 * Runs a real-to-complex transform and its inverse through FFTW over two buffers the object owns.
 * Both plans are made once, in the constructor, and stay tied to those buffers' addresses, so
 * callers fill and read the buffers in place.
 */
#include "audio/denoiser_fft.h"

#include <fftw3.h>

#include <mutex>
#include <new>
#include <stdexcept>

namespace tesk::audio {
namespace {

// FFTW's planner keeps global state. Making it thread-safe once, before the
// first plan, protects it from any other code in the process that plans too.
void make_planner_thread_safe() {
    static std::once_flag once;
    std::call_once(once, [] { fftw_make_planner_thread_safe(); });
}

}  // namespace

struct DenoiserFft::Plans {
    fftw_plan forward = nullptr;
    fftw_plan inverse = nullptr;
    ~Plans() {
        if (forward) fftw_destroy_plan(forward);
        if (inverse) fftw_destroy_plan(inverse);
    }
};

DenoiserFft::DenoiserFft(size_t length)
    : _length(length),
      _time(static_cast<double*>(fftw_malloc(sizeof(double) * length))),
      _spectrum(static_cast<std::complex<double>*>(fftw_malloc(sizeof(fftw_complex) * (length / 2 + 1)))),
      _plans(std::make_unique<Plans>()) {
    // A constructor that throws gets no destructor call, so both failure paths free the raw
    // buffers by hand; fftw_free accepts null, so one failed allocation needs no separate case.
    if (!_time || !_spectrum) {
        fftw_free(_time);
        fftw_free(_spectrum);
        throw std::bad_alloc();
    }
    make_planner_thread_safe();
    const int n = static_cast<int>(length);
    auto* spectrum = reinterpret_cast<fftw_complex*>(_spectrum);
    _plans->forward = fftw_plan_dft_r2c_1d(n, _time, spectrum, FFTW_ESTIMATE);
    _plans->inverse = fftw_plan_dft_c2r_1d(n, spectrum, _time, FFTW_ESTIMATE);
    if (!_plans->forward || !_plans->inverse) {
        _plans.reset();
        fftw_free(_time);
        fftw_free(_spectrum);
        throw std::runtime_error("FFTW could not plan the denoiser's transforms");
    }
}

DenoiserFft::~DenoiserFft() {
    // The plans go before the memory they point into.
    _plans.reset();
    fftw_free(_time);
    fftw_free(_spectrum);
}

void DenoiserFft::forward() { fftw_execute(_plans->forward); }

void DenoiserFft::inverse() {
    fftw_execute(_plans->inverse);
    // FFTW scales neither direction, so a 512-point round trip comes back 512 times too large.
    const double scale = 1.0 / static_cast<double>(_length);
    for (size_t i = 0; i < _length; ++i) _time[i] *= scale;
}

}  // namespace tesk::audio
