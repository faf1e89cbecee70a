/*
 * Adapts the audio module's denoiser to the controller's DenoiserPort. One adapter owns the model
 * and hands a shared reference to each stream it opens; a stream pulls new samples from the
 * recorder through a callback, and finish passes the complete recording through to the underlying
 * stream.
 */
#include "app/dtln_denoiser.h"

#include "audio/denoiser.h"
#include "audio/denoiser_stream.h"

namespace tesk::app {
namespace {

class DtlnStream final : public DenoiserPort::Stream {
public:
    // The callback takes over the shared recorder pointer, so the recorder lives at least as long
    // as the callback that reads from it.
    DtlnStream(std::shared_ptr<audio::Denoiser> denoiser, std::shared_ptr<const RecorderPort> recorder)
        : _stream(std::move(denoiser),
                  [recorder = std::move(recorder)](AudioBuffer& recording) { recorder->append_recorded(recording); }) {}
    AudioBuffer finish(AudioBuffer recording) override { return _stream.finish(std::move(recording)); }

private:
    audio::DenoiserStream _stream;
};

class DtlnDenoiser final : public DenoiserPort {
public:
    bool loaded() const override { return _denoiser->is_loaded(); }
    AudioBuffer process(const AudioBuffer& audio) override { return _denoiser->process(audio); }
    std::unique_ptr<Stream> follow(std::shared_ptr<const RecorderPort> recorder) override {
        return std::make_unique<DtlnStream>(_denoiser, std::move(recorder));
    }
    void load() override { _denoiser->load(); }
    void cleanup() override { _denoiser->cleanup(); }

private:
    // Shared with the streams, whose workers may outlive this adapter by a moment.
    const std::shared_ptr<audio::Denoiser> _denoiser = std::make_shared<audio::Denoiser>();
};

}  // namespace

// Each call makes a separate adapter with its own denoiser.
std::shared_ptr<DenoiserPort> make_dtln_denoiser() { return std::make_shared<DtlnDenoiser>(); }

}  // namespace tesk::app
