/*
 * Runs the real model loading and decoding inside wrappers that log, pause or fail them on a
 * test's command. engine() hands out two closures that work on the probe's shared state, which one
 * mutex guards. Each call logs its begin, waits while a hold is set, does the real work with the
 * mutex released and then logs its end. Events and changed holds notify one condition variable, on
 * which both held calls and waiting tests sleep. The closures own the probe through
 * shared_from_this(), so it must already belong to a shared_ptr when engine() is called.
 */
#include "speech/transcriber_probe.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <thread>

namespace tesk::testing {

namespace {
// Allows fractions such as 0.05 s, which std::chrono::seconds cannot hold.
std::chrono::duration<double> seconds(double value) {
    return std::chrono::duration<double>(value);
}
}  // namespace

speech::TranscriberEngine EngineProbe::engine() {
    speech::TranscriberEngine engine;
    engine.load_model = [self = shared_from_this()](const std::filesystem::path& directory,
                                                    const whisper::LoadOptions& options) {
        const auto name = directory.filename().string();
        {
            std::unique_lock guard(self->mutex_);
            // Looked at before the new model is built, so it tells whether two models would be in
            // memory at once. With no earlier model all_of gives true, which makes the first entry
            // true.
            self->earlier_freed_.push_back(
                std::all_of(self->models_.begin(), self->models_.end(),
                            [](const auto& model) { return model.expired(); }));
            self->record("load " + name + " begin");
            // The begin event is logged before this wait, so a test that has seen it knows the
            // load has arrived. Waiting releases the mutex; otherwise hold_loads(false) could
            // never get in.
            self->changed_.wait(guard, [&] { return !self->hold_loads_; });
        }
        // Runs without the mutex, so tests can query the probe meanwhile. If it throws, no model
        // and no end event are recorded.
        auto model = whisper::load_model(directory, options);
        std::lock_guard guard(self->mutex_);
        self->models_.push_back(model);
        self->record("load " + name + " end");
        return model;
    };
    engine.transcribe = [self = shared_from_this()](const whisper::Model& model,
                                                    std::span<const float> samples,
                                                    const whisper::TranscribeOptions& options) {
        bool fail = false;
        whisper::TranscribeOptions used = options;
        {
            std::unique_lock guard(self->mutex_);
            // Read before the hold: calling fail_decodes() while a decoding is held does not
            // change that decoding.
            fail = self->fail_decodes_;
            if (self->single_temperature_) used.temperatures = {0.0f};
            // Counted before the hold, so held decodings count as running for wait_idle() and for
            // the maximum.
            self->max_active_decodes_ =
                std::max(self->max_active_decodes_, ++self->active_decodes_);
            self->prompts_.push_back(options.initial_prompt);
            self->window_margins_.push_back(options.fitted_window_margin);
            self->decoded_.push_back(&model);
            self->record("decode begin");
            self->changed_.wait(guard, [&] { return !self->hold_decodes_; });
        }
        std::vector<whisper::Segment> segments;
        // The exception is kept until the count and the end event are updated; leaving earlier
        // would make wait_idle() wait in vain. Rethrowing it preserves its type.
        std::exception_ptr failure;
        try {
            if (fail) throw std::domain_error("decoder exploded");
            segments = whisper::transcribe(model, samples, used);
        } catch (...) {
            failure = std::current_exception();
        }
        std::lock_guard guard(self->mutex_);
        --self->active_decodes_;
        self->record("decode end");
        if (failure) std::rethrow_exception(failure);
        return segments;
    };
    return engine;
}

// Does not lock, as std::mutex must not be locked twice by one thread. The waiters have different
// conditions, so all are woken; waking one could pick a thread whose condition still fails.
void EngineProbe::record(const std::string& event) {
    events_.push_back(event);
    changed_.notify_all();
}

void EngineProbe::hold_loads(bool hold) {
    std::lock_guard guard(mutex_);
    hold_loads_ = hold;
    changed_.notify_all();
}

void EngineProbe::hold_decodes(bool hold) {
    std::lock_guard guard(mutex_);
    hold_decodes_ = hold;
    changed_.notify_all();
}

void EngineProbe::single_temperature(bool single) {
    std::lock_guard guard(mutex_);
    single_temperature_ = single;
}

void EngineProbe::fail_decodes(bool fail) {
    std::lock_guard guard(mutex_);
    fail_decodes_ = fail;
}

// Counts since the probe was built, as events are not cleared: an event that has already happened
// returns at once.
bool EngineProbe::wait_for(const std::string& event, int count, double timeout_s) {
    std::unique_lock guard(mutex_);
    return changed_.wait_for(guard, seconds(timeout_s), [&] {
        return std::count(events_.begin(), events_.end(), event) >= count;
    });
}

bool EngineProbe::wait_idle(double timeout_s) {
    std::unique_lock guard(mutex_);
    return changed_.wait_for(guard, seconds(timeout_s), [&] { return active_decodes_ == 0; });
}

bool EngineProbe::wait_freed(size_t index, double timeout_s) {
    // A model is freed on whichever thread lets go of it last, without telling
    // anyone: look now and then.
    const auto deadline = std::chrono::steady_clock::now() + seconds(timeout_s);
    // Looks at least once, even with a timeout of 0. A model that is not built yet counts as not
    // freed.
    for (;;) {
        {
            std::lock_guard guard(mutex_);
            if (index < models_.size() && models_[index].expired()) return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

std::vector<std::string> EngineProbe::events() const {
    std::lock_guard guard(mutex_);
    return events_;
}

// For the events a, b, a, position("a", 2) is 2 and position("a", 3) is -1.
int EngineProbe::position(const std::string& event, int count) const {
    std::lock_guard guard(mutex_);
    int seen = 0;
    for (size_t i = 0; i < events_.size(); ++i) {
        if (events_[i] == event && ++seen == count) return static_cast<int>(i);
    }
    return -1;
}

std::vector<bool> EngineProbe::earlier_models_freed() const {
    std::lock_guard guard(mutex_);
    return earlier_freed_;
}

std::vector<std::optional<std::string>> EngineProbe::prompts() const {
    std::lock_guard guard(mutex_);
    return prompts_;
}

std::vector<std::optional<int>> EngineProbe::window_margins() const {
    std::lock_guard guard(mutex_);
    return window_margins_;
}

// Null once the model is freed or when none has this index. The result shares ownership, so
// holding on to it keeps the model alive and delays wait_freed().
std::shared_ptr<const whisper::Model> EngineProbe::model(size_t index) const {
    std::lock_guard guard(mutex_);
    return index < models_.size() ? models_[index].lock() : nullptr;
}

// These pointers do not keep their models alive: compare them, but do not dereference them.
std::vector<const whisper::Model*> EngineProbe::decoded_models() const {
    std::lock_guard guard(mutex_);
    return decoded_;
}

int EngineProbe::max_parallel_decodes() const {
    std::lock_guard guard(mutex_);
    return max_active_decodes_;
}

// The fixed seed gives the same samples on each call, so decodings can be compared. Shifting by 8
// leaves 24 bits, which a float holds exactly; divided by 2^24, shifted by a half and scaled, they
// lie from -0.05 up to just under 0.05.
speech::AudioBuffer test_audio() {
    speech::AudioBuffer samples(16000);
    uint32_t state = 12345;
    for (auto& sample : samples) {
        state = state * 1664525u + 1013904223u;
        sample = (static_cast<float>(state >> 8) / (1u << 24) - 0.5f) * 0.1f;
    }
    return samples;
}

}  // namespace tesk::testing
