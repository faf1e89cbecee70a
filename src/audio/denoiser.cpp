#include "audio/denoiser.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <thread>

#include "audio/denoiser_fft.h"
#include "core/config.h"
#include "core/logging.h"
#include "core/resources.h"
#include "net/download.h"
#include "onnx/onnx_error.h"
#include "onnx/session.h"

namespace tesk::audio {
namespace {

namespace fs = std::filesystem;

constexpr size_t BINS = Denoiser::BLOCK_LEN / 2 + 1;

// The published DTLN networks, as the DTLN project distributes them.
struct PublishedModel {
    const char* file_name;  // Denoiser::MODEL_1 or MODEL_2
    const char* remote_name;
    const char* sha256;
    std::uint64_t size;  // bytes; also stops a host that sends without end
};
constexpr PublishedModel PUBLISHED_MODELS[] = {
    {Denoiser::MODEL_1, "model_1.onnx",
     "22b91cae3855e5a0620e66a917ca6c82c58db0e842c770f58d86751c5e8d4ae3", 1458237},
    {Denoiser::MODEL_2, "model_2.onnx",
     "e20c92f9233fccf29cddf86970d0d0161a03aebccc26d6f4d5639c4d5ec2e639", 2510010},
};

// "dtln_model_1.onnx" is kept as "dtln/model_1.onnx" among the data files.
std::string data_file_name(std::string_view file_name) {
    std::string relative(file_name);
    if (relative.starts_with("dtln_")) relative = "dtln/" + relative.substr(5);
    return relative;
}

// Position of the input `name` of `session`, checked against the size the
// block loop writes into it.
size_t bind_input(const onnx::Session& session, const fs::path& path, const char* name,
                  size_t size) {
    const auto index = session.find_input(name);
    if (!index || session.inputs()[*index].shape.empty() ||
        static_cast<size_t>(onnx::element_count(session.inputs()[*index].shape)) != size) {
        throw onnx::OnnxError(
            fmt::format("{}: the model has no input '{}' of {} values", path.string(), name, size));
    }
    return *index;
}

// The first output must hold `size` values, the second the next state.
void check_outputs(const onnx::Session& session, const fs::path& path, size_t size) {
    const auto& outputs = session.outputs();
    if (outputs.size() < 2 || static_cast<size_t>(onnx::element_count(outputs[0].shape)) != size ||
        static_cast<size_t>(onnx::element_count(outputs[1].shape)) != Denoiser::STATE_SIZE) {
        throw onnx::OnnxError(
            fmt::format("{}: the outputs are not a {}-value result and a {}-value state",
                        path.string(), size, Denoiser::STATE_SIZE));
    }
}

// Block i reads samples i·128 … i·128 + 127 but belongs to the output only
// when the input runs past i·128 + 384, so a buffer of n samples has
// ⌈(n − 384) / 128⌉ blocks whatever comes after it: the count for a recording
// so far is final for those blocks. The blocks end 384 samples or more before
// the input does; the output's last samples stay zero.
size_t block_count(size_t samples) {
    constexpr size_t lag = Denoiser::BLOCK_LEN - Denoiser::BLOCK_SHIFT;
    return samples > lag ? (samples - lag + Denoiser::BLOCK_SHIFT - 1) / Denoiser::BLOCK_SHIFT : 0;
}

}  // namespace

// What the block loop works with besides the sessions and the run, made once
// at load so that processing allocates nothing but its output.
struct Denoiser::Buffers {
    // Frames the first stage may run ahead of the second.
    static constexpr size_t RING = 16;

    size_t magnitude = 0, state1 = 0;  // inputs of the first network
    size_t frame = 0, state2 = 0;      // inputs of the second network
    DenoiserFft fft{BLOCK_LEN};
    std::vector<float> frames = std::vector<float>(RING * BLOCK_LEN);  // first stage → second
};

Denoiser::Denoiser(DenoiserOptions options) : _options(std::move(options)) {}
Denoiser::~Denoiser() = default;

fs::path Denoiser::_model_path(std::string_view file_name) {
    const std::string relative = data_file_name(file_name);
    if (auto found = find_data_file(relative)) return *found;
    return user_data_file(relative);
}

void Denoiser::download_missing_models() {
    std::lock_guard guard(_download_lock);
    const auto log = logging::get("denoiser");
    const std::string base = _options.download_base_url.empty() ? config::resolved().DTLN_BASE_URL
                                                                : _options.download_base_url;
    for (const PublishedModel& model : PUBLISHED_MODELS) {
        const std::string relative = data_file_name(model.file_name);
        if (find_data_file(relative)) continue;
        const std::string url = base + "/" + model.remote_name;
        try {
            net::DownloadOptions options;
            options.expected_sha256 = model.sha256;
            options.expected_size = model.size;
            net::download_verified(url, user_data_file(relative), options);
            log->info("Downloaded {}", url);
        } catch (const std::exception&) {
            logging::log_exception(*log, spdlog::level::warn,
                                   fmt::format("Could not download {}", url));
        }
    }
}

void Denoiser::load() {
    if (_loaded) return;
    download_missing_models();
    const auto log = logging::get("denoiser");
    std::lock_guard guard(_lock);
    if (_loaded) return;
    const fs::path path1 = _model_path(MODEL_1);
    const fs::path path2 = _model_path(MODEL_2);
    std::error_code ec;
    if (!fs::is_regular_file(path1, ec) || !fs::is_regular_file(path2, ec)) {
        log->warn("DTLN models not found at {} / {}", path1.string(), path2.string());
        return;
    }
    try {
        auto session1 = onnx::Session::load(path1);
        auto session2 = onnx::Session::load(path2);
        auto buffers = std::make_unique<Buffers>();
        buffers->magnitude = bind_input(*session1, path1, "input_2", BINS);
        buffers->state1 = bind_input(*session1, path1, "input_3", STATE_SIZE);
        check_outputs(*session1, path1, BINS);
        buffers->frame = bind_input(*session2, path2, "input_4", BLOCK_LEN);
        buffers->state2 = bind_input(*session2, path2, "input_5", STATE_SIZE);
        check_outputs(*session2, path2, BLOCK_LEN);
        _session1 = std::move(session1);
        _session2 = std::move(session2);
        _buffers = std::move(buffers);
        _loaded = true;
        log->info("DTLN denoiser loaded");
    } catch (const std::exception&) {
        logging::log_exception(*log, spdlog::level::err, "Failed to load DTLN models");
    }
}

AudioBuffer Denoiser::process(AudioBuffer audio) {
    Run run;
    return finish(run, std::move(audio));
}

bool Denoiser::advance(Run& run, const AudioBuffer& recording) {
    if (!_loaded) return false;
    // The first block needs the opening frame (below).
    if (recording.size() < BLOCK_LEN || block_count(recording.size()) <= run.blocks) return true;
    std::lock_guard guard(_lock);
    // cleanup() may have run between the check above and taking the lock.
    if (!_loaded) return false;
    run_blocks(run, recording, block_count(recording.size()));
    return true;
}

AudioBuffer Denoiser::finish(Run& run, AudioBuffer recording) {
    if (!_loaded || recording.size() < MIN_INPUT) return recording;
    {
        std::lock_guard guard(_lock);
        if (!_loaded) return recording;
        run_blocks(run, recording, block_count(recording.size()));
    }
    AudioBuffer out = std::move(run.out);
    out.resize(recording.size(), 0.0f);
    return out;
}

void Denoiser::run_blocks(Run& run, const AudioBuffer& audio, size_t end) {
    if (run.blocks == 0) {
        // DTLN's streaming scheme starts with the input buffer already holding
        // the opening samples and then feeds from sample 0 again; kept as is,
        // so the first three frames see the opening out of order.
        std::copy_n(audio.begin(), BLOCK_LEN, run.in_buffer.begin());
        run.out.reserve(audio.size());
    }
    Buffers& b = *_buffers;
    std::ranges::copy(run.state1, _session1->input(b.state1).begin());
    std::ranges::copy(run.state2, _session2->input(b.state2).begin());
    // A catch-up of many blocks (a whole buffer) is worth a second thread;
    // the few blocks a growing recording adds at a time are not.
    if (end - run.blocks >= Buffers::RING) {
        run_blocks_pipelined(run, audio, end);
    } else {
        for (; run.blocks < end; ++run.blocks) {
            frame_block(run, audio, run.blocks, b.frames.data());
            enhance_frame(run, b.frames.data());
        }
    }
    std::ranges::copy(_session1->input(b.state1), run.state1.begin());
    std::ranges::copy(_session2->input(b.state2), run.state2.begin());
}

// The first network's half of block `block`: the frequency mask applied to the
// frame, written to `frame`.
void Denoiser::frame_block(Run& run, const AudioBuffer& audio, size_t block, float* frame) {
    Buffers& b = *_buffers;
    onnx::Session& net1 = *_session1;
    const auto time = b.fft.time();
    const auto spectrum = b.fft.spectrum();
    const size_t s = block * BLOCK_SHIFT;
    std::copy(run.in_buffer.begin() + BLOCK_SHIFT, run.in_buffer.end(), run.in_buffer.begin());
    std::copy_n(audio.begin() + static_cast<ptrdiff_t>(s), BLOCK_SHIFT, run.in_buffer.end() - BLOCK_SHIFT);

    std::copy(run.in_buffer.begin(), run.in_buffer.end(), time.begin());
    b.fft.forward();
    const auto magnitude = net1.input(b.magnitude);
    for (size_t k = 0; k < BINS; ++k) magnitude[k] = static_cast<float>(std::abs(spectrum[k]));
    net1.run();
    const auto mask = net1.output(0);
    std::ranges::copy(net1.output(1), net1.input(b.state1).begin());
    for (size_t k = 0; k < BINS; ++k) spectrum[k] *= static_cast<double>(mask[k]);
    b.fft.inverse();
    for (size_t j = 0; j < BLOCK_LEN; ++j) frame[j] = static_cast<float>(time[j]);
}

// The second network's half: the frame enhanced and overlap-added, its first
// hop appended to the output.
void Denoiser::enhance_frame(Run& run, const float* frame) {
    Buffers& b = *_buffers;
    onnx::Session& net2 = *_session2;
    std::copy_n(frame, BLOCK_LEN, net2.input(b.frame).begin());
    net2.run();
    const auto enhanced = net2.output(0);
    std::ranges::copy(net2.output(1), net2.input(b.state2).begin());

    std::copy(run.out_buffer.begin() + BLOCK_SHIFT, run.out_buffer.end(), run.out_buffer.begin());
    std::fill(run.out_buffer.end() - BLOCK_SHIFT, run.out_buffer.end(), 0.0f);
    for (size_t j = 0; j < BLOCK_LEN; ++j) run.out_buffer[j] += enhanced[j];
    run.out.insert(run.out.end(), run.out_buffer.begin(), run.out_buffer.begin() + BLOCK_SHIFT);
}

// Two stages on two threads: a helper frames blocks (FFT, first network,
// inverse FFT) up to RING blocks ahead while this thread runs the second
// network and the overlap-add. Each network still sees its blocks in order
// from its own state, so the result is the one-thread loop's; each network's
// weights stay in its own core's cache.
void Denoiser::run_blocks_pipelined(Run& run, const AudioBuffer& audio, size_t end) {
    Buffers& b = *_buffers;
    const size_t first = run.blocks;
    // Blocks framed by the first stage and taken by the second; STOPPED in
    // either tells the other stage to give up.
    constexpr size_t STOPPED = std::numeric_limits<size_t>::max();
    std::atomic<size_t> framed{first}, taken{first};
    std::exception_ptr first_stage_failure;

    auto first_stage = [&] {
        try {
            for (size_t i = first; i < end; ++i) {
                size_t done = taken.load(std::memory_order_acquire);
                while (done != STOPPED && i >= done + Buffers::RING) {
                    taken.wait(done, std::memory_order_acquire);
                    done = taken.load(std::memory_order_acquire);
                }
                if (done == STOPPED) return;
                frame_block(run, audio, i, &b.frames[i % Buffers::RING * BLOCK_LEN]);
                framed.store(i + 1, std::memory_order_release);
                framed.notify_one();
            }
        } catch (...) {
            first_stage_failure = std::current_exception();
            framed.store(STOPPED, std::memory_order_release);
            framed.notify_one();
        }
    };
    auto second_stage = [&] {
        for (; run.blocks < end; ++run.blocks) {
            const size_t i = run.blocks;
            size_t ready = framed.load(std::memory_order_acquire);
            while (ready <= i) {
                framed.wait(ready, std::memory_order_acquire);
                ready = framed.load(std::memory_order_acquire);
            }
            if (ready == STOPPED) return;
            enhance_frame(run, &b.frames[i % Buffers::RING * BLOCK_LEN]);
            taken.store(i + 1, std::memory_order_release);
            taken.notify_one();
        }
    };

    std::thread helper(first_stage);
    try {
        second_stage();
    } catch (...) {
        // The helper must be gone before the buffers it works on.
        taken.store(STOPPED, std::memory_order_release);
        taken.notify_one();
        helper.join();
        throw;
    }
    helper.join();
    if (first_stage_failure) std::rethrow_exception(first_stage_failure);
}

void Denoiser::cleanup() {
    std::lock_guard guard(_lock);
    _loaded = false;
    _session1.reset();
    _session2.reset();
    _buffers.reset();
}

}  // namespace tesk::audio
