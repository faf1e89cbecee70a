#pragma once
// Doubles of the components the dictation controller drives, with the
// behaviour each test scripts and a record of what the controller did.

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/dictation_ports.h"

namespace tesk::app::testing {

class FakeRecorder final : public RecorderPort {
public:
    void start() override {
        std::lock_guard guard(mutex);
        gains_at_start.push_back(gain_);
        if (start_fails) throw std::runtime_error("no input device");
    }
    AudioBuffer stop() override {
        std::lock_guard guard(mutex);
        if (stop_fails) throw std::runtime_error("stream vanished");
        return audio;
    }
    double gain() const override {
        std::lock_guard guard(mutex);
        return gain_;
    }
    void set_gain(double gain) override {
        std::lock_guard guard(mutex);
        gain_ = std::clamp(gain, 0.0, max_gain());
        ++gain_changes;
    }
    double max_gain() const override { return 5.0; }
    std::optional<std::string> last_error() const override {
        std::lock_guard guard(mutex);
        return device_error;
    }
    double get_latest_rms() const override { return latest_rms; }

    mutable std::mutex mutex;
    AudioBuffer audio;
    bool start_fails = false;
    bool stop_fails = false;
    std::optional<std::string> device_error;
    double latest_rms = 0;
    double gain_ = 1.0;
    int gain_changes = 0;
    std::vector<double> gains_at_start;
};

class FakeDenoiser final : public DenoiserPort {
public:
    bool loaded() const override { return is_loaded; }
    AudioBuffer process(const AudioBuffer& audio) override {
        ++calls;
        AudioBuffer out = audio;
        for (float& s : out) s *= 0.5f;
        return out;
    }
    bool is_loaded = true;
    std::atomic<int> calls{0};
};

class FakeTranscriber final : public TranscriberPort {
public:
    bool wait_until_ready(double timeout_s) override {
        waited_s = timeout_s;
        return ready;
    }
    std::optional<std::string> load_error() const override { return failed_load; }
    std::string transcribe(const AudioBuffer& audio, bool use_vocab_bias, bool noise_reduced) override {
        std::lock_guard guard(mutex);
        ++calls;
        last_sample_count = audio.size();
        last_bias = use_vocab_bias;
        last_noise_reduced = noise_reduced;
        if (fails) throw std::runtime_error("decoder exploded");
        return text;
    }

    std::mutex mutex;
    bool ready = true;
    std::optional<std::string> failed_load;
    bool fails = false;
    std::string text = "hello world";
    double waited_s = -1;
    int calls = 0;
    size_t last_sample_count = 0;
    bool last_bias = false;
    bool last_noise_reduced = false;
};

class FakeOverlay final : public OverlayPort {
public:
    void show() override { calls.push_back("show"); }
    void show_processing() override { calls.push_back("show_processing"); }
    void hide() override { calls.push_back("hide"); }
    std::vector<std::string> calls;  // UI thread only
};

}  // namespace tesk::app::testing
