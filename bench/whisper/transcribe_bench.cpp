// Transcribes WAV clips with the Tesk engine and prints, per clip, the time of
// loading and of decoding and the text: the first-order speed figures of the
// engine (bench/whisper/README.md).
//
//   whisper_transcribe_bench <model dir> <threads> [--prompt TEXT] clip.wav...

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "whisper/model.h"
#include "whisper/transcribe.h"
#include "whisper/wav_file.h"

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fputs(
            "usage: whisper_transcribe_bench <model dir> <threads> [--prompt TEXT] clip.wav...\n",
            stderr);
        return 2;
    }
    using Clock = std::chrono::steady_clock;
    const auto seconds = [](auto from) {
        return std::chrono::duration<double>(Clock::now() - from).count();
    };
    tesk::whisper::LoadOptions load_options;
    load_options.threads = std::stoi(argv[2]);
    auto started = Clock::now();
    const auto model = tesk::whisper::load_model(argv[1], load_options);
    fmt::print("load {:.3f} s\n", seconds(started));
    tesk::whisper::TranscribeOptions options;
    double audio_total = 0.0, decode_total = 0.0;
    for (int i = 3; i < argc; ++i) {
        if (std::string(argv[i]) == "--prompt" && i + 1 < argc) {
            options.initial_prompt = argv[++i];
            continue;
        }
        const auto samples = tesk::testing::read_wav_16k_mono(argv[i]);
        started = Clock::now();
        const auto segments = tesk::whisper::transcribe(*model, samples, options);
        const double elapsed = seconds(started), audio = samples.size() / 16000.0;
        audio_total += audio;
        decode_total += elapsed;
        std::string text;
        for (const auto& segment : segments) text += segment.text;
        fmt::print("{}\t{:.2f} s audio\t{:.3f} s\t{}\n", argv[i], audio, elapsed, text);
    }
    if (audio_total > 0)
        fmt::print("total {:.2f} s audio in {:.3f} s (real-time factor {:.3f})\n", audio_total,
                   decode_total, decode_total / audio_total);
    return 0;
}
