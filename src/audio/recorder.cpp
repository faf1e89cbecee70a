#include "audio/recorder.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <future>
#include <list>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "core/lock_within.h"
#include "core/logging.h"
#include "core/threads.h"

namespace tesk::audio {
namespace {

using Seconds = std::chrono::duration<double>;
using Blocks = std::list<std::vector<float>>;

void sleep_for(double seconds) {
    std::this_thread::sleep_for(Seconds(seconds));
}

// What the audio callback touches. Shared by every stream the recorder opens,
// so a parked stream that still calls back never reaches freed memory.
struct Capture {
    std::atomic<bool> callback_active{false};
    std::atomic<bool> monitoring{false};
    std::atomic<double> gain{1.0};
    std::atomic<double> latest_rms{0.0};
    std::atomic<std::shared_ptr<const std::string>> last_error;
    std::mutex chunks_lock;  // held only to splice one block in, swap the list out or copy the newest blocks
    Blocks chunks;
    size_t chunk_samples = 0;  // the samples in `chunks`; guarded by chunks_lock
    // When the current stream last delivered a block (or was opened): a
    // microphone that is unplugged leaves its stream open but silent for good.
    std::atomic<std::chrono::steady_clock::rep> last_block_at{0};
    std::shared_ptr<spdlog::logger> log = logging::get("recorder");

    void set_error(std::string message) {
        last_error.store(std::make_shared<const std::string>(std::move(message)));
    }

    Blocks take_chunks() {
        Blocks taken;
        std::lock_guard lock(chunks_lock);
        taken.swap(chunks);
        chunk_samples = 0;
        return taken;
    }

    // Walks back from the newest block only as far as `recording` lacks, so
    // that the callback waits for a copy of a few blocks at most.
    void append_chunks(AudioBuffer& recording) {
        std::lock_guard lock(chunks_lock);
        if (chunk_samples <= recording.size()) return;
        size_t missing = chunk_samples - recording.size();
        auto block = chunks.end();
        size_t skip = 0;  // samples of the oldest missing block that `recording` has
        while (missing > 0) {
            --block;
            if (block->size() >= missing) {
                skip = block->size() - missing;
                missing = 0;
            } else {
                missing -= block->size();
            }
        }
        recording.insert(recording.end(), block->begin() + static_cast<ptrdiff_t>(skip), block->end());
        for (++block; block != chunks.end(); ++block) recording.insert(recording.end(), block->begin(), block->end());
    }

    void mark_alive() { last_block_at.store(std::chrono::steady_clock::now().time_since_epoch().count()); }

    bool silent_for(double seconds) const {
        const std::chrono::steady_clock::time_point last{std::chrono::steady_clock::duration(last_block_at.load())};
        return std::chrono::steady_clock::now() - last > Seconds(seconds);
    }

    void on_block(const float* samples, size_t frames, unsigned long status) noexcept {
        if (!callback_active.load()) return;
        mark_alive();
        try {
            if (status != 0) {
                const std::string flags = describe_status(status);
                log->warn("Audio callback status: {}", flags);
                set_error("Audio device issue: " + flags);
            }
            const auto factor = static_cast<float>(gain.load());
            double sum_of_squares = 0.0;
            if (!monitoring.load()) {
                // The node is built outside the lock; the lock only splices it in.
                Blocks node;
                std::vector<float>& block = node.emplace_back(frames);
                for (size_t i = 0; i < frames; ++i) {
                    block[i] = samples[i] * factor;
                    sum_of_squares += static_cast<double>(block[i]) * block[i];
                }
                std::lock_guard lock(chunks_lock);
                chunks.splice(chunks.end(), node);
                chunk_samples += frames;
            } else {
                for (size_t i = 0; i < frames; ++i) {
                    const float value = samples[i] * factor;
                    sum_of_squares += static_cast<double>(value) * value;
                }
            }
            if (frames > 0) latest_rms.store(std::sqrt(sum_of_squares / frames));
        } catch (const std::exception& error) {
            set_error(error.what());
            log->error("Audio callback error: {}", error.what());
        } catch (...) {
            set_error("unknown error");
            log->error("Audio callback error: unknown error");
        }
    }
};

// Handles whose stop-and-close has returned, kept alive; the oldest goes when
// a ninth arrives.
struct ParkedStreams {
    std::mutex lock;
    std::deque<std::shared_ptr<InputStream>> ring;

    void park(std::shared_ptr<InputStream> stream) {
        std::shared_ptr<InputStream> released;  // let go outside the lock
        std::lock_guard guard(lock);
        ring.push_back(std::move(stream));
        if (ring.size() > Recorder::PARKED_STREAM_RING) {
            released = std::move(ring.front());
            ring.pop_front();
        }
    }
};

}  // namespace

struct Recorder::Impl : std::enable_shared_from_this<Recorder::Impl> {
    RecorderOptions options;
    std::shared_ptr<StreamBackend> backend;
    std::shared_ptr<spdlog::logger> log = logging::get("recorder");
    std::shared_ptr<Capture> capture = std::make_shared<Capture>();
    std::shared_ptr<ParkedStreams> parked = std::make_shared<ParkedStreams>();

    // Serialises every close-and-open and the promotion decision.
    std::recursive_mutex _stream_lock;
    std::shared_ptr<InputStream> _stream;  // guarded by _stream_lock
    std::optional<int> stream_device;      // the device _stream was opened on; guarded by _stream_lock
    // A microphone was chosen while a recording held its stream: stop() moves
    // the stream over. Spares stop() the stream lock in the usual case.
    std::atomic<bool> device_change_pending{false};
    std::atomic<bool> stream_open{false};  // mirrors _stream for lock-free state reads

    std::mutex device_lock;
    std::optional<int> _device;  // guarded by device_lock

    // The recycle timer: a generation bump cancels the pending one.
    std::mutex timer_lock;
    std::condition_variable timer_cv;
    uint64_t timer_generation = 0;  // guarded by timer_lock

    explicit Impl(RecorderOptions opts)
        : options(std::move(opts)),
          backend(options.backend ? options.backend : default_backend()) {}

    bool monitoring() const { return capture->monitoring.load(); }

    std::optional<int> chosen_device() {
        std::lock_guard guard(device_lock);
        return _device;
    }

    // A stream is open and stores blocks. Caller holds _stream_lock, so a
    // promotion cannot happen between the check and what the caller does.
    bool recording() const { return _stream && !monitoring(); }

    // The open stream listens to another microphone than the one now chosen.
    bool on_stale_device() { return _stream && stream_device != chosen_device(); }  // caller holds _stream_lock

    void open_stream() {  // caller holds _stream_lock
        const std::optional<int> device = chosen_device();
        try {
            _stream = backend->open_input(
                device, SAMPLE_RATE, CHANNELS,
                [capture = capture](const float* samples, size_t frames, unsigned long status) {
                    capture->on_block(samples, frames, status);
                });
            stream_device = device;
            capture->mark_alive();
            capture->callback_active.store(true);
            _stream->start();
            stream_open.store(true);
        } catch (...) {
            _stream.reset();
            stream_open.store(false);
            capture->callback_active.store(false);
            throw;
        }
    }

    void close_stream() {  // caller holds _stream_lock
        if (!_stream) return;
        capture->callback_active.store(false);
        sleep_for(options.callback_drain_s);
        std::shared_ptr<InputStream> handle = std::move(_stream);
        _stream.reset();
        stream_open.store(false);

        // Closing can hang inside the audio library, so it runs on its own
        // thread and the recorder gives up waiting after a bound.
        auto finished = std::make_shared<std::promise<void>>();
        std::future<void> closed = finished->get_future();
        _safe_thread("recorder-closer", [handle, parked = parked, log = log, finished] {
            try {
                handle->stop();
                handle->close();
            } catch (const std::exception& error) {
                log->warn("Error closing stream: {}", error.what());
            }
            parked->park(handle);
            finished->set_value();
        });
        if (closed.wait_for(Seconds(options.closer_wait_s)) != std::future_status::ready) {
            log->error("PortAudio stream close timed out — parking stream");
        }
    }

    bool open_monitor_stream() {
        std::lock_guard lock(_stream_lock);
        close_stream();
        try {
            open_stream();
            return true;
        } catch (const std::exception& error) {
            log->warn("Failed to open monitor stream: {}", error.what());
            return false;
        }
    }

    void cancel_recycle() {
        {
            std::lock_guard guard(timer_lock);
            ++timer_generation;
        }
        timer_cv.notify_all();
    }

    void schedule_recycle() {
        uint64_t generation;
        {
            std::lock_guard guard(timer_lock);
            generation = ++timer_generation;
        }
        timer_cv.notify_all();
        _safe_thread("recorder-recycle", [self = shared_from_this(), generation] {
            std::unique_lock lock(self->timer_lock);
            const bool cancelled =
                self->timer_cv.wait_for(lock, Seconds(self->options.monitor_recycle_interval_s),
                                        [&] { return self->timer_generation != generation; });
            lock.unlock();
            if (!cancelled) self->recycle_monitor();
        });
    }

    void recycle_monitor() {
        if (!monitoring()) return;
        std::unique_lock lock(_stream_lock, std::defer_lock);
        if (!try_lock_within(lock, Seconds(options.recycle_lock_wait_s))) {
            log->debug("Skipping monitor recycle — stream lock busy");
            schedule_recycle();
            return;
        }
        // A recording promoted while this waited owns the stream now.
        if (!monitoring()) return;
        close_stream();
        try {
            open_stream();
        } catch (const std::exception& error) {
            log->warn("Failed to reopen monitor stream: {}", error.what());
        }
        lock.unlock();
        schedule_recycle();
    }
};

Recorder::Recorder() : Recorder(RecorderOptions{}) {}

Recorder::Recorder(RecorderOptions options) : _impl(std::make_shared<Impl>(std::move(options))) {}

Recorder::~Recorder() {
    _stop_recycle_timer();
    std::lock_guard lock(_impl->_stream_lock);
    _impl->close_stream();
    _impl->capture->monitoring.store(false);
}

void Recorder::start() {
    Impl& impl = *_impl;
    impl.cancel_recycle();
    impl.capture->last_error.store(nullptr);
    impl.capture->take_chunks();

    std::lock_guard lock(impl._stream_lock);
    Capture& capture = *impl.capture;
    if (capture.monitoring.load() && impl._stream && capture.callback_active.load() && !impl.on_stale_device()) {
        if (!capture.silent_for(impl.options.stall_s)) {
            capture.monitoring.store(false);
            impl.log->debug("Promoted monitor stream to recording (zero-latency start)");
            return;
        }
        impl.log->warn("The monitor stream has gone silent (device removed?), opening a fresh one");
    }
    capture.monitoring.store(false);
    if (impl._stream) {
        impl.log->warn("start() called with existing stream, closing first");
        impl.close_stream();
    }
    try {
        impl.open_stream();
    } catch (const std::exception& error) {
        impl.log->error("Failed to open recording stream: {}", error.what());
        throw;
    }
}

AudioBuffer Recorder::stop() {
    Impl& impl = *_impl;
    impl.capture->monitoring.store(true);
    sleep_for(impl.options.callback_drain_s);
    if (impl.stream_open.load() && impl.capture->silent_for(impl.options.stall_s)) {
        impl.log->error("The input stream stopped delivering audio during the recording");
        impl.capture->set_error("Audio device issue: the microphone stopped delivering audio (disconnected?)");
        // The stream will not come back: the monitor starts over on whatever input is there now.
        impl.open_monitor_stream();
    } else if (impl.device_change_pending.exchange(false)) {
        // A microphone chosen during the recording takes over from here, so
        // that the meter and the next (promoted) recording hear it.
        std::lock_guard lock(impl._stream_lock);
        if (impl.monitoring() && impl.on_stale_device()) {
            impl.log->info("Monitor stream moves to the microphone chosen during the recording");
            impl.open_monitor_stream();
        }
    }
    impl.schedule_recycle();
    const Blocks blocks = impl.capture->take_chunks();

    size_t total = 0;
    for (const auto& block : blocks) total += block.size();
    AudioBuffer audio;
    audio.reserve(total);
    for (const auto& block : blocks) audio.insert(audio.end(), block.begin(), block.end());
    return audio;
}

void Recorder::append_recorded(AudioBuffer& recording) const {
    _impl->capture->append_chunks(recording);
}

double Recorder::get_latest_rms() const {
    return _impl->capture->latest_rms.load();
}

void Recorder::set_device(std::optional<int> device) {
    {
        std::lock_guard guard(_impl->device_lock);
        _impl->_device = device;
    }
    // The meter follows the choice at once; a recording keeps the microphone
    // it started with (stop() moves the stream over afterwards).
    std::lock_guard lock(_impl->_stream_lock);
    if (!_impl->on_stale_device()) return;
    if (_impl->monitoring()) {
        _impl->open_monitor_stream();
    } else {
        _impl->device_change_pending.store(true);
    }
}

void Recorder::set_gain(double gain) {
    if (std::isnan(gain)) throw std::invalid_argument("gain is not a number");
    _impl->capture->gain.store(std::clamp(gain, 0.0, MAX_GAIN));
}

double Recorder::gain() const {
    return _impl->capture->gain.load();
}

std::optional<std::string> Recorder::last_error() const {
    if (auto error = _impl->capture->last_error.load()) return *error;
    return std::nullopt;
}

std::vector<InputDevice> Recorder::list_input_devices(
    const std::shared_ptr<StreamBackend>& backend) {
    std::vector<InputDevice> result;
    for (const StreamDevice& device : (backend ? backend : default_backend())->devices()) {
        if (device.max_input_channels > 0) result.push_back({device.index, device.name});
    }
    return result;
}

void Recorder::on_input_devices_changed(std::function<void()> notify, const std::shared_ptr<StreamBackend>& backend) {
    (backend ? backend : default_backend())->on_devices_changed(std::move(notify));
}

void Recorder::start_monitor() {
    std::lock_guard lock(_impl->_stream_lock);
    // The recording's stream already meters, and turns into the monitor at stop().
    if (_impl->recording()) return;
    _impl->cancel_recycle();
    _impl->capture->monitoring.store(true);
    _impl->open_monitor_stream();
    _impl->schedule_recycle();
}

void Recorder::stop_monitor() {
    std::lock_guard lock(_impl->_stream_lock);
    // The monitor's users (the settings page's meter) come and go while a
    // recording runs: the recording keeps its stream.
    if (_impl->recording()) {
        _impl->log->debug("stop_monitor() during a recording leaves the recording's stream open");
        return;
    }
    _impl->cancel_recycle();
    _impl->close_stream();
    _impl->capture->monitoring.store(false);
}

void Recorder::pause_monitor() {
    _impl->cancel_recycle();
    std::lock_guard lock(_impl->_stream_lock);
    // Checked under the lock: a recording promoted a moment ago must not lose its stream.
    if (_impl->monitoring()) _impl->close_stream();
}

void Recorder::resume_monitor() {
    std::lock_guard lock(_impl->_stream_lock);
    if (!_impl->monitoring() || _impl->_stream) return;
    _impl->open_monitor_stream();
    _impl->schedule_recycle();
}

void Recorder::_stop_recycle_timer() {
    _impl->cancel_recycle();
}

RecorderState Recorder::state() const {
    const bool open = _impl->stream_open.load();
    if (_impl->monitoring()) return open ? RecorderState::Monitoring : RecorderState::Paused;
    return open ? RecorderState::Recording : RecorderState::Closed;
}

}  // namespace tesk::audio
