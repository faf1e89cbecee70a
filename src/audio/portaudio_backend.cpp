// PortAudio behind the StreamBackend seam, with the Linux details: ALSA and
// JACK chatter silenced, streams stopped by abort.
#include <alsa/asoundlib.h>
#include <dlfcn.h>
#include <portaudio.h>

#include <fmt/format.h>

#include "audio/stream_backend.h"

namespace tesk::audio {
namespace {

void ignore_alsa_message(const char*, int, const char*, int, const char*, ...) {}
void ignore_jack_message(const char*) {}

// ALSA's plugins and JACK's client print to stderr whenever PortAudio probes a
// device that is not there (every start without a JACK server). JACK is only
// present when PortAudio was built with it, so its hooks are looked up rather
// than linked.
void silence_library_noise() {
    snd_lib_error_set_handler(ignore_alsa_message);
    using SetHandler = void (*)(void (*)(const char*));
    for (const char* name : {"jack_set_error_function", "jack_set_info_function"}) {
        if (auto set = reinterpret_cast<SetHandler>(dlsym(RTLD_DEFAULT, name))) {
            set(ignore_jack_message);
        }
    }
}

std::string pa_error_text(PaError error) {
    std::string text = Pa_GetErrorText(error);
    if (error == paUnanticipatedHostError) {
        if (const PaHostErrorInfo* host = Pa_GetLastHostErrorInfo(); host && host->errorText) {
            text += fmt::format(": {}", host->errorText);
        }
    }
    return fmt::format("{} [PaErrorCode {}]", text, error);
}

[[noreturn]] void raise(std::string_view what, PaError error) {
    throw AudioDeviceError(fmt::format("{}: {}", what, pa_error_text(error)));
}

// Initialised once for the process and never terminated: a parked stream whose
// close is still hanging on a closer thread would be torn down under it.
class PortAudioSession {
  public:
    static const PortAudioSession& instance() {
        static const PortAudioSession session;
        return session;
    }
    PaError init_error() const { return init_error_; }

  private:
    PortAudioSession() {
        silence_library_noise();
        init_error_ = Pa_Initialize();
    }
    PaError init_error_ = paNoError;
};

class PortAudioStream final : public InputStream {
  public:
    explicit PortAudioStream(BlockCallback callback) : callback_(std::move(callback)) {}
    ~PortAudioStream() override {
        if (handle_) Pa_CloseStream(handle_);
    }
    PortAudioStream(const PortAudioStream&) = delete;
    PortAudioStream& operator=(const PortAudioStream&) = delete;

    void open(const PaStreamParameters& input, int sample_rate) {
        const PaError error =
            Pa_OpenStream(&handle_, &input, nullptr, sample_rate, paFramesPerBufferUnspecified,
                          paNoFlag, &on_block, this);
        if (error != paNoError) {
            handle_ = nullptr;
            raise("Error opening input stream", error);
        }
    }
    void start() override {
        if (const PaError error = Pa_StartStream(handle_); error != paNoError) {
            raise("Error starting stream", error);
        }
    }
    // Abort rather than stop: Pa_StopStream waits for buffers to drain and
    // can spin for ever on a source that no longer delivers data.
    void stop() override {
        if (!handle_ || Pa_IsStreamStopped(handle_) == 1) return;
        if (const PaError error = Pa_AbortStream(handle_); error != paNoError) {
            raise("Error stopping stream", error);
        }
    }
    void close() override {
        if (!handle_) return;
        const PaError error = Pa_CloseStream(handle_);
        handle_ = nullptr;
        if (error != paNoError) raise("Error closing stream", error);
    }

  private:
    static int on_block(const void* input, void*, unsigned long frames,
                        const PaStreamCallbackTimeInfo*, PaStreamCallbackFlags status,
                        void* self) noexcept {
        if (!input) return paContinue;
        try {
            static_cast<PortAudioStream*>(self)->callback_(static_cast<const float*>(input), frames,
                                                           status);
        } catch (...) {
            // Nothing may unwind into PortAudio's audio thread.
        }
        return paContinue;
    }

    BlockCallback callback_;
    PaStream* handle_ = nullptr;
};

class PortAudioBackend final : public StreamBackend {
  public:
    std::unique_ptr<InputStream> open_input(std::optional<int> device, int sample_rate,
                                            int channels, BlockCallback callback) override {
        const PortAudioSession& session = PortAudioSession::instance();
        if (session.init_error() != paNoError) {
            raise("Error initialising PortAudio", session.init_error());
        }
        const PaDeviceIndex index = device.value_or(Pa_GetDefaultInputDevice());
        if (index == paNoDevice) raise("Error opening input stream", paDeviceUnavailable);
        const PaDeviceInfo* info = index >= 0 ? Pa_GetDeviceInfo(index) : nullptr;
        if (!info) raise("Error opening input stream", paInvalidDevice);
        // The recorder leaves latency and block size to the library; the
        // device's "high" input latency is what PortAudio front ends pass when
        // the caller names none (through the ALSA pulse plugin: 5 ms blocks).
        const PaStreamParameters input{index, channels, paFloat32, info->defaultHighInputLatency,
                                       nullptr};
        auto stream = std::make_unique<PortAudioStream>(std::move(callback));
        stream->open(input, sample_rate);
        return stream;
    }

    std::vector<StreamDevice> devices() override {
        std::vector<StreamDevice> result;
        if (PortAudioSession::instance().init_error() != paNoError) return result;
        const PaDeviceIndex count = Pa_GetDeviceCount();
        for (PaDeviceIndex index = 0; index < count; ++index) {
            if (const PaDeviceInfo* info = Pa_GetDeviceInfo(index)) {
                result.push_back({index, info->name ? info->name : "", info->maxInputChannels});
            }
        }
        return result;
    }
};

}  // namespace

std::shared_ptr<StreamBackend> portaudio_backend() {
    static const auto backend = std::make_shared<PortAudioBackend>();
    return backend;
}

}  // namespace tesk::audio
