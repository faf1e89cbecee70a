/*
 * Adapts speech::Transcriber to TranscriberPort by forwarding each call unchanged, so the
 * controller depends on the port alone.
 */
#include "app/whisper_transcriber.h"

#include "speech/transcriber.h"

namespace tesk::app {
namespace {

// Adds no locking or state of its own; whatever order or threads the calls need is settled by the
// wrapped transcriber.
class WhisperTranscriber final : public TranscriberPort {
public:
    bool wait_until_ready(double timeout_s) override { return transcriber_.wait_until_ready(timeout_s); }
    std::optional<std::string> load_error() const override { return transcriber_.load_error(); }
    speech::Transcript transcribe(const AudioBuffer& audio, bool use_vocab_bias, bool noise_reduced,
                                  const speech::LanguageChoice& language, std::stop_token stop) override {
        return transcriber_.transcribe(audio, use_vocab_bias, noise_reduced, language, std::move(stop));
    }
    void load_model_async(const std::string& model_name, ModelProgress progress) override {
        transcriber_.load_model_async(model_name, std::move(progress));
    }
    void reload_model(const std::string& model_name, ModelProgress progress) override {
        transcriber_.reload_model(model_name, std::move(progress));
    }
    void cleanup() override { transcriber_.cleanup(); }

private:
    // Held by value, so the transcriber lives exactly as long as the adapter.
    speech::Transcriber transcriber_;
};

}  // namespace

// The class is local to this file, so callers can reach it only through the port.
std::shared_ptr<TranscriberPort> make_whisper_transcriber() { return std::make_shared<WhisperTranscriber>(); }

}  // namespace tesk::app
