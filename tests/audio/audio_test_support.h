#pragma once
// Helpers of the audio tests: running the sound tools (no shell), making
// speech, reading WAV files and lining up captured audio with its source.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace tesk::testing {

// Runs a program found on PATH with `args` and waits for it. Returns its exit
// status, or -1 when it could not be started or did not exit normally.
int run_program(const std::vector<std::string>& args,
                const std::filesystem::path& stdout_to = "/dev/null");

// Starts a program in the background with stdin read from `stdin_from`;
// stdout and stderr go to `output_to`. Returns its pid; throws when it
// cannot be started.
pid_t spawn_program(const std::vector<std::string>& args,
                    const std::filesystem::path& stdin_from = "/dev/null",
                    const std::filesystem::path& output_to = "/dev/null");

// Whether the child is still running (reaps it if it has ended).
bool is_running(pid_t pid);

// Asks the child to end (SIGTERM), waits up to 5 s, then kills it; reaps it.
void end_process(pid_t pid);

// Samples of a 16-bit PCM WAV file (as sox and espeak-ng write them),
// interleaved when it has several channels. Throws when it is something else.
std::vector<float> read_wav(const std::filesystem::path& path, int* channels = nullptr,
                            int* sample_rate = nullptr);

// Synthesises `text` with espeak-ng into dir/<name>.wav, 16 kHz mono 16-bit
// (the espeak original at 22050 Hz stays beside it as <name>-22k.wav).
std::filesystem::path make_speech(const std::filesystem::path& dir, const std::string& name,
                                  const std::string& text);

struct Alignment {
    long lag = 0;              // captured[i + lag] lines up with source[i]
    double correlation = 0.0;  // normalised, over the part of source that overlaps
};

// The lag within [min_lag, max_lag] at which `captured` best matches
// `source`: a coarse search on energy envelopes, refined sample by sample.
Alignment align(const std::vector<float>& source, const std::vector<float>& captured, long min_lag,
                long max_lag);

}  // namespace tesk::testing
