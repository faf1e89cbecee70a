// The sound server (PulseAudio, or PipeWire through its PulseAudio service)
// behind the StreamBackend seam: its sources are the devices, by the
// server's index and description, and the list follows devices as they come
// and go. Everything runs on one threaded main loop for the process; its
// lock guards every libpulse call, and its thread delivers the blocks.
#include <pulse/pulseaudio.h>

#include <fmt/format.h>

#include <atomic>
#include <mutex>

#include "audio/stream_backend.h"

namespace tesk::audio {
namespace {

// Each libpulse call is made with the loop's lock held; waits release it
// until the loop's thread signals.
class LoopLock {
  public:
    explicit LoopLock(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
    ~LoopLock() { pa_threaded_mainloop_unlock(loop_); }
    LoopLock(const LoopLock&) = delete;
    LoopLock& operator=(const LoopLock&) = delete;

  private:
    pa_threaded_mainloop* loop_;
};

void signal_loop(void* loop) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0); }

// Waits for an operation to finish and releases it; the lock is held.
void wait_for(pa_threaded_mainloop* loop, pa_operation* operation) {
    if (!operation) return;
    while (pa_operation_get_state(operation) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(loop);
    pa_operation_unref(operation);
}

// Told when inputs come and go; kept for the process, so that a connection
// made afresh to a restarted server tells the same listener.
std::mutex devices_changed_lock;
std::function<void()> devices_changed;

struct Source {
    uint32_t index = 0;
    std::string name;
    std::string description;
    int channels = 0;
    bool monitor = false;  // what a sink plays, not a microphone
};

class PulseStream;

class PulseBackend final : public StreamBackend, public std::enable_shared_from_this<PulseBackend> {
  public:
    // Null when no sound server answers.
    static std::shared_ptr<PulseBackend> connect() {
        auto backend = std::shared_ptr<PulseBackend>(new PulseBackend());
        return backend->connected() ? backend : nullptr;
    }

    ~PulseBackend() override {
        pa_threaded_mainloop_stop(loop_);
        if (context_) {
            pa_context_disconnect(context_);
            pa_context_unref(context_);
        }
        pa_threaded_mainloop_free(loop_);
    }

    std::unique_ptr<InputStream> open_input(std::optional<int> device, int sample_rate, int channels,
                                            BlockCallback callback) override;

    std::vector<StreamDevice> devices() override {
        std::vector<StreamDevice> result;
        LoopLock lock(loop_);
        if (!ready()) return result;
        std::string default_source;
        std::vector<Source> sources = list_sources(default_source);
        // Monitors record what the speakers play; one is offered only when
        // the server itself made it the default input.
        for (const Source& source : sources) {
            if (source.monitor && source.name != default_source) continue;
            result.push_back({static_cast<int>(source.index), source.description, source.channels});
        }
        return result;
    }

    void on_devices_changed(std::function<void()> notify) override {
        std::lock_guard guard(devices_changed_lock);
        devices_changed = std::move(notify);
    }

    pa_threaded_mainloop* loop() const { return loop_; }
    pa_context* context() const { return context_; }
    // The lock is held.
    bool ready() const { return context_ && pa_context_get_state(context_) == PA_CONTEXT_READY; }

    // The source's name for a device index; the lock is held.
    std::optional<std::string> source_name(uint32_t index) {
        std::optional<std::string> name;
        struct Found {
            pa_threaded_mainloop* loop;
            std::optional<std::string>* name;
        } found{loop_, &name};
        wait_for(loop_, pa_context_get_source_info_by_index(
                            context_, index,
                            [](pa_context*, const pa_source_info* info, int eol, void* data) {
                                auto* found = static_cast<Found*>(data);
                                if (eol == 0 && info) *found->name = info->name;
                                pa_threaded_mainloop_signal(found->loop, 0);
                            },
                            &found));
        return name;
    }

  private:
    PulseBackend() : loop_(pa_threaded_mainloop_new()) {
        if (!loop_ || pa_threaded_mainloop_start(loop_) < 0) return;
        LoopLock lock(loop_);
        context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "Tesk");
        if (!context_) return;
        pa_context_set_state_callback(
            context_, [](pa_context*, void* loop) { signal_loop(loop); }, loop_);
        if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return;
        for (;;) {
            const pa_context_state_t state = pa_context_get_state(context_);
            if (state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state)) break;
            pa_threaded_mainloop_wait(loop_);
        }
        if (!ready()) return;
        pa_context_set_subscribe_callback(
            context_,
            [](pa_context*, pa_subscription_event_type_t event, uint32_t, void*) {
                const auto facility = event & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
                const auto type = event & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
                // New and removed sources, and a new default input.
                if ((facility == PA_SUBSCRIPTION_EVENT_SOURCE && type != PA_SUBSCRIPTION_EVENT_CHANGE) ||
                    facility == PA_SUBSCRIPTION_EVENT_SERVER) {
                    std::function<void()> notify;
                    {
                        std::lock_guard guard(devices_changed_lock);
                        notify = devices_changed;
                    }
                    try {
                        if (notify) notify();
                    } catch (...) {
                        // Nothing may unwind into the sound server's thread.
                    }
                }
            },
            nullptr);
        pa_operation_unref(pa_context_subscribe(
            context_, static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SOURCE | PA_SUBSCRIPTION_MASK_SERVER),
            nullptr, nullptr));
    }

    bool connected() {
        if (!loop_) return false;
        LoopLock lock(loop_);
        return ready();
    }

    // The lock is held.
    std::vector<Source> list_sources(std::string& default_source) {
        struct Listing {
            pa_threaded_mainloop* loop;
            std::vector<Source> sources;
            std::string default_source;
        } listing{loop_, {}, {}};
        wait_for(loop_, pa_context_get_server_info(
                            context_,
                            [](pa_context*, const pa_server_info* info, void* data) {
                                auto* listing = static_cast<Listing*>(data);
                                if (info && info->default_source_name) listing->default_source = info->default_source_name;
                                pa_threaded_mainloop_signal(listing->loop, 0);
                            },
                            &listing));
        wait_for(loop_, pa_context_get_source_info_list(
                            context_,
                            [](pa_context*, const pa_source_info* info, int eol, void* data) {
                                auto* listing = static_cast<Listing*>(data);
                                if (eol == 0 && info) {
                                    listing->sources.push_back(
                                        {info->index, info->name ? info->name : "",
                                         info->description ? info->description : (info->name ? info->name : ""),
                                         info->sample_spec.channels, info->monitor_of_sink != PA_INVALID_INDEX});
                                }
                                pa_threaded_mainloop_signal(listing->loop, 0);
                            },
                            &listing));
        default_source = listing.default_source;
        return listing.sources;
    }

    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
};

class PulseStream final : public InputStream {
  public:
    PulseStream(std::shared_ptr<PulseBackend> backend, int channels, BlockCallback callback)
        : backend_(std::move(backend)), channels_(channels), callback_(std::move(callback)) {}
    ~PulseStream() override {
        LoopLock lock(backend_->loop());
        release();
    }
    PulseStream(const PulseStream&) = delete;
    PulseStream& operator=(const PulseStream&) = delete;

    // The lock is held.
    void open(const std::optional<std::string>& source, int sample_rate) {
        const pa_sample_spec format{PA_SAMPLE_FLOAT32NE, static_cast<uint32_t>(sample_rate),
                                  static_cast<uint8_t>(channels_)};
        stream_ = pa_stream_new(backend_->context(), "Tesk recording", &format, nullptr);
        if (!stream_) fail("Error opening input stream");
        pa_stream_set_state_callback(stream_, [](pa_stream*, void* loop) { signal_loop(loop); }, backend_->loop());
        pa_stream_set_read_callback(stream_, &PulseStream::on_readable, this);
        // Blocks of about 10 ms, as small as the server keeps up with.
        pa_buffer_attr attributes{};
        attributes.maxlength = static_cast<uint32_t>(-1);
        attributes.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(10'000, &format));
        const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY);
        if (pa_stream_connect_record(stream_, source ? source->c_str() : nullptr, &attributes, flags) < 0)
            fail("Error opening input stream");
        for (;;) {
            const pa_stream_state_t state = pa_stream_get_state(stream_);
            if (state == PA_STREAM_READY) break;
            if (!PA_STREAM_IS_GOOD(state)) fail("Error opening input stream");
            pa_threaded_mainloop_wait(backend_->loop());
        }
    }

    void start() override { set_corked(false, "Error starting stream"); }

    void stop() override {
        LoopLock lock(backend_->loop());
        // A stream the server has ended delivers nothing more: stopped already.
        if (!stream_ || pa_stream_get_state(stream_) != PA_STREAM_READY) return;
        wait_for(backend_->loop(), pa_stream_cork(stream_, 1, &PulseStream::on_done, backend_->loop()));
    }

    void close() override {
        LoopLock lock(backend_->loop());
        release();
    }

  private:
    void set_corked(bool corked, const char* what) {
        LoopLock lock(backend_->loop());
        if (!stream_ || pa_stream_get_state(stream_) != PA_STREAM_READY) fail(what);
        wait_for(backend_->loop(), pa_stream_cork(stream_, corked ? 1 : 0, &PulseStream::on_done, backend_->loop()));
        if (pa_stream_get_state(stream_) != PA_STREAM_READY) fail(what);
    }

    static void on_done(pa_stream*, int, void* loop) { signal_loop(loop); }

    // On the loop's thread, with its lock held.
    static void on_readable(pa_stream* stream, size_t, void* data) {
        auto* self = static_cast<PulseStream*>(data);
        while (pa_stream_readable_size(stream) > 0) {
            const void* samples = nullptr;
            size_t bytes = 0;
            if (pa_stream_peek(stream, &samples, &bytes) < 0) return;
            if (bytes == 0) return;
            // A hole (no data) is dropped like a block the server lost.
            if (samples) {
                try {
                    self->callback_(static_cast<const float*>(samples),
                                    bytes / (sizeof(float) * static_cast<size_t>(self->channels_)), 0);
                } catch (...) {
                    // Nothing may unwind into the sound server's thread.
                }
            }
            pa_stream_drop(stream);
        }
    }

    // The lock is held.
    void release() {
        if (!stream_) return;
        pa_stream_set_read_callback(stream_, nullptr, nullptr);
        pa_stream_set_state_callback(stream_, nullptr, nullptr);
        pa_stream_disconnect(stream_);
        pa_stream_unref(stream_);
        stream_ = nullptr;
    }

    // The lock is held.
    [[noreturn]] void fail(const char* what) {
        const std::string reason = pa_strerror(pa_context_errno(backend_->context()));
        release();
        throw AudioDeviceError(fmt::format("{}: {}", what, reason));
    }

    std::shared_ptr<PulseBackend> backend_;
    const int channels_;
    BlockCallback callback_;
    pa_stream* stream_ = nullptr;
};

std::unique_ptr<InputStream> PulseBackend::open_input(std::optional<int> device, int sample_rate, int channels,
                                                      BlockCallback callback) {
    LoopLock lock(loop_);
    if (!ready()) throw AudioDeviceError("Error opening input stream: the sound server is gone");
    std::optional<std::string> source;
    if (device) {
        source = *device >= 0 ? source_name(static_cast<uint32_t>(*device)) : std::nullopt;
        if (!source) throw AudioDeviceError(fmt::format("Error opening input stream: no input device {}", *device));
    }
    auto stream = std::make_unique<PulseStream>(shared_from_this(), channels, std::move(callback));
    stream->open(source, sample_rate);
    return stream;
}

}  // namespace

std::shared_ptr<StreamBackend> sound_server_backend() {
    static std::mutex connecting;
    static std::shared_ptr<PulseBackend> backend;
    std::lock_guard guard(connecting);
    // A server that went away (restarted, or the user's session ended and
    // began again) is connected to afresh.
    if (backend) {
        LoopLock lock(backend->loop());
        if (backend->ready()) return backend;
    }
    backend = PulseBackend::connect();
    return backend;
}

}  // namespace tesk::audio
