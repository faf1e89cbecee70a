// The denoiser with the real DTLN networks: what it returns for each length,
// the lag and the zero tail of its output, independence of buffers, cleanup,
// and model files that are missing or broken.

#include "audio/denoiser.h"
#include "audio/denoiser_stream.h"

#include <gtest/gtest.h>
#include <onnx/onnx_pb.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <thread>

#include "core/json_file.h"
#include "core/logging.h"
#include "core/resources.h"
#include "fakes/http_server.h"
#include "support/temp_home.h"
#include "support/prerequisite.h"

namespace tesk::audio {
namespace {

namespace fs = std::filesystem;

// How far the output trails the input: with frames of 512 samples and a hop of 128 this is 384.
constexpr size_t LAG = Denoiser::BLOCK_LEN - Denoiser::BLOCK_SHIFT;
const char* const CLIP = "/usr/share/pocketsphinx/test/data/librivox/sense_and_sensibility_01_austen_64kb-0880.wav";

// The same arguments give the same samples, so tests can compare runs exactly. level is the
// standard deviation, not a peak.
AudioBuffer noise(size_t n, unsigned seed, float level = 0.1f) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> d(0.0f, level);
    AudioBuffer audio(n);
    for (float& s : audio) s = d(rng);
    return audio;
}

// The samples of a 16-bit mono WAV file, empty when it cannot be read.
AudioBuffer read_wav(const fs::path& path) {
    // The format chunk is not looked at, so a caller must already know that the file is 16-bit
    // mono.
    const auto bytes = read_file(path);
    if (!bytes || bytes->size() < 12 || bytes->compare(0, 4, "RIFF") != 0) return {};
    for (size_t at = 12; at + 8 <= bytes->size();) {
        uint32_t size = 0;
        // Copied bytewise because chunk fields need not be aligned in the string. The value is
        // taken in host byte order, which matches WAV on a little-endian machine.
        std::memcpy(&size, bytes->data() + at + 4, 4);
        if (bytes->compare(at, 4, "data") == 0) {
            // A declared size beyond the end of the file is cut to the bytes that are there.
            AudioBuffer audio(std::min<size_t>(size, bytes->size() - at - 8) / 2);
            for (size_t i = 0; i < audio.size(); ++i) {
                int16_t s = 0;
                std::memcpy(&s, bytes->data() + at + 8 + 2 * i, 2);
                audio[i] = static_cast<float>(s) / 32768.0f;
            }
            return audio;
        }
        at += 8 + size + (size & 1);
    }
    return {};
}

class DenoiserTest : public ::testing::Test {
protected:
    // One loaded Denoiser serves the whole suite, so no test may unload it; those that call
    // cleanup make their own.
    static void SetUpTestSuite() {
        shared = new Denoiser();
        shared->load();
    }
    static void TearDownTestSuite() {
        delete shared;
        shared = nullptr;
    }
    // A fatal failure in SetUp keeps the test body from running, so the tests can use shared
    // without checking it again.
    void SetUp() override { ASSERT_TRUE(shared->is_loaded()) << "the DTLN networks are missing (TESK_DATA_DIR)"; }

    static Denoiser* shared;
};
Denoiser* DenoiserTest::shared = nullptr;

TEST_F(DenoiserTest, BuffersShorterThanOneHopPastAFrameComeBackUnchanged) {
    // The last length is the boundary case: one more sample and the buffer would be denoised.
    for (size_t n : {size_t{0}, size_t{1}, size_t{383}, Denoiser::MIN_INPUT - 1}) {
        const AudioBuffer audio = noise(n, 1);
        EXPECT_EQ(shared->process(audio), audio) << n << " samples";
    }
}

TEST_F(DenoiserTest, OutputHasTheInputsLengthAndEndsInZerosForTheUnfedTail) {
    // The lengths cover different remainders of the hop: 640 and 768 fit it exactly, 641 is one
    // sample past and 767 one short.
    for (size_t n : {size_t{640}, size_t{641}, size_t{700}, size_t{767}, size_t{768}, size_t{16037}}) {
        SCOPED_TRACE(n);
        const AudioBuffer out = shared->process(noise(n, 2, 0.3f));
        ASSERT_EQ(out.size(), n);
        // Input is padded up to a whole hop, and each padding sample shortens the zero tail by
        // one. For 640, r is 0 and all 384 last samples are zero; for 641, r is 1, the padding 127
        // and the tail 257; for 767, r is 127, the padding 1 and the tail 383.
        const size_t r = (n - LAG) % Denoiser::BLOCK_SHIFT;
        const size_t padding = r == 0 ? 0 : Denoiser::BLOCK_SHIFT - r;
        const size_t zeros = LAG - padding;
        for (size_t i = n - zeros; i < n; ++i) ASSERT_EQ(out[i], 0.0f) << "sample " << i;
        // Everything before the tail came out of the networks.
        float energy = 0.0f;
        for (size_t i = 0; i < n - zeros; ++i) energy += out[i] * out[i];
        // Without this, an output of nothing but zeros would pass the tail check.
        EXPECT_GT(energy, 0.0f);
    }
}

TEST_F(DenoiserTest, OutputLagsTheInputBy384Samples) {
    const AudioBuffer speech = read_wav(CLIP);
    TESK_REQUIRE(!speech.empty(), CLIP << " is missing (Debian package pocketsphinx-testdata)");
    const AudioBuffer out = shared->process(speech);
    size_t best_lag = 0;
    double best = -1.0;
    // The range reaches well past 384 on both sides, so a wrong lag shows up as a different peak
    // and not as the end of the search.
    for (size_t lag = 0; lag <= 1000; ++lag) {
        double c = 0.0;
        // A plain sum of products is enough to rank lags, since the same two signals are used
        // throughout. Accumulating in double keeps rounding small over a long clip.
        for (size_t i = 0; i + lag < speech.size(); ++i) c += static_cast<double>(speech[i]) * out[i + lag];
        if (c > best) best = c, best_lag = lag;
    }
    EXPECT_EQ(best_lag, LAG);
}

TEST_F(DenoiserTest, EachBufferStartsFromZeroState) {
    const AudioBuffer a = noise(4000, 3), b = noise(3000, 4);
    // This instance has processed nothing before b, so its output is free of any earlier buffer's
    // influence.
    Denoiser fresh;
    fresh.load();
    const AudioBuffer b_alone = fresh.process(b);
    shared->process(a);
    // The first comparison would expose state left behind by a, the second state left behind by b
    // itself. Equality is exact, with no tolerance.
    EXPECT_EQ(shared->process(b), b_alone);
    EXPECT_EQ(shared->process(b), b_alone);
}

TEST_F(DenoiserTest, CleanupWaitsForTheBufferInProgressAndUnloads) {
    Denoiser denoiser;
    denoiser.load();
    ASSERT_TRUE(denoiser.is_loaded());
    const AudioBuffer audio = noise(16000, 5);
    AudioBuffer out;
    // The two threads race: cleanup may come before process has begun, and the audio then comes
    // back unchanged. Both outcomes have the input's length, so the size is what can be checked.
    std::thread worker([&] { out = denoiser.process(audio); });
    denoiser.cleanup();
    worker.join();
    EXPECT_EQ(out.size(), audio.size());
    EXPECT_FALSE(denoiser.is_loaded());
    // An unloaded denoiser passes audio through, and loading again afterwards must work.
    EXPECT_EQ(denoiser.process(audio), audio);
    denoiser.load();
    EXPECT_TRUE(denoiser.is_loaded());
}

// A recording that grows by `block` samples at a time, denoised as it grows
// and finished at `length`.
AudioBuffer denoise_while_growing(Denoiser& denoiser, const AudioBuffer& audio, size_t length, size_t block) {
    const AudioBuffer whole(audio.begin(), audio.begin() + static_cast<ptrdiff_t>(length));
    // Carries the progress from one advance to the next, so it belongs to one recording and starts
    // new for each.
    Denoiser::Run run;
    AudioBuffer so_far;
    while (so_far.size() < length) {
        // The last block is cut to what remains: 300 samples in blocks of 7 take 42 full steps and
        // then one of 6.
        const size_t n = std::min(block, length - so_far.size());
        so_far.insert(so_far.end(), whole.begin() + static_cast<ptrdiff_t>(so_far.size()),
                      whole.begin() + static_cast<ptrdiff_t>(so_far.size() + n));
        // advance is given the recording from its start each time, not just the new block.
        EXPECT_TRUE(denoiser.advance(run, so_far));
    }
    // finish receives the complete recording as well, and what it returns is compared with process
    // on the same samples.
    return denoiser.finish(run, whole);
}

TEST_F(DenoiserTest, DenoisingWhileTheRecordingGrowsEqualsTheWholeBufferExactly) {
    const AudioBuffer speech = read_wav(CLIP);
    TESK_REQUIRE(!speech.empty(), CLIP << " is missing (Debian package pocketsphinx-testdata)");
    struct Case {
        size_t length, block;
    };
    // Odd block sizes that straddle the 128-sample hop and the 512-sample
    // frame; recordings shorter than a frame, than the shortest input
    // denoised, and just past it.
    for (const Case& c : {Case{speech.size(), 1}, Case{speech.size(), 127}, Case{speech.size(), 160},
                          Case{speech.size(), 441}, Case{speech.size(), 1021}, Case{speech.size(), 4099},
                          Case{speech.size() - 77, 333}, Case{300, 7}, Case{600, 129}, Case{Denoiser::MIN_INPUT, 1},
                          Case{Denoiser::MIN_INPUT + 1, 513}}) {
        SCOPED_TRACE(::testing::Message() << c.length << " samples in blocks of " << c.block);
        const AudioBuffer whole(speech.begin(), speech.begin() + static_cast<ptrdiff_t>(c.length));
        // The expected result comes from the same Denoiser, so a difference can only stem from the
        // way the audio was fed.
        const AudioBuffer expected = shared->process(whole);
        const AudioBuffer streamed = denoise_while_growing(*shared, speech, c.length, c.block);
        ASSERT_EQ(streamed.size(), expected.size());
        // Comparing bytes is stricter than comparing floats: 0.0 and -0.0 are equal as numbers but
        // differ here.
        EXPECT_EQ(std::memcmp(streamed.data(), expected.data(), expected.size() * sizeof(float)), 0);
    }
}

// The worker follows a recording that arrives in odd blocks while it is
// made; the finish denoises what is left.
TEST_F(DenoiserTest, AStreamFollowingARecordingFinishesToTheWholeBufferOutput) {
    const AudioBuffer speech = read_wav(CLIP);
    TESK_REQUIRE(!speech.empty(), CLIP << " is missing (Debian package pocketsphinx-testdata)");
    auto denoiser = std::make_shared<Denoiser>();
    denoiser->load();
    ASSERT_TRUE(denoiser->is_loaded());
    // Atomic because the stream's worker writes it while the test thread polls it.
    std::atomic<size_t> recorded{0};
    // Each call extends the recording by up to 333 samples, taking its current size as the place
    // to continue from: 333 after the first call, 666 after the second. Once the clip is used up,
    // the inserted range is empty.
    auto read_recorded = [&](AudioBuffer& recording) {
        const size_t n = std::min(recorded.load() + 333, speech.size());
        recording.insert(recording.end(), speech.begin() + static_cast<ptrdiff_t>(recording.size()),
                         speech.begin() + static_cast<ptrdiff_t>(n));
        recorded = n;
    };
    // Declared after everything the callback captures by reference, so the stream is destroyed
    // before those variables.
    DenoiserStream stream(denoiser, read_recorded, 0.0005);
    while (recorded.load() < speech.size()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The wait above ends when the last samples have been handed over, which may be before the
    // worker has denoised them, so finish can still have work to do.
    EXPECT_EQ(stream.finish(speech), shared->process(speech));
}

TEST_F(DenoiserTest, AStreamWhoseDenoiserWasReleasedFinishesUnchangedLikeProcess) {
    auto denoiser = std::make_shared<Denoiser>();
    denoiser->load();
    const AudioBuffer audio = noise(16000, 6);
    std::atomic<int> reads{0};
    // This callback delivers the whole recording at once and assigns it, so repeated calls do not
    // make it grow.
    DenoiserStream stream(denoiser, [&](AudioBuffer& recording) {
        recording = audio;
        ++reads;
    }, 0.0005);
    while (reads.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The wait above ensures that the stream has read audio before the networks go. The result
    // must then be the plain input throughout, not a mixture of denoised and raw parts.
    denoiser->cleanup();
    EXPECT_EQ(stream.finish(audio), audio);
}

// Model files in a data directory of the test's own, a fresh user data
// directory, a loopback model host, and the log captured.
class BrokenModelsTest : public ::testing::Test {
protected:
    void SetUp() override {
        testing::use_fresh_home();
        // The real models must be found before TESK_DATA_DIR is pointed at the test's own folder,
        // where they do not exist.
        const auto real = find_data_file("dtln/model_1.onnx");
        ASSERT_TRUE(real) << "the DTLN networks are missing (TESK_DATA_DIR)";
        // The bytes are kept in memory so that tests can write them back whole, swapped or
        // damaged.
        model_1 = *read_file(*real);
        model_2 = *read_file(real->parent_path() / "model_2.onnx");
        saved_data_dir = std::getenv("TESK_DATA_DIR");
        data_dir = testing::make_temp_dir("tesk-dtln");
        fs::create_directories(data_dir / "dtln");
        ::setenv("TESK_DATA_DIR", data_dir.c_str(), 1);
        log_dir = testing::make_temp_dir("tesk-log");
        logging::install_log_writers(log_dir);
    }
    void TearDown() override {
        // The writers go first, so that nothing has the log open when its folder is deleted.
        logging::remove_log_writers();
        if (saved_data_dir) ::setenv("TESK_DATA_DIR", saved_data_dir->c_str(), 1);
        fs::remove_all(data_dir);
        fs::remove_all(log_dir);
    }
    void put(const char* name, const std::string& bytes) {
        // The temporary stream closes at the end of the statement, so the file is complete before
        // a test calls load.
        std::ofstream(data_dir / "dtln" / name, std::ios::binary) << bytes;
    }

    // A log that does not exist reads as empty, so a search in it fails as an ordinary
    // expectation.
    std::string log() const { return read_file(log_dir / "app.log").value_or(""); }

    std::string model_1, model_2;
    std::optional<std::string> saved_data_dir;
    fs::path data_dir, log_dir;
    fakes::FakeHttpServer host;  // answers 404 unless a test adds routes
    // Must stay below host: members are initialised in order of declaration, and this one asks
    // host for its address.
    DenoiserOptions options{host.base_url()};
};

// model_1 with one attribute of its first LSTM changed.
std::string with_bidirectional_lstm(const std::string& bytes) {
    ::onnx::ModelProto model;
    model.ParseFromString(bytes);
    for (auto& node : *model.mutable_graph()->mutable_node()) {
        // Nodes before the first LSTM are passed over, and the break leaves later ones as they
        // were.
        if (node.op_type() != "LSTM") continue;
        for (auto& attr : *node.mutable_attribute()) {
            if (attr.name() == "direction") attr.set_s("bidirectional");
        }
        break;
    }
    // The result is still a well-formed model, so its refusal has to come from the attribute's
    // value and not from parsing.
    return model.SerializeAsString();
}

TEST_F(BrokenModelsTest, NeverLoadsAndPassesAudioThrough) {
    struct Case {
        const char* name;
        std::optional<std::string> first, second;  // nullopt: file absent
        // A piece of the log line expected for the case, which ties each failure to its own cause
        // and not just to a failed load.
        const char* logged;
    };
    // Inverting the first 64 bytes (0x08 becomes 0xF7) ruins the start of the file while keeping
    // its length.
    const std::string flipped = [&] {
        std::string s = model_1;
        for (size_t i = 0; i < 64; ++i) s[i] = static_cast<char>(~s[i]);
        return s;
    }();
    // The cases go from absent files, through bytes that are no usable model, to valid models that
    // do not fit. In Swapped both files are intact, but the first slot then holds a network whose
    // input is input_4, not input_2.
    const std::vector<Case> cases = {
        {"FirstMissing", std::nullopt, model_2, "DTLN models not found at "},
        {"SecondMissing", model_1, std::nullopt, "DTLN models not found at "},
        {"Empty", std::string(), model_2, "Failed to load DTLN models"},
        {"Truncated", model_1.substr(0, model_1.size() / 3), model_2, "Failed to load DTLN models"},
        {"HeaderOverwritten", flipped, model_2, "Failed to load DTLN models"},
        {"RandomBytes", std::string(4096, '\x5a'), model_2, "Failed to load DTLN models"},
        {"Swapped", model_2, model_1, "has no input 'input_2'"},
        {"UnsupportedAttributeValue", with_bidirectional_lstm(model_1), model_2, "direction 'bidirectional'"},
    };
    const AudioBuffer audio = noise(2000, 6);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Files of the previous case are cleared first, because an absent file is simply not
        // written and a leftover would take its place. Removing a file that is not there is no
        // error.
        fs::remove(data_dir / "dtln" / "model_1.onnx");
        fs::remove(data_dir / "dtln" / "model_2.onnx");
        if (c.first) put("model_1.onnx", *c.first);
        if (c.second) put("model_2.onnx", *c.second);
        Denoiser denoiser(options);
        denoiser.load();
        // The host has no routes in this test and answers 404, so a missing model cannot be filled
        // in by a download.
        EXPECT_FALSE(denoiser.is_loaded());
        EXPECT_EQ(denoiser.process(audio), audio);
        EXPECT_NE(log().find(c.logged), std::string::npos) << log();
        // Each case starts with an empty log, or a message from an earlier one could satisfy the
        // search. The writers are installed again because one still holding the deleted file open
        // would write where log() cannot read.
        fs::remove(log_dir / "app.log");
        logging::install_log_writers(log_dir);
    }
}

TEST_F(BrokenModelsTest, MissingFilesThatCannotBeDownloadedAreReportedWithBothPaths) {
    Denoiser denoiser(options);
    denoiser.load();
    EXPECT_FALSE(denoiser.is_loaded());
    // One request for each of the two models: a failed first download does not stop the second,
    // and neither is repeated.
    EXPECT_EQ(host.request_count(), 2u);
    EXPECT_NE(log().find("Could not download " + host.url("/model_1.onnx")), std::string::npos) << log();
    EXPECT_NE(log().find("[tesk.denoiser] DTLN models not found at " +
                         Denoiser::_model_path(Denoiser::MODEL_1).string() + " / " +
                         Denoiser::_model_path(Denoiser::MODEL_2).string()),
              std::string::npos)
        << log();
    // Nothing found anywhere: the paths are where a download would put them.
    EXPECT_EQ(Denoiser::_model_path(Denoiser::MODEL_1), user_data_file("dtln/model_1.onnx"));
}

TEST_F(BrokenModelsTest, DownloadsTheMissingModelsOnceAndLoadsThem) {
    host.route("GET", "/model_1.onnx", [this](const fakes::HttpRequest& r) { return fakes::serve_bytes(r, model_1); });
    host.route("GET", "/model_2.onnx", [this](const fakes::HttpRequest& r) { return fakes::serve_bytes(r, model_2); });
    put("model_2.onnx", model_2);  // only the first is missing
    Denoiser denoiser(options);
    denoiser.load();
    EXPECT_TRUE(denoiser.is_loaded());
    // Fatal, because the next line reads the first request. The count also shows that the model
    // already in the data folder was not fetched.
    ASSERT_EQ(host.request_count(), 1u);
    EXPECT_EQ(host.requests()[0].path, "/model_1.onnx");
    // The download goes to the user data folder, not to the data folder that lacked the file.
    EXPECT_EQ(read_file(user_data_file("dtln/model_1.onnx")), model_1);
    // A new instance shares no memory with the first, so an unchanged request count proves that it
    // loaded the stored file.
    Denoiser again(options);
    again.load();
    EXPECT_TRUE(again.is_loaded());
    EXPECT_EQ(host.request_count(), 1u);
}

TEST_F(BrokenModelsTest, AnEndlessAnswerStopsAtTheModelsSize) {
    host.route("GET", "/model_1.onnx", [](const fakes::HttpRequest&) {
        fakes::HttpReply reply = fakes::HttpReply::text(200, std::string(64 * 1024, 'm'));
        // The reply has no end of its own, so the test finishes only if the downloading side stops
        // reading.
        reply.endless = true;
        return reply;
    });
    put("model_2.onnx", model_2);
    Denoiser denoiser(options);
    denoiser.load();
    EXPECT_FALSE(denoiser.is_loaded());
    const fs::path folder = user_data_file("dtln/model_1.onnx").parent_path();
    // Either outcome is accepted for the folder: never created, or created and left empty.
    EXPECT_TRUE(!fs::exists(folder) || fs::is_empty(folder)) << "no file, not even a partial one";
    EXPECT_NE(log().find("larger than the expected 1458237 bytes"), std::string::npos) << log();
}

TEST_F(BrokenModelsTest, RefusesADownloadThatIsNotThePublishedModel) {
    // The host answers with the other network's bytes. They form a valid ONNX file, so parsing
    // alone would not reveal the mix-up.
    host.route("GET", "/model_1.onnx", [this](const fakes::HttpRequest& r) { return fakes::serve_bytes(r, model_2); });
    put("model_2.onnx", model_2);
    Denoiser denoiser(options);
    denoiser.load();
    EXPECT_FALSE(denoiser.is_loaded());
    // A stored wrong file would be found by the next load in place of a new download.
    EXPECT_FALSE(fs::exists(user_data_file("dtln/model_1.onnx")));
    EXPECT_NE(log().find("Could not download " + host.url("/model_1.onnx")), std::string::npos) << log();
}

}  // namespace
}  // namespace tesk::audio
