// The file decoder against real files of every offered type, made at test
// time with espeak-ng, sox and the ffmpeg CLI from one synthetic sentence.
#include "audio/audio_file.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>

#include "audio_test_support.h"
#include "support/temp_home.h"

namespace tesk::audio {
namespace {
namespace fs = std::filesystem;
using testing::align;
using testing::read_wav;
using testing::run_program;

// Made once per test process, on first use.
class Fixtures {
  public:
    // The static object is built on the first call and destroyed when the process ends, which
    // removes the directory with all the files.
    static Fixtures& get() {
        static Fixtures fixtures;
        return fixtures;
    }

    // Members are initialised in the order of declaration: the speech needs the directory and the
    // samples need the speech, so these three must stay in this order.
    const fs::path dir = testing::make_temp_dir("tesk-audio-files");
    const fs::path speech =
        testing::make_speech(dir, "speech", "Please decode this sentence for Tesk.");
    const std::vector<float> samples = read_wav(speech);

    // The speech encoded as `type` by the ffmpeg CLI with its default codec
    // for the container (Vorbis for ogg, as the CLI would pick FLAC).
    fs::path encoded(std::string_view type, const fs::path& from = {}) {
        const fs::path input = from.empty() ? speech : from;
        // The name joins the input's stem and the type: "stereo.wav" as flac becomes
        // "stereo.flac", apart from "speech.flac".
        const fs::path output = dir / (input.stem().string() + "." + std::string(type));
        // A file that already exists is returned as it is, so each encoding is made once and
        // shared by the tests.
        if (!fs::exists(output)) {
            std::vector<std::string> args = {"ffmpeg", "-v", "error", "-y", "-i", input.string()};
            if (type == "ogg") args.insert(args.end(), {"-c:a", "libvorbis"});
            args.push_back(output.string());
            // Throws, so a failed encoding fails the test that asked for it instead of skipping
            // it.
            if (run_program(args) != 0)
                throw std::runtime_error("ffmpeg failed for " + output.string());
        }
        return output;
    }

    fs::path write(const std::string& name, const std::string& content) {
        // The temporary stream is closed at the end of this statement, so the content is written
        // before the path is returned. Binary mode keeps the bytes unchanged.
        std::ofstream(dir / name, std::ios::binary) << content;
        return dir / name;
    }

  private:
    Fixtures() = default;
    ~Fixtures() {
        // The overload with an error code does not throw on a failed removal, which in a
        // destructor would end the process.
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }
};

struct TypeCase {
    const char* type;
    double min_correlation;
    double extra_s;  // decoder delay the format does not signal (ADTS priming, WMA's delay)
};
// GoogleTest finds this by its name and prints the type in place of the raw bytes of the struct.
void PrintTo(const TypeCase& c, std::ostream* out) {
    *out << c.type;
}

class AudioFileTypeTest : public ::testing::TestWithParam<TypeCase> {};

TEST_P(AudioFileTypeTest, DecodesToTheSourceSpeech) {
    const TypeCase& c = GetParam();
    Fixtures& f = Fixtures::get();
    const AudioBuffer audio = decode_audio_file(f.encoded(c.type));

    // Converted to double before subtracting: the sizes are unsigned, and a decoded file shorter
    // than the source would wrap around.
    const double length_error_s = (double(audio.size()) - double(f.samples.size())) / 16000.0;
    // For aac the limit is 0.05 + 0.086 = 0.136 s, or 2176 samples at 16 kHz. Too short is limited
    // to 0.05 s for every type.
    EXPECT_LT(length_error_s, 0.05 + c.extra_s) << c.type;
    EXPECT_GT(length_error_s, -0.05) << c.type;
    // The search runs from 50 ms early to 150 ms late, wide enough for the largest lag accepted
    // below.
    const auto aligned = align(f.samples, audio, -800, 2400);
    EXPECT_GT(aligned.correlation, c.min_correlation) << c.type << " lag " << aligned.lag;
    std::printf("%s: length error %.3f s, lag %ld, correlation %.5f\n", c.type, length_error_s,
                aligned.lag, aligned.correlation);
    // 32 samples are 2 ms. For aac the delay adds about 1376, which makes about 1408.
    EXPECT_LE(std::abs(aligned.lag), 32 + long(c.extra_s * 16000)) << c.type;
}

// The last argument names each test after its type, so a single one can be picked with a filter.
INSTANTIATE_TEST_SUITE_P(EveryOfferedType, AudioFileTypeTest,
                         ::testing::Values(TypeCase{"mp3", 0.95, 0}, TypeCase{"m4a", 0.97, 0},
                                           TypeCase{"wav", 0.9999, 0}, TypeCase{"aac", 0.97, 0.086},
                                           TypeCase{"ogg", 0.97, 0}, TypeCase{"flac", 0.9999, 0},
                                           TypeCase{"webm", 0.97, 0}, TypeCase{"wma", 0.97, 0.04},
                                           TypeCase{"caf", 0.9999, 0}, TypeCase{"aiff", 0.9999, 0}),
                         [](const auto& info) { return std::string(info.param.type); });

TEST(AudioFileTest, TypesAreTheOffersInOrder) {
    const std::vector<std::string_view> types(AUDIO_FILE_TYPES.begin(), AUDIO_FILE_TYPES.end());
    EXPECT_EQ(types, (std::vector<std::string_view>{"mp3", "m4a", "wav", "aac", "ogg", "flac",
                                                    "webm", "wma", "caf", "aiff"}));
}

TEST(AudioFileTest, StereoChannelsAreAveraged) {
    Fixtures& f = Fixtures::get();
    // Speech on the left, silence on the right: the average is half the speech.
    const fs::path stereo = f.dir / "stereo.wav";
    // For sox, "remix 1 0" makes two output channels: the first from input channel 1, the second
    // silent.
    ASSERT_EQ(run_program({"sox", f.speech.string(), stereo.string(), "remix", "1", "0"}), 0);
    for (const fs::path& file : {stereo, f.encoded("flac", stereo)}) {
        const AudioBuffer audio = decode_audio_file(file);
        // Both files are lossless and already at the target rate, so the sizes must be equal. The
        // loop relies on it to index both buffers.
        ASSERT_EQ(audio.size(), f.samples.size()) << file;
        double worst = 0;
        for (size_t i = 0; i < audio.size(); ++i) {
            worst = std::max(worst, double(std::abs(audio[i] - 0.5f * f.samples[i])));
        }
        // This allows about three steps of a 16-bit sample, each 1/32768.
        EXPECT_LT(worst, 1e-4) << file;
    }
}

TEST(AudioFileTest, OtherRatesAreResampledTo16kHz) {
    Fixtures& f = Fixtures::get();
    int rate = 0;
    read_wav(f.dir / "speech-22k.wav", nullptr, &rate);
    // Confirms that the input really has another rate; at 16 kHz the test would prove nothing
    // about resampling.
    ASSERT_EQ(rate, 22050);
    const AudioBuffer audio = decode_audio_file(f.dir / "speech-22k.wav");
    // The length may differ by 800 samples, 50 ms, while the lag below is held to 16 samples, 1
    // ms.
    EXPECT_NEAR(double(audio.size()), double(f.samples.size()), 0.05 * 16000);
    const auto aligned = align(f.samples, audio, -160, 160);
    EXPECT_GT(aligned.correlation, 0.99);
    EXPECT_LE(std::abs(aligned.lag), 16);
}

// Formats that state their length: a cut-off file must not pass as a shorter whole.
TEST(AudioFileTest, TruncatedFilesAreRefused) {
    Fixtures& f = Fixtures::get();
    for (const char* type : {"flac", "mp3", "m4a", "aiff", "webm"}) {
        std::ifstream in(f.encoded(type), std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The first half keeps the start of the file, so the format is still recognised and only
        // the missing rest can give it away.
        const fs::path cut = f.write(std::string("cut.") + type, bytes.substr(0, bytes.size() / 2));
        try {
            decode_audio_file(cut);
            // Reached only if the decoder returned without throwing.
            ADD_FAILURE() << type << " decoded";
        } catch (const AudioFileError& error) {
            // The message must give the reason and name the file, as a user with several files
            // needs both.
            EXPECT_NE(std::string(error.what()).find("damaged"), std::string::npos) << error.what();
            EXPECT_NE(std::string(error.what()).find("cut." + std::string(type)),
                      std::string::npos);
        }
    }
}

// A few hundred kilobytes of FLAC can hold hours of silence. Written to a
// pipe, the encoder cannot go back to put the length in the header, so only
// the decoding can tell; written to a file, the header states it.
TEST(AudioFileTest, FilesLongerThanTwoHoursAreRefused) {
    Fixtures& f = Fixtures::get();
    // One minute over the limit, so the refusal does not hang on rounding.
    const std::string seconds = std::to_string(static_cast<int>(MAX_AUDIO_FILE_DURATION_S) + 60);
    const std::vector<std::string> silence = {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                                              "anullsrc=r=8000:cl=mono", "-t", seconds, "-c:a", "flac"};
    const fs::path piped = f.dir / "long-piped.flac", stated = f.dir / "long-stated.flac";
    // Adds the output to a copy of the common arguments; ffmpeg applies the options before an
    // output to that output.
    auto with = [&](std::vector<std::string> tail) {
        std::vector<std::string> args = silence;
        args.insert(args.end(), tail.begin(), tail.end());
        return args;
    };
    // "pipe:1" is the encoder's standard output, which run_program stores in the file given as
    // second argument.
    ASSERT_EQ(run_program(with({"-f", "flac", "pipe:1"}), piped), 0);
    ASSERT_EQ(run_program(with({stated.string()})), 0);
    for (const fs::path& file : {piped, stated}) {
        // The small size shows that the file's bytes give no hint of its length.
        EXPECT_LT(fs::file_size(file), 2'000'000u) << file;
        try {
            decode_audio_file(file);
            ADD_FAILURE() << file << " decoded";
        } catch (const AudioFileError& error) {
            EXPECT_EQ(std::string(error.what()), "\"" + file.filename().string() +
                                                     "\" is too long: audio files of up to 2 hours can be transcribed");
        }
    }
}

TEST(AudioFileTest, UnreadableAndForeignFilesGiveAClearError) {
    Fixtures& f = Fixtures::get();
    // The target is real speech that decodes. If a playlist were followed, decoding would succeed
    // and the test would fail.
    const std::string playlist_target = f.speech.string();
    struct Case {
        fs::path file;
        const char* message;
    };
    const Case cases[] = {
        {f.dir / "missing.wav", "cannot read \"missing.wav\": No such file or directory"},
        {f.dir, "cannot read \"tesk-audio-files"},
        {f.write("notes.mp3", "Just some text, not audio at all.\n"),
         "\"notes.mp3\" is damaged or not a supported audio file"},
        {f.write("empty.wav", ""), "\"empty.wav\" is damaged or not a supported audio file"},
        // Playlist and concatenation formats would read the file they name.
        {f.write("list.wav", "ffconcat version 1.0\nfile '" + playlist_target + "'\n"),
         "\"list.wav\" is damaged or not a supported audio file"},
        {f.write("list.aac", "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:10,\nfile://" +
                                 playlist_target + "\n#EXT-X-ENDLIST\n"),
         "\"list.aac\" is damaged or not a supported audio file"},
    };
    for (const Case& c : cases) {
        try {
            decode_audio_file(c.file);
            ADD_FAILURE() << c.file << " decoded";
        } catch (const AudioFileError& error) {
            // rfind from position 0 tests for a prefix. The directory case needs that, as its
            // temporary name goes on after the part given here.
            EXPECT_EQ(std::string(error.what()).rfind(c.message, 0), 0u) << error.what();
        }
    }
}

}  // namespace
}  // namespace tesk::audio
