#pragma once
// Wraps the real Whisper engine for the transcriber's tests: records every
// load and decoding in order, can hold them until the test lets them go, and
// keeps weak references to every model built so that tests can see when one
// is freed.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "speech/transcriber.h"

namespace tesk::testing {

class EngineProbe : public std::enable_shared_from_this<EngineProbe> {
  public:
    // The real engine with this probe around it.
    speech::TranscriberEngine engine();

    void hold_loads(bool hold);
    void hold_decodes(bool hold);
    void fail_decodes(bool fail);
    // Decodes at temperature 0 only: a random model's text always fails the
    // fallback checks, and trying every temperature costs seconds under the
    // sanitizers. On by default; the options recorded are the transcriber's.
    void single_temperature(bool single);

    // True once `event` has been recorded (at least `count` times).
    bool wait_for(const std::string& event, int count = 1, double timeout_s = 20.0);
    // True once no decoding runs any more.
    bool wait_idle(double timeout_s = 20.0);
    // True once the model built `index`-th (from 0) has been freed.
    bool wait_freed(size_t index, double timeout_s = 20.0);

    std::vector<std::string> events() const;
    // Position of the `count`-th occurrence of `event` in events(); -1 when absent.
    int position(const std::string& event, int count = 1) const;

    // Per load, in order: whether every model built before had been freed.
    std::vector<bool> earlier_models_freed() const;
    std::vector<std::optional<std::string>> prompts() const;
    std::vector<std::optional<int>> window_margins() const;
    std::shared_ptr<const whisper::Model> model(size_t index) const;
    std::vector<const whisper::Model*> decoded_models() const;
    int max_parallel_decodes() const;

  private:
    void record(const std::string& event);  // caller holds mutex_

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool hold_loads_ = false;
    bool hold_decodes_ = false;
    bool fail_decodes_ = false;
    bool single_temperature_ = true;
    std::vector<std::string> events_;
    std::vector<std::weak_ptr<const whisper::Model>> models_;
    std::vector<bool> earlier_freed_;
    std::vector<std::optional<std::string>> prompts_;
    std::vector<std::optional<int>> window_margins_;
    std::vector<const whisper::Model*> decoded_;
    int active_decodes_ = 0;
    int max_active_decodes_ = 0;
};

// One second of quiet noise.
speech::AudioBuffer test_audio();

}  // namespace tesk::testing
