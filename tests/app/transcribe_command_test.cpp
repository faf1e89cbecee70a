// `tesk transcribe` end to end: a real recording of speech, converted to every
// offered file type, through the decoder and Whisper tiny.en (noise reduction is off by default)
// into the history.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <set>
#include <sstream>

#include "app/command_line.h"
#include "audio/audio_file.h"
#include "core/config.h"
#include "core/json_file.h"
#include "storage/storage.h"
#include "support/temp_home.h"
#include "support/prerequisite.h"

// POSIX leaves this declaration to the program. Both spawn helpers below pass it on, so a child
// gets this process's environment.
extern char** environ;

namespace tesk::app {
namespace {
namespace fs = std::filesystem;

// An empty TESK_VENV counts as unset. The result is nullopt when the model is absent, which the
// tests turn into an unmet prerequisite.
std::optional<fs::path> venv_model(const std::string& name) {
    fs::path venv;
    if (const char* configured = std::getenv("TESK_VENV"); configured && *configured) {
        venv = configured;
    } else {
        // With TESK_BUILD_DIR at /src/build this gives /src/build/../venv, a sibling of the build
        // directory.
        venv = fs::path(std::getenv("TESK_BUILD_DIR")) / ".." / "venv";
    }
    const fs::path model = venv / "whisper-models" / name;
    // The directory alone is not enough: without model.bin the model counts as absent.
    if (!fs::exists(model / "model.bin")) return std::nullopt;
    return model;
}

std::optional<fs::path> tiny_en_model() { return venv_model("tiny.en"); }

// Returns the exit status of the program, or -1 if it could not be started, could not be waited
// for or was ended by a signal. The arguments are taken by value because the spawn call wants
// pointers to mutable characters.
int run_program(std::vector<std::string> argv) {
    std::vector<char*> pointers;
    // These pointers lead into the strings of argv, so argv must stay unchanged until the spawn
    // call has returned.
    for (auto& argument : argv) pointers.push_back(argument.data());
    pointers.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0].c_str(), nullptr, nullptr, pointers.data(), environ) != 0) return -1;
    int status = 0;
    return waitpid(pid, &status, 0) == pid && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The ffmpeg CLI's default codec for the container, except Vorbis for ogg
// (the CLI would pick FLAC).
bool encode(const fs::path& wav, const fs::path& out) {
    // With -y an existing output is overwritten; otherwise ffmpeg could stop to ask.
    std::vector<std::string> argv = {"ffmpeg", "-loglevel", "error", "-y", "-i", wav.string()};
    if (out.extension() == ".ogg") argv.insert(argv.end(), {"-c:a", "libvorbis"});
    argv.push_back(out.string());
    std::vector<char*> pointers;
    // posix_spawnp takes char* for historical reasons but does not write to the arguments, so the
    // cast changes nothing.
    for (const auto& argument : argv) pointers.push_back(const_cast<char*>(argument.c_str()));
    pointers.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, "ffmpeg", nullptr, nullptr, pointers.data(), environ) != 0) return false;
    int status = 0;
    return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Share of the reference's words found in the text, ignoring case and punctuation.
double recall(const std::string& reference, const std::string& text) {
    // Gives the distinct lower-case words. Anything that is not a letter ends a word; in the C
    // locale that includes the bytes of an umlaut, so "früh" becomes "fr" and "h", in the
    // reference and in the text alike.
    auto words = [](const std::string& s) {
        std::set<std::string> set;
        std::string word;
        // The added space ends the last word, which would otherwise never be inserted.
        for (char c : s + " ") {
            if (std::isalpha(static_cast<unsigned char>(c))) {
                word += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            } else if (!word.empty()) {
                set.insert(word);
                word.clear();
            }
        }
        return set;
    };
    const auto expected = words(reference);
    const auto got = words(text);
    size_t found = 0;
    for (const auto& w : expected) found += got.contains(w);
    // The divisor is the number of distinct reference words, so the reference must hold at least
    // one.
    return static_cast<double>(found) / static_cast<double>(expected.size());
}

TEST(TranscribeCommandTest, RealSpeechInEveryOfferedTypeIsTranscribedIntoTheHistory) {
    const auto model = tiny_en_model();
    TESK_REQUIRE(model, "no tiny.en model in the reference venv (run scripts/install-test-extras)");
    const fs::path clip = "/usr/share/pocketsphinx/test/data/librivox/sense_and_sensibility_01_austen_64kb-0890.wav";
    TESK_REQUIRE(fs::exists(clip), "pocketsphinx-testdata is not installed");
    tesk::testing::use_fresh_home();
    // The recursive copy creates tiny.en itself but not its parents, so the models directory has
    // to exist first.
    fs::create_directories(config::paths().MODELS_DIR);
    fs::copy(*model, config::paths().MODELS_DIR / "tiny.en", fs::copy_options::recursive);
    const fs::path dir = tesk::testing::make_temp_dir();
    std::vector<std::string> arguments = {"transcribe", "--format", "verbatim", "--model", "tiny.en", "--json"};
    for (const auto type : audio::AUDIO_FILE_TYPES) {
        // The type is in the stem too, as in "Chapter One mp3.mp3". The history entry is named
        // after the stem, so each entry can be matched to its file.
        const fs::path file = dir / fmt::format("Chapter One {}.{}", type, type);
        ASSERT_TRUE(encode(clip, file)) << type;
        arguments.push_back(file.string());
    }
    // The missing file stands last and makes the status 1, while each real file must still give
    // its line of output.
    arguments.push_back("/no/such.wav");

    std::ostringstream out, err;
    EXPECT_EQ(run_command_line(arguments, out, err), 1) << "the missing file failed, the others went on";
    EXPECT_NE(err.str().find("/no/such.wav: Upload failed: "), std::string::npos) << err.str();

    std::istringstream lines(out.str());
    std::vector<Json> entries;
    // The output is one JSON object per line; a line that is anything else makes parse throw and
    // fails the test.
    for (std::string line; std::getline(lines, line);) entries.push_back(Json::parse(line));
    // An assertion, not an expectation, because the loop below uses one index for the entries and
    // the types.
    ASSERT_EQ(entries.size(), audio::AUDIO_FILE_TYPES.size()) << out.str();
    size_t full_stops = 0;
    for (size_t i = 0; i < entries.size(); ++i) {
        const Json& entry = entries[i];
        const std::string_view type = audio::AUDIO_FILE_TYPES[i];
        EXPECT_EQ(entry["app_name"], fmt::format("Chapter One {}", type));
        EXPECT_EQ(entry["mode"], "upload");
        EXPECT_NEAR(entry["duration_seconds"].get<double>(), 5.3, 0.2) << type;  // the clip's length
        const std::string text = entry["text"];
        // The reference has 11 distinct words, since "to", "be" and "rather" occur twice. A share
        // of 0.6 therefore needs 7 of them.
        EXPECT_GE(recall("unless to be rather cold hearted and rather selfish is to be ill disposed", text), 0.6)
            << type << ": " << text;
        // The default vocabulary's prompt biases the recogniser without taking
        // its capitals and full stops away.
        EXPECT_TRUE(!text.empty() && std::isupper(static_cast<unsigned char>(text.front()))) << type << ": " << text;
        // The condition adds 0 or 1. With ten types, at least six texts must end in a full stop.
        full_stops += !text.empty() && text.back() == '.';
    }

    // Some encodings lose the clip's last word, and with it the full stop.
    EXPECT_GT(full_stops, entries.size() / 2);

    // The limit is above the number of files, so a surplus row would show in the count. The count
    // also needs a history that was empty at the start, hence the fresh home.
    const auto rows = storage::load_recent(20);
    ASSERT_EQ(rows.size(), entries.size());
    // Newest first.
    for (size_t i = 0; i < rows.size(); ++i) {
        // With ten entries, row 0 is compared with entry 9 and row 9 with entry 0.
        const Json& entry = entries[entries.size() - 1 - i];
        EXPECT_EQ(rows[i].id, entry["id"].get<int64_t>());
        EXPECT_EQ(rows[i].formatted_text, entry["text"].get<std::string>());
    }
}

struct CommandOutcome {
    int status;
    std::string out, err;
};

// Runs the command inside the test process, so the history it writes can be read straight
// afterwards through storage.
CommandOutcome tesk(const std::vector<std::string>& arguments) {
    std::ostringstream out, err;
    const int status = run_command_line(arguments, out, err);
    return {status, out.str(), err.str()};
}

TEST(TranscribeCommandTest, TheLanguageFlagFixesOrDetectsTheLanguageAndRefusesWhatCannotBe) {
    const auto base = venv_model("base");
    TESK_REQUIRE(base && tiny_en_model(), "no base or tiny.en model in the reference venv (run scripts/install-test-extras)");
    tesk::testing::use_fresh_home();
    fs::create_directories(config::paths().MODELS_DIR);
    fs::copy(*base, config::paths().MODELS_DIR / "base", fs::copy_options::recursive);
    fs::copy(*tiny_en_model(), config::paths().MODELS_DIR / "tiny.en", fs::copy_options::recursive);
    const fs::path dir = tesk::testing::make_temp_dir();
    const fs::path german = dir / "german.wav";
    // A failed start gives -1 and a failed run a non-zero status; both count as an unmet
    // prerequisite.
    TESK_REQUIRE(run_program({"espeak-ng", "-v", "de", "-w", german.string(),
                              "Morgen früh treffen wir uns im Büro und besprechen den neuen Zeitplan."}) == 0,
                 "espeak-ng is not installed");
    const std::string said = "morgen früh treffen wir uns im büro und besprechen den neuen zeitplan";

    // "de" sets the language and "auto" has to detect it. Both must record "de", in the JSON and
    // in the history.
    for (const char* language : {"de", "auto"}) {
        SCOPED_TRACE(language);
        const auto result = tesk({"transcribe", "--format", "verbatim", "--model", "base", "--language", language,
                                  "--json", german.string()});
        ASSERT_EQ(result.status, 0) << result.err;
        const Json entry = Json::parse(result.out);
        EXPECT_EQ(entry["language"], "de");
        // The umlauts split "früh" and "büro" in two, which makes 14 reference words in the C
        // locale; 9 must be found.
        EXPECT_GE(recall(said, entry["text"]), 0.6) << entry["text"];
        EXPECT_EQ(storage::load_recent(1).at(0).language, "de");
    }

    // An English-only model never gives English instead.
    const auto english_only =
        tesk({"transcribe", "--model", "tiny.en", "--language", "de", "--format", "verbatim", german.string()});
    // Status 1 means that the file failed; the unknown language below is a usage error and gives
    // 2.
    EXPECT_EQ(english_only.status, 1);
    EXPECT_NE(english_only.err.find("The model tiny.en transcribes English only: choose tiny in Settings"),
              std::string::npos)
        << english_only.err;
    EXPECT_EQ(english_only.out, "");

    const auto unknown = tesk({"transcribe", "--language", "xx", german.string()});
    EXPECT_EQ(unknown.status, 2);
    EXPECT_TRUE(unknown.err.starts_with("tesk: unknown language \"xx\"\nusage: tesk transcribe")) << unknown.err;
    // The two rows come from the loop above: neither refused command added one.
    EXPECT_EQ(storage::load_recent(10).size(), 2u);
}

}  // namespace
}  // namespace tesk::app
