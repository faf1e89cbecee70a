// Speed of the DTLN denoiser on one thread: the two networks alone per block
// (one run of each, as the block loop does 125 times a second of audio), and
// the whole process() call including the FFTs, as a real-time factor.
//
//   denoiser_bench speed [seconds of audio, default 30]
//   denoiser_bench process IN.f32 OUT.f32   (raw float32 mono 16 kHz; for quality.py)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "audio/denoiser.h"
#include "core/avx2_math.h"
#include "core/resources.h"
#include "onnx/session.h"

namespace {

using tesk::audio::AudioBuffer;
using tesk::audio::Denoiser;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Fastest of `repeats` timings of `runs` calls of `body`, per call, in seconds.
template <typename F>
double time_per_call(F body, int runs, int repeats) {
    // Each timing covers a whole batch, which keeps the cost of reading the clock small: 500 runs
    // in 50 ms count as 100 µs per call. The minimum is the timing least disturbed by other work
    // on the machine.
    std::vector<double> times;
    for (int r = 0; r < repeats; ++r) {
        const auto start = Clock::now();
        for (int i = 0; i < runs; ++i) body();
        times.push_back(seconds_since(start) / runs);
    }
    std::sort(times.begin(), times.end());
    return times.front();
}

void networks_alone(tesk::onnx::KernelChoice choice, const char* label) {
    // Only the first model is searched for; the second is expected in the same directory.
    auto dir = tesk::find_data_file("dtln/model_1.onnx")->parent_path();
    auto net1 = tesk::onnx::Session::load(dir / "model_1.onnx", {choice});
    auto net2 = tesk::onnx::Session::load(dir / "model_2.onnx", {choice});
    // The fixed seed gives both kernel choices the same inputs, so their figures can be compared.
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> value(0.0f, 1.0f);
    for (auto* s : {net1.get(), net2.get()}) {
        for (size_t i = 0; i < s->inputs().size(); ++i) {
            for (float& v : s->input(i)) v = value(rng);
        }
    }
    for (int i = 0; i < 200; ++i) net1->run(), net2->run();  // warm caches
    const double t1 = time_per_call([&] { net1->run(); }, 500, 21);
    const double t2 = time_per_call([&] { net2->run(); }, 500, 21);
    // Measured rather than added up from t1 and t2: when the networks alternate they compete for
    // the caches, which a loop over one of them does not show.
    const double pair = time_per_call([&] { net1->run(); net2->run(); }, 500, 21);
    std::printf("%-9s network 1 %.1f us, network 2 %.1f us, pair %.1f us per block\n", label, t1 * 1e6, t2 * 1e6,
                pair * 1e6);
}

int speed(double audio_seconds) {
    std::printf("AVX2+FMA kernels: %s\n", tesk::simd::cpu_has_avx2_fma() ? "yes" : "no (reference kernels)");
    networks_alone(tesk::onnx::KernelChoice::best, "best");
    networks_alone(tesk::onnx::KernelChoice::reference, "reference");
    Denoiser denoiser;
    denoiser.load();
    // Stops before any timing if the models did not load, so no figure is printed for a denoiser
    // without its networks.
    if (!denoiser.is_loaded()) return 1;
    std::mt19937 rng(2);
    std::normal_distribution<float> noise(0.0f, 0.1f);
    AudioBuffer audio(static_cast<size_t>(audio_seconds * 16000));
    for (float& s : audio) s = noise(rng);
    // An untimed first pass over one second of audio. It takes 16000 samples from the buffer, so
    // the requested length must be at least one second.
    denoiser.process(AudioBuffer(audio.begin(), audio.begin() + 16000));
    const double t = time_per_call([&] { denoiser.process(audio); }, 1, 3);
    // Blocks advance by 128 samples, which is 125 a second at 16 kHz; the first 384 samples do not
    // count as blocks. For 30 s that is (480000 - 384) / 128 = 3747.
    const double blocks = static_cast<double>(audio.size() - 384) / 128.0;
    std::printf("process(): %.1f s of audio in %.3f s: %.1f us per block, %.0fx real time\n", audio_seconds, t,
                t / blocks * 1e6, audio_seconds / t);
    return 0;
}

int process(const char* in_path, const char* out_path) {
    std::ifstream in(in_path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The division drops an incomplete value at the end: 10 bytes give 2 floats, and the copy
    // below takes just those 8 bytes.
    AudioBuffer audio(bytes.size() / sizeof(float));
    std::memcpy(audio.data(), bytes.data(), audio.size() * sizeof(float));
    Denoiser denoiser;
    denoiser.load();
    if (!denoiser.is_loaded()) return 1;
    const AudioBuffer out = denoiser.process(std::move(audio));
    // Writes bare floats in the machine's byte order with no header, the same form as the input.
    // The temporary stream closes the file at the end of the statement.
    std::ofstream(out_path, std::ios::binary)
        .write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size() * sizeof(float)));
    return 0;
}

}  // namespace

// Exit status 2 means wrong usage, while 1 from either command means that the models did not load.
int main(int argc, char** argv) {
    if (argc >= 2 && std::strcmp(argv[1], "speed") == 0) return speed(argc >= 3 ? std::stod(argv[2]) : 30.0);
    if (argc == 4 && std::strcmp(argv[1], "process") == 0) return process(argv[2], argv[3]);
    std::fprintf(stderr, "usage: denoiser_bench speed [seconds] | process IN.f32 OUT.f32\n");
    return 2;
}
