#pragma once
// What the dictation controller needs of the components it drives. The
// application wires these to the real recorder, denoiser, transcriber,
// overlay and free operations; tests wire them to doubles.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/json_file.h"
#include "storage/storage.h"
#include "text/app_context.h"

namespace tesk::app {

// Mono float samples at 16 kHz.
using AudioBuffer = std::vector<float>;

// The microphone. start/stop and the gain are called from the UI thread at a
// press and from the stop stage's thread at a release, never at once.
class RecorderPort {
public:
    virtual ~RecorderPort() = default;
    // Begins capture at once. Throws when no input stream can be opened.
    virtual void start() = 0;
    // Ends capture and returns every sample captured, possibly none. May throw.
    virtual AudioBuffer stop() = 0;
    virtual double gain() const = 0;
    virtual void set_gain(double gain) = 0;  // clamps into [0, max_gain()]
    virtual double max_gain() const = 0;
    // The failure the capture reported since the last start, if any.
    virtual std::optional<std::string> last_error() const = 0;
    virtual double get_latest_rms() const = 0;
};

class DenoiserPort {
public:
    virtual ~DenoiserPort() = default;
    virtual bool loaded() const = 0;
    // The denoised signal, same length.
    virtual AudioBuffer process(const AudioBuffer& audio) = 0;
};

class TranscriberPort {
public:
    virtual ~TranscriberPort() = default;
    // Waits until a model load attempt has ended, successfully or not.
    // Returns false when it has not ended within `timeout_s`.
    virtual bool wait_until_ready(double timeout_s) = 0;
    // The failure of the last load attempt, if it failed.
    virtual std::optional<std::string> load_error() const = 0;
    // The recognised text, empty when nothing was recognised. Throws on failure.
    virtual std::string transcribe(const AudioBuffer& audio, bool use_vocab_bias,
                                   bool noise_reduced) = 0;
};

// The level overlay; UI thread only.
class OverlayPort {
public:
    virtual ~OverlayPort() = default;
    virtual void show() = 0;
    virtual void show_processing() = 0;
    virtual void hide() = 0;
};

struct FormatResult {
    std::string text;                  // the formatted text, or the raw text on fallback
    std::optional<std::string> error;  // why the raw text was used, if it was
};

// phase ("retrying", …) and detail.
using FormatStatusCallback = std::function<void(const std::string& phase, const std::string& detail)>;
// Spoken form → written form, in stored order (a JSON object).
using Corrections = Json;

// The free operations the controller calls.
struct DictationServices {
    // The frontmost application's context; UI thread.
    std::function<text::AppContext()> detect_context;
    std::function<FormatResult(const std::string& raw_text, const std::optional<text::AppContext>& context,
                               const std::optional<Corrections>& corrections, bool claude_assist,
                               const FormatStatusCallback& status_callback)>
        format_text;
    std::function<Corrections()> get_corrections;
    // Whether the system's voice-isolation microphone mode is on; may throw.
    std::function<bool()> is_voice_isolation_active;
    // False when the system refused the synthetic paste keystroke.
    std::function<bool(const std::string& text)> paste_text;
    // Tells the user a permission is missing; UI thread.
    std::function<void(const std::string& feature)> notify_missing_permission;
    std::function<int64_t(const std::string& raw, const std::string& formatted,
                          const std::string& app_name, const std::string& mode, double duration,
                          int64_t word_count)>
        save_transcript;
    std::function<std::vector<storage::TranscriptRow>(int64_t limit)> load_recent;
};

}  // namespace tesk::app
