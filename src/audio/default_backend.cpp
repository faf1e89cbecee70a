// The backend Tesk records from, chosen at each use: the sound server's
// inputs when one answers (so the list names what the desktop's sound
// settings name, and follows devices as they come and go), else PortAudio's
// devices (ALSA without a sound server, JACK).
#include "audio/stream_backend.h"

namespace tesk::audio {
namespace {

class DefaultBackend final : public StreamBackend {
  public:
    std::unique_ptr<InputStream> open_input(std::optional<int> device, int sample_rate, int channels,
                                            BlockCallback callback) override {
        return current()->open_input(device, sample_rate, channels, std::move(callback));
    }

    std::vector<StreamDevice> devices() override { return current()->devices(); }

    void on_devices_changed(std::function<void()> notify) override {
        if (auto server = sound_server_backend()) server->on_devices_changed(std::move(notify));
    }

  private:
    static std::shared_ptr<StreamBackend> current() {
        auto server = sound_server_backend();
        return server ? server : portaudio_backend();
    }
};

}  // namespace

std::shared_ptr<StreamBackend> default_backend() {
    static const auto backend = std::make_shared<DefaultBackend>();
    return backend;
}

}  // namespace tesk::audio
