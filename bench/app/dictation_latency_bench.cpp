// How long a dictation takes after the key is let go: from _on_record_stop to
// the paste call, with the application as the user runs it — the real
// recorder on a PulseAudio virtual microphone, the DTLN denoiser, the
// Whisper Transcriber, history and paste on the headless platform. Timing
// wrappers around the recorder, denoiser, transcriber and paste show where
// the time goes. The audio each clip's first timed run handed to the
// transcriber is written out, with the vocabulary's prompt the Transcriber
// conditioned it on (prompt.txt), so faster-whisper can be timed on the same
// samples and prompt (run-latency does that).
//
//   dictation_latency_bench --model-dir DIR --denoise on|whole|off [--runs N] [--audio-out DIR]
//                           [--pause-ms MS] clip.wav...
//
// --pause-ms holds the key that long after the clip before letting go, as
// people pause before they release: the transcription made at that pause
// is then what the release waits for.
//
// TESK_DATA_DIR must name the data directory holding the DTLN networks.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/wiring.h"
#include "core/config.h"
#include "core/settings.h"
#include "platform/headless/headless_platform.h"
#include "speech/transcriber.h"
#include "whisper/int8_gemm.h"
#include "support/temp_home.h"
#include "virtual_microphone.h"

namespace tesk::app {
namespace {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The moments of one dictation, as the wrappers saw them.
struct Stamps {
    // A moment that no wrapper noted stays at the clock's epoch, earlier than any real reading, so
    // it can never win a std::max against a noted one. stop_called is filled in by dictate, not by
    // a wrapper.
    Clock::time_point stop_called, recorder_stopped, denoise_begin, denoise_end, transcribe_begin,
        transcribe_end, paste_begin, paste_end;
    // Tells a dictation without denoising from one whose stamps are real; when it is false the
    // denoise column gets 0.0.
    bool denoised = false;
    AudioBuffer transcribed;
};

// Collects the stamps of the dictation in progress behind one mutex, so wrappers may note them
// from whichever thread they are called on. A later note of the same field overwrites the earlier
// one: if a dictation transcribes twice, the call that finishes last is the one measured.
class StampBook {
public:
    // Called before each dictation; without it, stamps and the denoised flag of the previous run
    // would pass for this one's.
    void reset() {
        std::lock_guard guard(mutex_);
        stamps_ = {};
    }
    // Runs `change` with the lock held, so it must not call back into the book: std::mutex is not
    // recursive.
    template <typename Change>
    void note(Change change) {
        std::lock_guard guard(mutex_);
        change(stamps_);
    }
    // Returns a copy, audio included, so the caller can read and alter it without the lock.
    Stamps taken() {
        std::lock_guard guard(mutex_);
        return stamps_;
    }

private:
    std::mutex mutex_;
    Stamps stamps_;
};

// Forwards everything to the real recorder and times only stop(). Like the other wrappers it keeps
// a reference to the book, which must outlive it.
class TimedRecorder final : public RecorderPort {
public:
    TimedRecorder(std::shared_ptr<RecorderPort> inner, StampBook& book) : inner_(std::move(inner)), book_(book) {}
    void start() override { inner_->start(); }
    AudioBuffer stop() override {
        AudioBuffer audio = inner_->stop();
        // Noted after the inner stop() has returned, so the stop column includes the time the
        // recorder takes to hand over its audio.
        book_.note([](Stamps& s) { s.recorder_stopped = Clock::now(); });
        return audio;
    }
    double gain() const override { return inner_->gain(); }
    void set_gain(double gain) override { inner_->set_gain(gain); }
    double max_gain() const override { return inner_->max_gain(); }
    std::optional<std::string> last_error() const override { return inner_->last_error(); }
    double get_latest_rms() const override { return inner_->get_latest_rms(); }
    void append_recorded(AudioBuffer& recording) const override { inner_->append_recorded(recording); }
    void set_device(std::optional<int> device_index) override { inner_->set_device(device_index); }
    void start_monitor() override { inner_->start_monitor(); }
    void stop_monitor() override { inner_->stop_monitor(); }
    void pause_monitor() override { inner_->pause_monitor(); }
    void resume_monitor() override { inner_->resume_monitor(); }
    void stop_recycle_timer() override { inner_->stop_recycle_timer(); }
    std::vector<InputDevice> list_input_devices() override { return inner_->list_input_devices(); }
    void on_input_devices_changed(std::function<void()> notify) override {
        inner_->on_input_devices_changed(std::move(notify));
    }

private:
    std::shared_ptr<RecorderPort> inner_;
    StampBook& book_;
};

// The denoiser's time after the release: the whole buffer, or what is left
// of a stream that followed the recording.
template <typename Denoise>
AudioBuffer timed_denoising(StampBook& book, Denoise denoise) {
    // The start is kept in a local and both ends are noted together once the work is done, so a
    // call that throws leaves no half-filled pair.
    const auto begin = Clock::now();
    AudioBuffer denoised = denoise();
    book.note([&](Stamps& s) {
        s.denoise_begin = begin;
        s.denoise_end = Clock::now();
        s.denoised = true;
    });
    return denoised;
}

class TimedDenoiser final : public DenoiserPort {
public:
    // Times finish() alone. What the inner stream denoised while the recording was still running
    // is not counted, which is what sets "on" apart from "whole" in the denoise column.
    class TimedStream final : public Stream {
    public:
        TimedStream(std::unique_ptr<Stream> inner, StampBook& book) : inner_(std::move(inner)), book_(book) {}
        AudioBuffer finish(AudioBuffer recording) override {
            // The recording is moved into the inner stream, so timed_denoising must call its
            // argument exactly once.
            return timed_denoising(book_, [&] { return inner_->finish(std::move(recording)); });
        }

    private:
        std::unique_ptr<Stream> inner_;
        StampBook& book_;
    };

    // `whole_buffer`: follow nothing, so the whole recording is denoised after the release.
    TimedDenoiser(std::shared_ptr<DenoiserPort> inner, StampBook& book, bool whole_buffer)
        : inner_(std::move(inner)), book_(book), whole_buffer_(whole_buffer) {}
    bool loaded() const override { return inner_->loaded(); }
    AudioBuffer process(const AudioBuffer& audio) override {
        return timed_denoising(book_, [&] { return inner_->process(audio); });
    }
    std::unique_ptr<Stream> follow(std::shared_ptr<const RecorderPort> recorder) override {
        // With no stream there is no finish() to time; the denoiser's stamps can then come only
        // from process().
        if (whole_buffer_) return nullptr;
        return std::make_unique<TimedStream>(inner_->follow(std::move(recorder)), book_);
    }
    void load() override { inner_->load(); }
    void cleanup() override { inner_->cleanup(); }

private:
    std::shared_ptr<DenoiserPort> inner_;
    StampBook& book_;
    const bool whole_buffer_;
};

class TimedTranscriber final : public TranscriberPort {
public:
    TimedTranscriber(std::shared_ptr<TranscriberPort> inner, StampBook& book)
        : inner_(std::move(inner)), book_(book) {}
    bool wait_until_ready(double timeout_s) override { return inner_->wait_until_ready(timeout_s); }
    std::optional<std::string> load_error() const override { return inner_->load_error(); }
    speech::Transcript transcribe(const AudioBuffer& audio, bool use_vocab_bias, bool noise_reduced,
                                  const speech::LanguageChoice& language, std::stop_token stop) override {
        // Taken before the inner call and noted after it, because a transcription may begin before
        // the key is released and run past it.
        const auto begin = Clock::now();
        auto text = inner_->transcribe(audio, use_vocab_bias, noise_reduced, language, std::move(stop));
        book_.note([&](Stamps& s) {
            s.transcribe_begin = begin;
            // Stamped before the audio is copied on the next line, so the cost of that copy falls
            // outside the whisper column.
            s.transcribe_end = Clock::now();
            s.transcribed = audio;
        });
        return text;
    }
    void load_model_async(const std::string& model_name, ModelProgress progress) override {
        inner_->load_model_async(model_name, std::move(progress));
    }
    void reload_model(const std::string& model_name, ModelProgress progress) override {
        inner_->reload_model(model_name, std::move(progress));
    }
    void cleanup() override { inner_->cleanup(); }

private:
    std::shared_ptr<TranscriberPort> inner_;
    StampBook& book_;
};

// Signed: negative when `to` is earlier than `from`. The whisper column relies on this and clamps
// the result at zero.
double ms(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// Sorts its own copy. An even count gives the upper of the two middle values: for 10, 20, 30, 40
// it takes index 2, which is 30. The list must not be empty; run skips a clip without results
// before calling it.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// 16-bit PCM mono at 16 kHz, clamped, for the faster-whisper side.
void write_wav(const fs::path& path, const AudioBuffer& audio) {
    std::ofstream out(path, std::ios::binary);
    // Both helpers write the integer's bytes as they lie in memory, which is the little-endian
    // order WAV wants on a little-endian machine.
    auto u32 = [&](uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    const auto bytes = static_cast<uint32_t>(audio.size() * 2);
    out.write("RIFF", 4);
    // The RIFF size leaves out its own eight leading bytes: 4 for WAVE, 24 for the fmt chunk and 8
    // for the data header make 36. One second of audio is 16000 samples, 32000 data bytes, so
    // 32036 is written.
    u32(36 + bytes);
    out.write("WAVEfmt ", 8);
    u32(16);
    u16(1);
    u16(1);
    u32(16000);
    // Bytes per second: 16000 samples of 2 bytes each.
    u32(32000);
    u16(2);
    u16(16);
    out.write("data", 4);
    u32(bytes);
    for (float sample : audio) {
        // Clamping first keeps the product within -32767 to 32767, so the cast cannot overflow:
        // 1.7 becomes 32767, and 0.5 gives 16383.5, rounded to 16384.
        const auto value = static_cast<int16_t>(std::lround(std::clamp(sample, -1.0f, 1.0f) * 32767.0f));
        out.write(reinterpret_cast<const char*>(&value), 2);
    }
    // A failed open or write sticks in the stream's state, so one check here stands for the calls
    // above.
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

struct Options {
    fs::path model_dir;
    bool denoise = true;
    bool whole_buffer = false;  // denoise the whole recording after the release instead of while it is made
    int runs = 5;
    int pause_ms = 0;  // held after the clip, before the release
    // Empty means that neither the audio nor the prompt is written.
    fs::path audio_out;
    std::vector<fs::path> clips;
};

Options parse(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Takes the argument after the option and moves `i` onto it, so the loop does not read the
        // value as a clip.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) throw std::runtime_error(arg + " needs a value");
            return argv[++i];
        };
        if (arg == "--model-dir") {
            options.model_dir = value();
        } else if (arg == "--denoise") {
            const std::string denoise = value();
            // "whole" sets both flags: denoising stays on and whole_buffer only changes when it
            // happens.
            options.denoise = denoise != "off";
            options.whole_buffer = denoise == "whole";
        } else if (arg == "--runs") {
            // At least one timed run, so 0 or a negative number becomes 1. Text that is not a
            // number makes std::stoi throw, which ends in exit status 2.
            options.runs = std::max(1, std::stoi(value()));
        } else if (arg == "--pause-ms") {
            options.pause_ms = std::max(0, std::stoi(value()));
        } else if (arg == "--audio-out") {
            options.audio_out = value();
        } else {
            options.clips.emplace_back(arg);
        }
    }
    if (options.model_dir.empty() || options.clips.empty()) {
        throw std::runtime_error(
            "usage: dictation_latency_bench --model-dir DIR --denoise on|whole|off [--runs N] [--audio-out DIR] "
            "[--pause-ms MS] clip.wav...");
    }
    return options;
}

// Returns 1 if any timed run pasted nothing, otherwise 0; setup failures are thrown. The settings
// and the model must be in place before the delegate is built and started, and the wrappers before
// the factories are moved into it.
int run(const Options& options) {
    const std::string model_name = options.model_dir.filename().string();
    // Before anything initialises PortAudio.
    testing::VirtualMicrophone microphone;
    tesk::testing::use_fresh_home();
    fs::create_directories(config::paths().MODELS_DIR);
    // Copied under the same folder name that setting-model is given below, so the setting and the
    // folder agree.
    fs::copy(options.model_dir, config::paths().MODELS_DIR / model_name, fs::copy_options::recursive);
    Settings saved = _DEFAULT_SETTINGS();
    saved["setting-model"] = model_name;
    saved["setting-format-mode"] = "verbatim";
    saved["setting-noise-reduce"] = options.denoise;
    _persist_settings(saved);

    // Declared before the platform and the delegate, so it is destroyed after them; the wrappers
    // hold references to it.
    StampBook book;
    auto p = platform::make_headless_platform();
    p.workspace->set_frontmost(platform::RunningApplication{"Code", "Visual Studio Code", 4242, 7});
    AppFactories factories = real_factories(p.as_platform());
    // The capture copies the original factory before the assignment replaces it. Calling
    // factories.make_recorder inside the lambda instead would refer to the lambda itself. The
    // other wrappers below do the same.
    factories.make_recorder = [&book, inner = factories.make_recorder] {
        return std::make_shared<TimedRecorder>(inner(), book);
    };
    factories.make_denoiser = [&book, &options, inner = factories.make_denoiser] {
        return std::make_shared<TimedDenoiser>(inner(), book, options.whole_buffer);
    };
    factories.make_transcriber = [&book, inner = factories.make_transcriber] {
        return std::make_shared<TimedTranscriber>(inner(), book);
    };
    AppServices services = real_services(p.as_platform());
    services.paste_text = [&book, inner = services.paste_text](const std::string& text) {
        // Two separate notes, so the book is not locked while the real paste runs.
        book.note([](Stamps& s) { s.paste_begin = Clock::now(); });
        const bool pasted = inner(text);
        book.note([](Stamps& s) { s.paste_end = Clock::now(); });
        return pasted;
    };
    auto delegate = std::make_shared<AppDelegate>(p.as_platform(), std::move(factories), std::move(services));

    delegate->_startup_init();
    // Waiting can end with a failed load as well as a finished one, so the error is checked too.
    if (!delegate->_transcriber->wait_until_ready(300) || delegate->_transcriber->load_error()) {
        throw std::runtime_error("the model did not load");
    }
    if (options.denoise) {
        const auto deadline = Clock::now() + std::chrono::seconds(60);
        // Polled until loaded, for at most a minute, so that no dictation is timed against a
        // denoiser still loading.
        while (!delegate->_denoiser->loaded() && Clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (!delegate->_denoiser->loaded()) throw std::runtime_error("the denoiser did not load");
    }
    p.web_view->finish_load();
    p.main_loop->run_pending();
    if (!options.audio_out.empty()) {
        fs::create_directories(options.audio_out);
        std::ofstream(options.audio_out / "prompt.txt", std::ios::binary)
            << speech::boost_prompt_for(whisper::Tokenizer::from_directory(options.model_dir));
    }

    // Makes one dictation from key press to paste and returns its stamps, or nothing if no paste
    // was made.
    auto dictate = [&](const fs::path& clip) -> std::optional<Stamps> {
        book.reset();
        // Counted rather than compared by text, since repeated runs of a clip may paste the same
        // words.
        const size_t pastes_before = p.pasteboard->writes().size();
        delegate->_on_record_start();
        p.main_loop->run_pending();
        microphone.play(clip);
        std::this_thread::sleep_for(std::chrono::milliseconds(options.pause_ms));
        // Read before the handler is called, so the handler's own work counts towards the total.
        const auto called = Clock::now();
        delegate->_on_record_stop();
        // Drives the main loop from this thread until the background work is done, for at most 120
        // seconds; the call after it runs what that work left queued.
        p.main_loop->run_until([&] { return delegate->background_work() == 0; }, std::chrono::seconds(120));
        p.main_loop->run_pending();
        p.main_loop->advance(1.0);  // past the debounce before the next press
        if (p.pasteboard->writes().size() == pastes_before) {
            fmt::print(stderr, "{}: nothing was pasted (status {})\n", clip.filename().string(),
                       delegate->last_status() ? delegate->last_status()->second : "none");
            return std::nullopt;
        }
        Stamps stamps = book.taken();
        // Set on the copy, since the release is seen here and not by a wrapper.
        stamps.stop_called = called;
        return stamps;
    };

    fmt::print("model {}, denoiser {}, {} runs per clip, {} threads, released {} ms after the speech\n", model_name,
               !options.denoise ? "off" : options.whole_buffer ? "on (whole recording after the release)" : "on",
               options.runs, std::thread::hardware_concurrency() < 4 ? std::thread::hardware_concurrency() : 4,
               options.pause_ms);
    fmt::print("int8 kernel: {}\n", whisper::int8_kernel_name(whisper::best_int8_kernel()));
    fmt::print("{:>6} {:>8} {:>8} {:>8} {:>8} {:>8} {:>8} {:>7} {:>5}  text\n", "clip", "total", "stop", "denoise",
               "whisper", "after", "other", "paste", "early");
    // Its result is dropped, so a warm-up that pastes nothing is reported on stderr but does not
    // count as a failure.
    dictate(options.clips.front());  // warm-up
    int failures = 0;
    for (const auto& clip : options.clips) {
        std::vector<double> total, stop, denoise, whisper, after, other, paste;
        int early = 0;  // runs whose text was transcribed before the release
        std::string text;
        double audio_s = 0;
        for (int run = 0; run < options.runs; ++run) {
            const auto stamps = dictate(clip);
            if (!stamps) {
                ++failures;
                // A failed run adds no sample, so the medians and the count after the slash in
                // "early" cover successful runs only.
                continue;
            }
            const Stamps& s = *stamps;
            total.push_back(ms(s.stop_called, s.paste_begin));
            stop.push_back(ms(s.stop_called, s.recorder_stopped));
            denoise.push_back(s.denoised ? ms(s.denoise_begin, s.denoise_end) : 0.0);
            // A transcription made at the pause counts only for what is left
            // of it at the release.
            if (s.transcribe_begin < s.stop_called) ++early;
            // With the release at 1000 ms, a transcription from 700 to 1200 counts 200. One from
            // 700 to 900 would give -100, clamped to 0, because the release waited for none of it.
            whisper.push_back(std::max(0.0, ms(std::max(s.transcribe_begin, s.stop_called), s.transcribe_end)));
            // Starts at whichever stage ended last. When the text was ready before the release,
            // that is the recorder's stop or the denoiser's end, not the transcription.
            after.push_back(ms(std::max({s.transcribe_end, s.recorder_stopped, s.denoise_end}), s.paste_begin));
            // What the named stages leave unexplained: a total of 500 with 50, 40, 380 and 10
            // leaves 20. Stages that overlap are subtracted twice, so it can be negative. It reads
            // the last entry of each list, so it must follow the pushes above.
            other.push_back(total.back() - stop.back() - denoise.back() - whisper.back() - after.back());
            paste.push_back(ms(s.paste_begin, s.paste_end));
            audio_s = static_cast<double>(s.transcribed.size()) / 16000.0;
            text = p.pasteboard->writes().back();
            if (run == 0 && !options.audio_out.empty()) {
                write_wav(options.audio_out / clip.filename(), s.transcribed);
            }
        }
        if (total.empty()) continue;
        fmt::print("{:>5.1f}s {:>6.0f}ms {:>6.0f}ms {:>6.0f}ms {:>6.0f}ms {:>6.0f}ms {:>6.0f}ms {:>5.1f}ms {:>3}/{}  {}\n",
                   audio_s, median(total), median(stop), median(denoise), median(whisper), median(after),
                   median(other), median(paste), early, total.size(), text);
        // Shows each clip's row as soon as it is done, even when the output goes to a file or
        // pipe.
        std::fflush(stdout);
    }
    delegate->applicationWillTerminate_();
    return failures == 0 ? 0 : 1;
}

}  // namespace
}  // namespace tesk::app

// Exit status 0 when every timed run pasted, 1 when some did not, 2 for bad arguments or a setup
// that threw.
int main(int argc, char** argv) {
    try {
        return tesk::app::run(tesk::app::parse(argc, argv));
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 2;
    }
}
