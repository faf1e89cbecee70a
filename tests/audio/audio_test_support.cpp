/*
 * Starts helper programs, turns WAV files into float samples and measures how far a captured
 * signal lags its source. Children are created in spawn_program alone: run_program blocks until
 * its child exits, while a caller that keeps a pid polls it with is_running and finishes with
 * end_process. A pid can be reaped once, so those calls must stop once one of them has seen the
 * child end. make_speech chains two run_program calls, and read_wav can decode the file they
 * leave. align runs one correlation template twice, first on block envelopes and then on raw
 * samples.
 */
#include "audio_test_support.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <utility>

extern char** environ;

namespace tesk::testing {
namespace fs = std::filesystem;

pid_t spawn_program(const std::vector<std::string>& args, const fs::path& stdin_from,
                    const fs::path& output_to) {
    // The pointers borrow the strings in args, and posix_spawnp needs a null entry after the last
    // one. args must hold at least the program name.
    std::vector<char*> argv;
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, stdin_from.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, output_to.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    // Actions run in the order added, so descriptor 1 is already the output file here. Sharing it
    // gives stdout and stderr one file offset; opening the file twice would let them overwrite
    // each other.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    const int error = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawnp returns the error number itself, so errno is not consulted.
    if (error != 0) {
        throw std::runtime_error("cannot start " + args[0] + ": " + std::strerror(error));
    }
    return pid;
}

int run_program(const std::vector<std::string>& args, const fs::path& stdout_to) {
    pid_t pid;
    try {
        pid = spawn_program(args, "/dev/null", stdout_to);
    } catch (const std::runtime_error&) {
        return -1;
    }
    int status = 0;
    // Death by a signal also gives -1, which cannot be confused with an exit status, as those run
    // from 0 to 255.
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

bool is_running(pid_t pid) {
    int status = 0;
    // Zero means the child has not changed state. Both the pid (just reaped) and -1 (no such
    // child) count as not running.
    return waitpid(pid, &status, WNOHANG) == 0;
}

void end_process(pid_t pid) {
    // kill treats zero and negative pids as process groups or, for -1, as all processes it may
    // signal, so a pid that was never set must stop here.
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int status = 0;
    // The loop also ends on -1, when the child was reaped earlier.
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            // SIGKILL cannot be caught or ignored, so this wait can block without a time limit.
            waitpid(pid, &status, 0);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

namespace {

uint32_t read_u32(const char* p) {
    // The uint8_t casts stop a negative char from spreading its sign bits, and the top byte is
    // widened first because shifting it as an int could reach the sign bit. Bytes 80 3E 00 00 give
    // 0x3E80, or 16000.
    return uint8_t(p[0]) | uint8_t(p[1]) << 8 | uint8_t(p[2]) << 16 | uint32_t(uint8_t(p[3])) << 24;
}
uint16_t read_u16(const char* p) {
    return uint16_t(uint8_t(p[0]) | uint8_t(p[1]) << 8);
}

}  // namespace

std::vector<float> read_wav(const fs::path& path, int* channels, int* sample_rate) {
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.size() < 12 || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 4, "WAVE") != 0) {
        throw std::runtime_error("not a WAV file: " + path.string());
    }
    int found_channels = 0, found_rate = 0;
    for (size_t pos = 12; pos + 8 <= bytes.size();) {
        const std::string id = bytes.substr(pos, 4);
        const uint32_t size = read_u32(&bytes[pos + 4]);
        const char* body = &bytes[pos + 8];
        if (id == "fmt ") {
            // Format tag 1 is plain PCM, and offset 14 of the chunk holds the bits per sample.
            if (read_u16(body) != 1 || read_u16(body + 14) != 16) {
                throw std::runtime_error("not 16-bit PCM: " + path.string());
            }
            found_channels = read_u16(body + 2);
            found_rate = static_cast<int>(read_u32(body + 4));
        } else if (id == "data") {
            // The declared size is capped by the bytes present. With the data chunk at 36 in a
            // file of 3244 bytes, a declared size of 0xFFFFFFFF still yields 3200 / 2 = 1600
            // samples.
            const size_t count = std::min<size_t>(size, bytes.size() - pos - 8) / 2;
            std::vector<float> samples(count);
            for (size_t i = 0; i < count; ++i) {
                samples[i] = static_cast<int16_t>(read_u16(body + 2 * i)) / 32768.0f;
            }
            if (channels) *channels = found_channels;
            if (sample_rate) *sample_rate = found_rate;
            return samples;
        }
        // RIFF pads odd chunks to an even length: a size of 5 advances 8 + 5 + 1 = 14 bytes.
        pos += 8 + size + (size & 1);
    }
    throw std::runtime_error("no data chunk: " + path.string());
}

fs::path make_speech(const fs::path& dir, const std::string& name, const std::string& text) {
    const fs::path original = dir / (name + "-22k.wav");
    const fs::path speech = dir / (name + ".wav");
    // The || keeps sox from running when espeak-ng failed and left nothing to convert.
    if (run_program({"espeak-ng", "-v", "en-us", "-w", original.string(), text}) != 0 ||
        run_program({"sox", original.string(), "-r", "16000", "-c", "1", "-b", "16",
                     speech.string()}) != 0) {
        throw std::runtime_error("espeak-ng or sox failed");
    }
    return speech;
}

namespace {

constexpr long ENVELOPE_BLOCK = 80;

std::vector<double> envelope(const std::vector<float>& x) {
    // A last partial block is dropped: 16037 samples give 200 blocks and leave out 37 samples.
    std::vector<double> result(x.size() / ENVELOPE_BLOCK);
    for (size_t b = 0; b < result.size(); ++b) {
        double sum = 0;
        for (long i = 0; i < ENVELOPE_BLOCK; ++i) sum += std::abs(x[b * ENVELOPE_BLOCK + i]);
        result[b] = sum / ENVELOPE_BLOCK;
    }
    return result;
}

// Normalised correlation of source with captured shifted by lag, over their overlap.
template <typename T>
double correlation_at(const std::vector<T>& source, const std::vector<T>& captured, long lag,
                      bool remove_mean) {
    // Both i and i + lag must stay inside their vectors. With 100 source and 120 captured samples,
    // lag 30 covers i from 0 to 89 and lag -10 covers 10 to 99.
    const long begin = std::max(0L, -lag);
    const long end = std::min<long>(source.size(), static_cast<long>(captured.size()) - lag);
    // A single pair would correlate perfectly whatever its values, so it scores nothing.
    if (end - begin < 2) return 0.0;
    double mean_s = 0, mean_c = 0;
    // Envelopes are never negative, so without removing the mean even unrelated ones would score
    // high.
    if (remove_mean) {
        for (long i = begin; i < end; ++i) {
            mean_s += source[i];
            mean_c += captured[i + lag];
        }
        mean_s /= (end - begin);
        mean_c /= (end - begin);
    }
    double sc = 0, ss = 0, cc = 0;
    for (long i = begin; i < end; ++i) {
        const double s = source[i] - mean_s, c = captured[i + lag] - mean_c;
        sc += s * c;
        ss += s * s;
        cc += c * c;
    }
    return ss > 0 && cc > 0 ? sc / std::sqrt(ss * cc) : 0.0;
}

}  // namespace

Alignment align(const std::vector<float>& source, const std::vector<float>& captured, long min_lag,
                long max_lag) {
    // Envelopes of voiced speech repeat with the pitch, so the best coarse
    // block can sit a few blocks away from the true lag: the fine search
    // looks around the few best coarse blocks, not only around the first.
    constexpr size_t COARSE_CANDIDATES = 3;
    const std::vector<double> source_env = envelope(source), captured_env = envelope(captured);
    std::vector<std::pair<double, long>> coarse;
    // Division truncates towards zero: a min_lag of -100 starts at block -1, not -2. The two-block
    // margin of the fine search still reaches -100.
    for (long b = min_lag / ENVELOPE_BLOCK; b <= max_lag / ENVELOPE_BLOCK; ++b)
        coarse.emplace_back(correlation_at(source_env, captured_env, b, true), b);
    const size_t kept = std::min(COARSE_CANDIDATES, coarse.size());
    std::partial_sort(coarse.begin(), coarse.begin() + static_cast<long>(kept), coarse.end(),
                      [](const auto& a, const auto& b) { return a.first > b.first; });
    // A correlation cannot go below -1, so the first lag tried replaces this. It survives when the
    // lag range is empty.
    Alignment result{0, -2};
    for (size_t k = 0; k < kept; ++k) {
        const long block = coarse[k].second;
        const long from = std::max(min_lag, (block - 2) * ENVELOPE_BLOCK);
        const long to = std::min(max_lag, (block + 2) * ENVELOPE_BLOCK);
        for (long lag = from; lag <= to; ++lag) {
            const double c = correlation_at(source, captured, lag, false);
            if (c > result.correlation) result = {lag, c};
        }
    }
    return result;
}

}  // namespace tesk::testing
