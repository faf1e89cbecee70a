#include "app/dtln_denoiser.h"

#include "audio/denoiser.h"

namespace tesk::app {
namespace {

class DtlnDenoiser final : public DenoiserPort {
public:
    bool loaded() const override { return _denoiser.is_loaded(); }
    AudioBuffer process(const AudioBuffer& audio) override { return _denoiser.process(audio); }
    void load() override { _denoiser.load(); }
    void cleanup() override { _denoiser.cleanup(); }

private:
    audio::Denoiser _denoiser;
};

}  // namespace

std::shared_ptr<DenoiserPort> make_dtln_denoiser() { return std::make_shared<DtlnDenoiser>(); }

}  // namespace tesk::app
