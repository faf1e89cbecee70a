// `tesk transcribe` end to end: a real recording of speech, converted to mp3,
// through the decoder, the denoiser and Whisper tiny.en into the history.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <set>
#include <sstream>

#include "app/command_line.h"
#include "core/config.h"
#include "core/json_file.h"
#include "storage/storage.h"
#include "support/temp_home.h"

extern char** environ;

namespace tesk::app {
namespace {
namespace fs = std::filesystem;

std::optional<fs::path> tiny_en_model() {
    fs::path venv;
    if (const char* configured = std::getenv("TESK_VENV"); configured && *configured) {
        venv = configured;
    } else {
        venv = fs::path(std::getenv("TESK_BUILD_DIR")) / ".." / "venv";
    }
    const fs::path model = venv / "whisper-models" / "tiny.en";
    if (!fs::exists(model / "model.bin")) return std::nullopt;
    return model;
}

bool to_mp3(const fs::path& wav, const fs::path& mp3) {
    const std::vector<std::string> argv = {"ffmpeg", "-loglevel", "error", "-y", "-i", wav.string(), mp3.string()};
    std::vector<char*> pointers;
    for (const auto& argument : argv) pointers.push_back(const_cast<char*>(argument.c_str()));
    pointers.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, "ffmpeg", nullptr, nullptr, pointers.data(), environ) != 0) return false;
    int status = 0;
    return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Share of the reference's words found in the text, ignoring case and punctuation.
double recall(const std::string& reference, const std::string& text) {
    auto words = [](const std::string& s) {
        std::set<std::string> set;
        std::string word;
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
    return static_cast<double>(found) / static_cast<double>(expected.size());
}

TEST(TranscribeCommandTest, Mp3OfRealSpeechIsTranscribedIntoTheHistory) {
    const auto model = tiny_en_model();
    if (!model) GTEST_SKIP() << "no tiny.en model in the reference venv (run scripts/install-test-extras)";
    const fs::path clip = "/usr/share/pocketsphinx/test/data/librivox/sense_and_sensibility_01_austen_64kb-0890.wav";
    if (!fs::exists(clip)) GTEST_SKIP() << "pocketsphinx-testdata is not installed";
    tesk::testing::use_fresh_home();
    fs::create_directories(config::paths().MODELS_DIR);
    fs::copy(*model, config::paths().MODELS_DIR / "tiny.en", fs::copy_options::recursive);
    const fs::path mp3 = tesk::testing::make_temp_dir() / "Chapter One.mp3";
    ASSERT_TRUE(to_mp3(clip, mp3));

    std::ostringstream out, err;
    const int status = run_command_line(
        {"transcribe", "--format", "verbatim", "--model", "tiny.en", "--json", mp3.string(), "/no/such.wav"}, out,
        err);
    EXPECT_EQ(status, 1) << "one of the two files failed";
    EXPECT_NE(err.str().find("/no/such.wav: Upload failed: "), std::string::npos) << err.str();

    const Json line = Json::parse(out.str());
    EXPECT_EQ(line["app_name"], "Chapter One");
    EXPECT_EQ(line["mode"], "upload");
    EXPECT_NEAR(line["duration_seconds"].get<double>(), 5.3, 0.2);  // the clip's length
    const std::string text = line["text"];
    EXPECT_GE(recall("unless to be rather cold hearted and rather selfish is to be ill disposed", text), 0.6)
        << text;

    const auto rows = storage::load_recent(5);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].id, line["id"].get<int64_t>());
    EXPECT_EQ(rows[0].formatted_text, text);
}

}  // namespace
}  // namespace tesk::app
