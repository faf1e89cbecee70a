// The transcriber fetching its model from a fake model host: a load without
// network ends in the "error" phase with a clear message, and the next load
// downloads the model, reports its progress and decodes with it.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/config.h"
#include "speech/model_store_host.h"
#include "speech/transcriber.h"
#include "speech/transcriber_probe.h"
#include "support/temp_home.h"
#include "whisper/synthetic_model.h"

namespace tesk::speech {
namespace {

namespace fs = std::filesystem;

std::string read_all(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream content;
    content << file.rdbuf();
    return content.str();
}

// The synthetic model's files as a repository, model.bin as an LFS file.
std::map<std::string, fakes::FakeModelHost::File> synthetic_repository() {
    const auto directory = testing::make_temp_dir("tesk-synthetic-repository");
    testing::write_synthetic_model(directory);
    std::map<std::string, fakes::FakeModelHost::File> files;
    for (const auto& entry : fs::directory_iterator(directory)) {
        const auto name = entry.path().filename().string();
        files[name] = {read_all(entry.path()), name == "model.bin"};
    }
    return files;
}

TEST(TranscriberDownload, WithoutNetworkTheLoadFailsAndTheNextLoadFetchesTheModel) {
    testing::use_fresh_home();
    auto& host = testing::fresh_model_host();
    host.add_repository("Systran/faster-whisper-small.en", synthetic_repository());
    host.set_offline(true);

    auto probe = std::make_shared<testing::EngineProbe>();
    TranscriberOptions options;
    options.engine = probe->engine();
    Transcriber transcriber(options);
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> phases;
    auto record = [&](const std::string& phase, const std::string& detail) {
        std::lock_guard guard(mutex);
        phases.emplace_back(phase, detail);
    };

    transcriber.load_model_async("small.en", record);
    ASSERT_TRUE(transcriber.wait_until_ready(20.0));
    const auto error = transcriber.load_error();
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->starts_with("Could not download model small.en from " + host.base_url()))
        << *error;
    {
        std::lock_guard guard(mutex);
        ASSERT_EQ(phases.size(), 3u);
        EXPECT_EQ(phases[2], std::make_pair(std::string("error"), *error));
        phases.clear();
    }
    EXPECT_THROW(transcriber.transcribe(testing::test_audio()), TranscriptionError);

    // A first load leaves a set ready state set, so the retry is a reload, as
    // when the user picks the model again.
    host.set_offline(false);
    transcriber.reload_model("small.en", record);
    ASSERT_TRUE(transcriber.wait_until_ready(20.0));
    EXPECT_EQ(transcriber.load_error(), std::nullopt);
    {
        std::lock_guard guard(mutex);
        ASSERT_GE(phases.size(), 4u);
        EXPECT_EQ(phases.front(),
                  std::make_pair(std::string("downloading"), std::string("small.en")));
        EXPECT_EQ(phases[1], std::make_pair(std::string("loading"), std::string("small.en")));
        // Download progress rides on further "loading" reports.
        EXPECT_EQ(phases[phases.size() - 2].first, "loading");
        EXPECT_TRUE(phases[phases.size() - 2].second.starts_with("small.en \u2014 100% of "))
            << phases[phases.size() - 2].second;
        EXPECT_EQ(phases.back(), std::make_pair(std::string("ready"), std::string("small.en")));
    }
    EXPECT_NO_THROW(transcriber.transcribe(testing::test_audio()));
    EXPECT_TRUE(probe->wait_idle());
}

}  // namespace
}  // namespace tesk::speech
