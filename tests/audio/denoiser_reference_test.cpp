// Agreement of Tesk's ONNX executor and denoiser with ONNX Runtime on the real
// DTLN networks: each network on random inputs and states, and the whole
// block loop on a recorded clip mixed with noise. ONNX Runtime runs in the
// Python environment that scripts/install-test-extras creates.

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "audio/denoiser.h"
#include "core/resources.h"
#include "onnx/session.h"
#include "support/build_tree.h"
#include "support/temp_home.h"
#include "support/prerequisite.h"

extern char** environ;

namespace tesk::audio {
namespace {

namespace fs = std::filesystem;

// Largest absolute difference accepted for a single value, whether output, state or denoised
// sample.
constexpr float TOLERANCE = 1e-4f;
const char* const CLIP = "/usr/share/pocketsphinx/test/data/librivox/sense_and_sensibility_01_austen_64kb-0870.wav";

// $TESK_VENV, else the venv beside the build directory.
fs::path venv_python() {
    const char* venv = std::getenv("TESK_VENV");
    // An empty TESK_VENV counts as unset.
    return (venv && *venv ? fs::path(venv) : testing::build_dir() / ".." / "venv") / "bin" / "python";
}

// Runs the reference script with `args`; true when it exits with status 0.
bool run_reference(std::vector<std::string> args) {
    const fs::path script = testing::source_dir() / "tests/reference/dtln_reference.py";
    // The insertion comes before the pointers are collected, because it moves the strings.
    // Afterwards args[0] is the interpreter, given as a path since posix_spawn does not search
    // PATH.
    args.insert(args.begin(), {venv_python().string(), script.string()});
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    // With no file actions the child inherits stdout and stderr, so the script's messages appear
    // in the test output.
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::vector<float> read_floats(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // Values are raw floats in host byte order, and trailing bytes that do not fill one are
    // dropped. An unreadable file gives an empty vector, which the callers' size checks catch.
    std::vector<float> values(bytes.size() / sizeof(float));
    std::memcpy(values.data(), bytes.data(), values.size() * sizeof(float));
    return values;
}

void write_floats(const fs::path& path, const std::vector<float>& values) {
    std::ofstream file(path, std::ios::binary);
    file.write(reinterpret_cast<const char*>(values.data()), static_cast<std::streamsize>(values.size() * sizeof(float)));
}

// The loop follows the length of a, so b must be at least as long.
float max_abs_difference(std::span<const float> a, std::span<const float> b) {
    float worst = 0.0f;
    for (size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::abs(a[i] - b[i]));
    return worst;
}

class DenoiserReferenceTest : public ::testing::Test {
protected:
    void SetUp() override {
        TESK_REQUIRE(fs::exists(venv_python()), "no Python reference environment at "
                                                     << venv_python() << "; scripts/install-test-extras creates it");
        const auto model = find_data_file("dtln/model_1.onnx");
        ASSERT_TRUE(model) << "the DTLN networks are not among the data files (TESK_DATA_DIR)";
        // Both networks are later opened from this folder, although the lookup was for the first
        // one.
        model_dir = model->parent_path();
        work = testing::make_temp_dir("tesk-dtln-ref");
    }
    void TearDown() override {
        // TearDown also runs after SetUp has stopped early, when work is still empty.
        if (!work.empty()) fs::remove_all(work);
    }

    fs::path model_dir;
    fs::path work;
};

// The names of a network's two inputs and the length of its signal input. The state input has
// Denoiser::STATE_SIZE values for both networks.
struct NetworkCase {
    int number;
    const char* input;
    const char* state;
    size_t size;
};

// 257 is the number of magnitudes in the spectrum of a real 512-sample frame (512 / 2 + 1); the
// second network takes the 512 time samples themselves.
constexpr NetworkCase NETWORKS[] = {{1, "input_2", "input_3", 257}, {2, "input_4", "input_5", 512}};
constexpr int TRIALS = 24;

// Magnitude spectra and time frames of audio from near silence to full scale,
// with states anywhere an LSTM's state can be.
std::vector<float> random_trials(const NetworkCase& net, std::mt19937& rng) {
    std::normal_distribution<float> normal;
    std::uniform_real_distribution<float> state(-1.0f, 1.0f);
    std::uniform_real_distribution<float> log_scale(-4.0f, -0.5f);
    std::vector<float> data;
    for (int t = 0; t < TRIALS; ++t) {
        // Drawing the exponent evenly gives quiet and loud trials equal weight: the scale runs
        // from 0.0001 to about 0.32.
        const float scale = std::pow(10.0f, log_scale(rng));
        for (size_t i = 0; i < net.size; ++i) {
            // A magnitude cannot be negative, so network 1 gets the absolute value. At the loudest
            // scale its factor of 300 gives a spread of about 95.
            const float v = normal(rng) * scale;
            // A full-scale frame's spectrum reaches about a hundred.
            data.push_back(net.number == 1 ? std::abs(v) * 300.0f : v);
        }
        for (size_t i = 0; i < Denoiser::STATE_SIZE; ++i) data.push_back(state(rng));
    }
    return data;
}

TEST_F(DenoiserReferenceTest, EachNetworkAgreesWithOnnxRuntimeOnRandomInputsAndStates) {
    // The fixed seed makes the trials repeatable. One generator serves both networks, so changing
    // the first one's size or the number of trials also changes the second one's data.
    std::mt19937 rng(20240611);
    std::vector<std::vector<float>> inputs;
    for (const auto& net : NETWORKS) {
        inputs.push_back(random_trials(net, rng));
        write_floats(work / ("net" + std::to_string(net.number) + "_in.f32"), inputs.back());
    }
    // One run of the script answers for both networks, and both kernel choices below are held to
    // those same answers.
    ASSERT_TRUE(run_reference({"networks", model_dir.string(), work.string()}));

    for (auto choice : {onnx::KernelChoice::best, onnx::KernelChoice::reference}) {
        for (size_t n = 0; n < 2; ++n) {
            const NetworkCase& net = NETWORKS[n];
            const auto expected = read_floats(work / ("net" + std::to_string(net.number) + "_out.f32"));
            const size_t stride = net.size + Denoiser::STATE_SIZE;
            // This must be fatal: the loop below indexes expected by trial, and a missing output
            // file would leave it empty.
            ASSERT_EQ(expected.size(), TRIALS * stride);
            auto session = onnx::Session::load(model_dir / ("model_" + std::to_string(net.number) + ".onnx"), {choice});
            // Inputs are found by name, so their order in the model does not matter. Outputs are
            // taken by position: 0 is the signal and 1 the new state.
            const size_t in = *session->find_input(net.input);
            const size_t state = *session->find_input(net.state);
            float worst_output = 0.0f, worst_state = 0.0f;
            for (int t = 0; t < TRIALS; ++t) {
                const float* trial = inputs[n].data() + t * stride;
                std::copy_n(trial, net.size, session->input(in).begin());
                // The state is overwritten before each run, so trials are independent and a
                // difference in one cannot build up in the next.
                std::copy_n(trial + net.size, Denoiser::STATE_SIZE, session->input(state).begin());
                session->run();
                const float* want = expected.data() + t * stride;
                // The worst difference is gathered over all trials and checked once after the
                // loop, so the printed figure shows how much margin is left.
                worst_output = std::max(worst_output, max_abs_difference(session->output(0), {want, net.size}));
                worst_state = std::max(worst_state, max_abs_difference(session->output(1),
                                                                       {want + net.size, Denoiser::STATE_SIZE}));
            }
            std::printf("network %d, %s kernels: max |difference| output %.3g, state %.3g\n", net.number,
                        choice == onnx::KernelChoice::best ? "best" : "reference", worst_output, worst_state);
            EXPECT_LE(worst_output, TOLERANCE) << "network " << net.number;
            EXPECT_LE(worst_state, TOLERANCE) << "network " << net.number;
        }
    }
}

TEST_F(DenoiserReferenceTest, BlockLoopAgreesWithOnnxRuntimeOnANoisyRecording) {
    TESK_REQUIRE(fs::exists(CLIP), CLIP << " is missing (Debian package pocketsphinx-testdata)");
    ASSERT_TRUE(run_reference({"clip", model_dir.string(), CLIP, "5", "7", work.string()}));
    // The noisy mixture is read back from the script's work folder, not mixed again here, so both
    // sides denoise identical samples.
    const auto input = read_floats(work / "clip_in.f32");
    const auto expected = read_floats(work / "clip_out.f32");
    ASSERT_EQ(input.size(), expected.size());
    // Two missing files would read as two empty vectors and pass the size comparison above.
    ASSERT_GT(input.size(), 16000u);

    Denoiser denoiser;
    denoiser.load();
    ASSERT_TRUE(denoiser.is_loaded());
    const AudioBuffer output = denoiser.process(input);
    // Fatal, because the comparison below walks the output's length through expected and input.
    ASSERT_EQ(output.size(), input.size());
    const float worst = max_abs_difference(output, expected);
    std::printf("block loop over %zu samples: max |difference| %.3g\n", input.size(), worst);
    EXPECT_LE(worst, TOLERANCE);
    // The comparison means something only if the networks changed the signal.
    EXPECT_GT(max_abs_difference(output, input), 0.01f);
}

}  // namespace
}  // namespace tesk::audio
