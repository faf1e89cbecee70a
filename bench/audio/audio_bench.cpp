// Figures of the audio module: how fast a recording starts on the keep-warm
// path and after a fresh open, how soon the first block is stored after the
// press, and how fast each offered file type decodes. Needs pulseaudio,
// espeak-ng, sox and ffmpeg; starts (and ends) its own virtual microphone.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "audio/audio_file.h"
#include "audio/recorder.h"
#include "audio_test_support.h"
#include "support/temp_home.h"
#include "virtual_microphone.h"

namespace tesk::audio {
namespace {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0, Clock::time_point t1) {
    return std::chrono::duration<double, std::milli>(t1 - t0).count();
}

// PortAudio, stamping the arrival of every block.
class StampingBackend : public StreamBackend {
  public:
    // Wraps the recorder's callback in one that also stamps the time, then hands the wrapped
    // version to the real PortAudio backend. The lambda captures this, so the backend has to
    // outlive every stream opened through it; bench_recorder keeps a shared pointer to it for the
    // whole run.
    std::unique_ptr<InputStream> open_input(std::optional<int> device, int rate, int channels,
                                            BlockCallback callback) override {
        return portaudio_backend()->open_input(
            device, rate, channels,
            [this, callback = std::move(callback)](const float* s, size_t n, unsigned long f) {
                callback(s, n, f);
                // Stamped after the recorder's callback has returned, so a new stamp means the
                // recorder has already been given that block and the figure includes its handling.
                last_block_ns = Clock::now().time_since_epoch().count();
            });
    }
    std::vector<StreamDevice> devices() override { return portaudio_backend()->devices(); }

    // Milliseconds from t0 to the first block that arrives after t0.
    double wait_first_block_after(Clock::time_point t0) const {
        // The stamps and this value are both tick counts of the same steady clock, so they compare
        // directly, whatever the tick length.
        const auto from = t0.time_since_epoch().count();
        // Polling every 100 µs does not blur the result, because the returned time comes from the
        // stamp and not from the moment the poll noticed it. There is no time limit, so a stream
        // must be running when this is called.
        while (last_block_ns.load() <= from)
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        return ms_since(t0, Clock::time_point(Clock::duration(last_block_ns.load())));
    }
    // Written by the audio callback and polled by the benchmark's thread, hence atomic. Zero means
    // that no block has arrived yet.
    std::atomic<Clock::rep> last_block_ns{0};
};

struct Summary {
    double median, p95, max;
};
// Takes its own copy to sort, so callers keep their order. The list must not be empty. With 50
// values the median is index 25, p95 is index 50 * 95 / 100 = 47, and the maximum is index 49.
Summary summarise(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 95 / 100)], v.back()};
}
void print_row(const char* what, const Summary& s, const char* unit) {
    std::printf("| %-44s | %10.3f | %10.3f | %10.3f | %s |\n", what, s.median, s.p95, s.max, unit);
}

void bench_recorder(int rounds) {
    auto backend = std::make_shared<StampingBackend>();
    RecorderOptions options;
    options.backend = backend;
    Recorder recorder(options);

    std::vector<double> warm_start_us, warm_first_ms, fresh_start_ms, fresh_first_ms;
    // The sound server's first capture stream starts slowly; a desktop that
    // has been up a while is past that.
    recorder.start_monitor();
    // The first block shows that the sound server is delivering audio; only then does the settling
    // pause begin.
    backend->wait_first_block_after(Clock::now());
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    for (int i = 0; i < rounds; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the monitor runs a while
        // Taken before start(), so both figures count from the press: one ends when the call
        // returns, the other when a block has been handled.
        const auto t0 = Clock::now();
        recorder.start();
        // Scaled from milliseconds to microseconds to match the unit printed for this row.
        warm_start_us.push_back(ms_since(t0, Clock::now()) * 1000);
        warm_first_ms.push_back(backend->wait_first_block_after(t0));
        recorder.stop();
    }
    for (int i = 0; i < rounds; ++i) {
        // Done before the clock is read, so shutting the monitor down is not charged to the start
        // that follows.
        recorder.stop_monitor();
        const auto t0 = Clock::now();
        recorder.start();
        fresh_start_ms.push_back(ms_since(t0, Clock::now()));
        fresh_first_ms.push_back(backend->wait_first_block_after(t0));
        recorder.stop();
    }
    std::printf("| %-44s | %10s | %10s | %10s | unit |\n",
                fmt::format("measure ({} rounds each)", rounds).c_str(), "median", "p95", "max");
    std::printf("|---|---:|---:|---:|---|\n");
    print_row("start() on the keep-warm path (promotion)", summarise(warm_start_us), "µs");
    print_row("press → first stored block, keep-warm", summarise(warm_first_ms), "ms");
    print_row("start() from Closed (device open + start)", summarise(fresh_start_ms), "ms");
    print_row("press → first stored block, from Closed", summarise(fresh_first_ms), "ms");
}

// Encodes one and the same recording to each file type, so the rates differ by format and not by
// content. Throws if sox or ffmpeg fails, rather than timing a missing file.
void bench_decoder(const fs::path& dir, int repeats) {
    const fs::path one = testing::make_speech(
        dir, "sentence", "The quick brown fox jumps over the lazy dog while Tesk writes it down.");
    const fs::path speech = dir / "source.wav";
    // About a minute of speech: the sentence twenty times.
    std::vector<std::string> sox = {"sox"};
    for (int i = 0; i < 20; ++i) sox.push_back(one.string());
    // sox joins its input files in order and takes the last argument as the output.
    sox.push_back(speech.string());
    if (testing::run_program(sox) != 0) throw std::runtime_error("sox failed");
    // Samples divided by the 16 kHz rate: 960000 samples would be 60 s.
    const double seconds = testing::read_wav(speech).size() / 16000.0;

    std::printf("\n| type | seconds of audio decoded per second (median of %d) | file size |\n",
                repeats);
    std::printf("|---|---:|---:|\n");
    for (std::string_view type : AUDIO_FILE_TYPES) {
        const fs::path file = dir / ("speech." + std::string(type));
        std::vector<std::string> args = {"ffmpeg", "-v", "error", "-y", "-i", speech.string()};
        // Names the codec for ogg, since the container can hold several; for the other types
        // ffmpeg chooses its default from the file extension.
        if (type == "ogg") args.insert(args.end(), {"-c:a", "libvorbis"});
        args.push_back(file.string());
        if (testing::run_program(args) != 0) throw std::runtime_error("ffmpeg failed");
        std::vector<double> speed;
        for (int i = 0; i < repeats; ++i) {
            const auto t0 = Clock::now();
            const AudioBuffer audio = decode_audio_file(file);
            // Seconds of audio per second of work: 60 s decoded in 30 ms gives 2000. The clock is
            // read while the buffer is still alive, so freeing it is not counted.
            speed.push_back(seconds / (ms_since(t0, Clock::now()) / 1000));
        }
        std::printf("| %s | %.0f | %ju KiB |\n", std::string(type).c_str(), summarise(speed).median,
                    static_cast<uintmax_t>(fs::file_size(file) / 1024));
    }
    std::printf("\n(%.1f s of 16 kHz mono speech per file)\n", seconds);
}

}  // namespace
}  // namespace tesk::audio

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 50;
    tesk::testing::use_fresh_home();
    const auto dir = tesk::testing::make_temp_dir("tesk-audio-bench");
    {
        // The inner scope ends the virtual microphone before the decoder figures, which read only
        // files.
        tesk::testing::VirtualMicrophone microphone;
        tesk::audio::bench_recorder(rounds);
    }
    tesk::audio::bench_decoder(dir, 7);
    std::filesystem::remove_all(dir);
}
