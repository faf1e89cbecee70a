// Transcribes WAV clips with the Tesk engine and prints the load time, per
// clip the median decoding time of several runs and the text, and the resident
// memory after the load and at its peak: the engine's half of bench/whisper/run-speed.
//
//   whisper_transcribe_bench <model dir> <threads> [--compute-type int8|float32]
//                            [--runs N] [--prompt TEXT] [--window-margin POSITIONS]
//                            [--window-log-prob THRESHOLD] [--language CODE|auto]
//                            [--among CODE,CODE...] [--temperatures T,T...] clip.wav...
//
// --window-margin fits each window to its audio plus that many encoder
// positions (20 ms each), as the transcriber does; without it every window is
// 30 s. --window-log-prob sets the fitted window's log-probability threshold.
// Each window kept is listed on stderr: clip, encoder positions, average
// log-probability, temperature.
//
// With --language other than "en" each clip's line is followed by
// "language<TAB>clip<TAB>code": the language it was transcribed in (detected
// with "auto", among the --among codes when given).
//
// --temperatures replaces the fallback's temperatures ("0": greedy only, which
// takes the sampling's chance out of a comparison with another engine).

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "whisper/model.h"
#include "whisper/transcribe.h"
#include "whisper/wav_file.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point from) {
    return std::chrono::duration<double>(Clock::now() - from).count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// Resident memory now, from /proc (getrusage only knows the peak).
double resident_mb() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024.0;
    return 0.0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fputs(
            "usage: whisper_transcribe_bench <model dir> <threads> [--compute-type int8|float32] "
            "[--runs N] [--prompt TEXT] [--window-margin POSITIONS] [--window-log-prob THRESHOLD] "
            "[--language CODE|auto] [--among CODE,CODE...] [--temperatures T,T...] clip.wav...\n",
            stderr);
        return 2;
    }
    tesk::whisper::LoadOptions load_options;
    load_options.threads = std::stoi(argv[2]);
    tesk::whisper::TranscribeOptions options;
    int runs = 1;
    std::vector<std::string> clips;
    for (int i = 3; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--prompt" && i + 1 < argc) {
            options.initial_prompt = argv[++i];
        } else if (arg == "--window-margin" && i + 1 < argc) {
            options.fitted_window_margin = std::stoi(argv[++i]);
        } else if (arg == "--window-log-prob" && i + 1 < argc) {
            options.fitted_window_log_prob_threshold = std::stod(argv[++i]);
        } else if (arg == "--language" && i + 1 < argc) {
            const std::string language = argv[++i];
            if (language == "auto")
                options.language.reset();
            else
                options.language = language;
        } else if (arg == "--among" && i + 1 < argc) {
            std::stringstream codes(argv[++i]);
            for (std::string code; std::getline(codes, code, ',');)
                if (!code.empty()) options.detect_among.push_back(code);
        } else if (arg == "--temperatures" && i + 1 < argc) {
            std::stringstream values(argv[++i]);
            options.temperatures.clear();
            for (std::string value; std::getline(values, value, ',');)
                options.temperatures.push_back(std::stof(value));
        } else if (arg == "--runs" && i + 1 < argc) {
            runs = std::max(1, std::stoi(argv[++i]));
        } else if (arg == "--compute-type" && i + 1 < argc) {
            const std::string type = argv[++i];
            load_options.compute_type = type == "int8" ? tesk::whisper::ComputeType::int8
                                                       : tesk::whisper::ComputeType::float32;
        } else {
            clips.push_back(arg);
        }
    }
    auto started = Clock::now();
    const auto model = tesk::whisper::load_model(argv[1], load_options);
    fmt::print("load {:.3f} s\n", seconds_since(started));
    fmt::print("rss_after_load {:.1f} MB\n", resident_mb());
    double audio_total = 0.0, decode_total = 0.0;
    for (const auto& clip : clips) {
        const auto samples = tesk::testing::read_wav_16k_mono(clip);
        std::vector<double> times;
        std::string text, language;
        for (int run = 0; run < runs; ++run) {
            started = Clock::now();
            const auto segments = tesk::whisper::transcribe(*model, samples, options);
            times.push_back(seconds_since(started));
            text.clear();
            for (const auto& segment : segments) {
                text += segment.text;
                if (run == 0)
                    fmt::print(stderr, "{}\t{}\t{:.4f}\t{}\n", clip, segment.encoder_positions,
                               segment.avg_logprob, segment.temperature);
            }
            language = segments.empty() ? "" : segments.front().language;
        }
        const double elapsed = median(times), audio = samples.size() / 16000.0;
        audio_total += audio;
        decode_total += elapsed;
        fmt::print("{}\t{:.2f} s audio\t{:.3f} s\t{}\n", clip, audio, elapsed, text);
        if (options.language != "en") fmt::print("language\t{}\t{}\n", clip, language);
    }
    if (audio_total > 0)
        fmt::print("total {:.2f} s audio in {:.3f} s (real-time factor {:.3f})\n", audio_total,
                   decode_total, decode_total / audio_total);
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    fmt::print("peak_rss {:.1f} MB\n", usage.ru_maxrss / 1024.0);
    return 0;
}
