#pragma once
// DTLN noise suppression: two small networks run in DTLN's streaming scheme,
// over a whole buffer or over a recording while it grows (a Run advanced
// piece by piece). load() runs on a start-up thread, process(), advance() and
// finish() on any thread, cleanup() at shutdown; _lock serialises them, and
// is_loaded() may be asked from any thread.

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "audio/audio_buffer.h"

namespace tesk::onnx {
class Session;
}

namespace tesk::audio {

struct DenoiserOptions {
    // Where a model file missing from every data directory is downloaded
    // from, as "<base>/model_N.onnx"; empty for DTLN_BASE_URL of the
    // configuration (config::resolved()).
    std::string download_base_url;
};

class Denoiser {
public:
    static constexpr size_t BLOCK_LEN = 512;    // frame length (32 ms)
    static constexpr size_t BLOCK_SHIFT = 128;  // hop between frames (8 ms)
    static constexpr size_t MIN_INPUT = BLOCK_LEN + BLOCK_SHIFT;  // shorter input is returned unchanged
    static constexpr size_t STATE_SIZE = 2 * 128 * 2;             // each network's 1 × 2 × 128 × 2 state
    static constexpr const char* MODEL_1 = "dtln_model_1.onnx";  // the frequency-domain network
    static constexpr const char* MODEL_2 = "dtln_model_2.onnx";  // the time-domain network

    // One recording's denoising in progress: what each network carries from
    // block to block and the output of the blocks done. Owned by one thread.
    struct Run {
        std::vector<float> state1 = std::vector<float>(STATE_SIZE);  // the first network's state
        std::vector<float> state2 = std::vector<float>(STATE_SIZE);  // the second network's state
        std::vector<float> in_buffer = std::vector<float>(BLOCK_LEN);   // the frame the next block shifts into
        std::vector<float> out_buffer = std::vector<float>(BLOCK_LEN);  // the overlap-add of the frames so far
        AudioBuffer out;  // BLOCK_SHIFT denoised samples for each block done
        size_t blocks = 0;
    };

    explicit Denoiser(DenoiserOptions options = {});  // loads nothing
    ~Denoiser();
    Denoiser(const Denoiser&) = delete;
    Denoiser& operator=(const Denoiser&) = delete;

    // Creates both networks, first downloading (and verifying) a model file
    // that no data directory holds; does nothing when already loaded. Never
    // throws: missing or unusable model files are logged and leave it unloaded.
    void load();

    // The denoised signal, of the same length, lagging the input by
    // BLOCK_LEN − BLOCK_SHIFT samples. Returns `audio` itself when not loaded,
    // when empty or shorter than MIN_INPUT. Each call starts from zero state.
    // Throws only when a network fails while running.
    AudioBuffer process(AudioBuffer audio);

    // Runs the blocks that `recording` (the first samples of a recording
    // still being made) completes and `run` has not done. Returns false, doing
    // nothing, when not loaded. Throws only when a network fails while
    // running, which leaves `run` unusable.
    bool advance(Run& run, const AudioBuffer& recording);

    // process(recording), reusing the blocks `run` has done: `recording` must
    // begin with the samples every advance() of `run` was given.
    AudioBuffer finish(Run& run, AudioBuffer recording);

    // Releases both networks (shutdown); waits for a buffer in progress.
    void cleanup();

    bool is_loaded() const { return _loaded.load(); }

    // Where model file `file_name` (MODEL_1 or MODEL_2) is found: the data
    // file "dtln/model_N.onnx" wherever find_data_file finds it, else the
    // place in the user's data directory where a download puts it.
    static std::filesystem::path _model_path(std::string_view file_name);

private:
    struct Buffers;

    void download_missing_models();

    // Runs blocks run.blocks … `end` − 1 of `audio`; the caller holds _lock.
    void run_blocks(Run& run, const AudioBuffer& audio, size_t end);
    void run_blocks_pipelined(Run& run, const AudioBuffer& audio, size_t end);
    void frame_block(Run& run, const AudioBuffer& audio, size_t block, float* frame);
    void enhance_frame(Run& run, const float* frame);

    // Guarded by _lock.
    std::unique_ptr<onnx::Session> _session1;  // the first (frequency-domain) network
    std::unique_ptr<onnx::Session> _session2;  // the second (time-domain) network
    std::unique_ptr<Buffers> _buffers;         // tensor positions, FFT and frame buffers
    const DenoiserOptions _options;
    std::atomic<bool> _loaded{false};  // set only once both sessions exist
    std::mutex _lock;                  // one buffer at a time; cleanup waits for it
    // Serialises downloads, which happen outside _lock so that a slow network
    // never holds up cleanup at shutdown.
    std::mutex _download_lock;
};

}  // namespace tesk::audio
