// The first start without a model, with the real transcriber against a fake
// model host over loopback: offline, the user is told in plain words and the
// app stays usable; Try again fetches the model with its progress shown.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "app/whisper_transcriber.h"
#include "app_fixture.h"
#include "core/config.h"
#include "speech/model_store.h"
#include "speech/model_store_host.h"
#include "whisper/synthetic_model.h"

namespace tesk::app {
namespace {
namespace fs = std::filesystem;

// The synthetic model's files as the host publishes them, model.bin as an LFS file.
std::map<std::string, fakes::FakeModelHost::File> synthetic_repository() {
    const fs::path directory = tesk::testing::make_temp_dir("tesk-synthetic-repository");
    tesk::testing::write_synthetic_model(directory);
    std::map<std::string, fakes::FakeModelHost::File> files;
    for (const auto& entry : fs::directory_iterator(directory)) {
        std::ifstream file(entry.path(), std::ios::binary);
        std::stringstream content;
        content << file.rdbuf();
        const std::string name = entry.path().filename().string();
        files[name] = {content.str(), name == "model.bin"};
    }
    return files;
}

class ModelFirstRunTest : public testing::AppTest {
  public:
    bool wait_for_status(const std::string& text) {
        return p.main_loop->run_until(
            [&] {
                const auto status = delegate->last_status();
                return status && status->second == text;
            },
            std::chrono::seconds(30));
    }

    std::vector<std::string> scripts_with(const std::string& part) {
        std::vector<std::string> found;
        for (const auto& script : p.web_view->scripts()) {
            if (script.find(part) != std::string::npos) found.push_back(script);
        }
        return found;
    }
};

TEST_F(ModelFirstRunTest, OfflineSaysSoInPlainWordsAndTryAgainFetchesTheModelWithProgress) {
    auto& host = tesk::testing::fresh_model_host();
    host.add_repository("Systran/faster-whisper-base.en", synthetic_repository());
    host.set_offline(true);
    real_transcriber = make_whisper_transcriber();
    create(Settings::object(), /*components=*/false);
    delegate->_startup_init();
    p.web_view->finish_load();

    ASSERT_TRUE(wait_for_status("Model error"));
    p.main_loop->run_pending();
    const auto banners = scripts_with("Model failed to load");
    ASSERT_EQ(banners.size(), 1u) << ::testing::PrintToString(p.web_view->scripts());
    EXPECT_NE(banners[0].find("the model host could not be reached. Check the internet connection and try again."),
              std::string::npos)
        << banners[0];
    // The menu learns of it through the UI thread, a moment after the status.
    EXPECT_TRUE(p.main_loop->run_until(
        [&] { return p.status_menu->find("model")->title == "Speech model not available"; },
        std::chrono::seconds(10)))
        << p.status_menu->find("model")->title;
    EXPECT_FALSE(p.status_menu->find("model")->hidden);
    // The rest of the app goes on: the history answers the page.
    p.web_view->post_message(R"({"action":"get_stats"})");
    p.main_loop->run_pending();
    EXPECT_EQ(scripts_with("loadStatsFromDB(").size(), 2u) << "page-ready and the request";

    host.set_offline(false);
    p.web_view->clear_scripts();
    p.web_view->post_message(R"({"action":"retry_model"})");
    ASSERT_TRUE(wait_for_status("Ready"));
    drain();
    EXPECT_FALSE(scripts_with("% of ").empty()) << ::testing::PrintToString(p.web_view->scripts());
    EXPECT_TRUE(p.main_loop->run_until([&] { return p.status_menu->find("model")->hidden; },
                                       std::chrono::seconds(10)));
    EXPECT_TRUE(speech::is_complete_model(config::paths().MODELS_DIR / "base.en"));
}

}  // namespace
}  // namespace tesk::app
