// kill -9 in the middle of saving: a probe process writes settings, the
// vocabulary, the auth session, history rows and exports and downloads a
// model in a loop, and is killed at random moments. Every file it leaves must be the old or the new
// one whole, and everything must load as it does when Tesk starts.

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <random>
#include <thread>

#include "account/auth_manager.h"
#include "core/config.h"
#include "core/json_file.h"
#include "core/settings.h"
#include "fakes/http_server.h"
#include "storage/storage.h"
#include "support/temp_home.h"

extern char** environ;

namespace tesk {
namespace {

namespace fs = std::filesystem;

// Rows stored before the probe runs, long enough that each export takes a
// while and a kill often lands in the middle of one.
constexpr int SEEDED_ROWS = 1500;
constexpr int KILLS = 20;

// The two versions of the model the probe downloads in turn.
constexpr size_t MODEL_SIZE = 1 << 20;

std::string model_version(char seed) {
    std::string bytes(MODEL_SIZE, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(seed + i % 251);
    return bytes;
}

pid_t spawn_probe(const fs::path& export_file, const std::string& model_host) {
    const std::string program = (fs::path(std::getenv("TESK_BUILD_DIR")) / "tests/app/state_writer_probe").string();
    const std::string file = export_file.string(), size = std::to_string(MODEL_SIZE);
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(file.c_str()),
                    const_cast<char*>(model_host.c_str()), const_cast<char*>(size.c_str()), nullptr};
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ), 0) << program;
    return pid;
}

TEST(KillDuringSave, EveryStateFileIsOldOrNewWholeAndLoads) {
    tesk::testing::use_fresh_home();
    const auto paths = config::paths();
    const fs::path export_file = tesk::testing::make_temp_dir() / "transcripts.json";
    const std::string padding(300, 'p');
    for (int i = 0; i < SEEDED_ROWS; ++i) storage::save_transcript("raw", "seed " + padding, "Code", "code", 1, 2);
    const std::string model_a = model_version('a'), model_b = model_version('b');
    fakes::FakeHttpServer host;
    host.route("GET", "/model-a.bin", [&](const fakes::HttpRequest& request) { return fakes::serve_bytes(request, model_a); });
    host.route("GET", "/model-b.bin", [&](const fakes::HttpRequest& request) { return fakes::serve_bytes(request, model_b); });
    const fs::path model_file = paths.MODELS_DIR / "tiny.en" / "model.bin";

    std::mt19937 random(12345);
    std::uniform_int_distribution<int> delay_ms(5, 150);
    size_t rows_before = SEEDED_ROWS;
    for (int kill_number = 0; kill_number < KILLS; ++kill_number) {
        SCOPED_TRACE("kill " + std::to_string(kill_number));
        const pid_t pid = spawn_probe(export_file, host.base_url());
        ASSERT_GT(pid, 0);
        if (kill_number + 1 < KILLS) {
            std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms(random)));
        } else {
            // The last kill waits for a whole round, download included, however loaded the machine.
            for (int waited_ms = 0; waited_ms < 60000 && !fs::exists(model_file); waited_ms += 10)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_EQ(::kill(pid, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the probe stopped on its own with status " << WEXITSTATUS(status);

        if (fs::exists(paths.SETTINGS_FILE)) {
            const auto settings = read_json_object(paths.SETTINGS_FILE);
            ASSERT_TRUE(settings) << "settings.json is not whole";
            EXPECT_EQ(_load_settings()["_probe_round"], (*settings)["_probe_round"]);
        }
        if (fs::exists(paths.VOCABULARY_FILE)) {
            const auto vocabulary = read_json_object(paths.VOCABULARY_FILE);
            ASSERT_TRUE(vocabulary) << "vocabulary.json is not whole";
            EXPECT_TRUE(vocabulary->contains("corrections"));
        }
        const fs::path auth_file = paths.APP_SUPPORT_DIR / "auth.json";
        if (fs::exists(auth_file)) {
            ASSERT_TRUE(read_json_object(auth_file)) << "auth.json is not whole";
            account::AuthOptions options;
            options.auth_file = auth_file;
            auto auth = std::make_shared<account::AuthManager>(options);
            EXPECT_TRUE(auth->is_authenticated());
        }
        const auto rows = storage::load_recent(INT64_MAX);
        ASSERT_GE(rows.size(), rows_before) << "stored rows were lost";
        // Newest first; the probe numbers each round after the rows stored before it.
        for (size_t i = 0; i + SEEDED_ROWS < rows.size(); ++i)
            EXPECT_EQ(rows[i].formatted_text, "row " + std::to_string(rows.size() - i));
        EXPECT_EQ(storage::search_transcripts("row", INT64_MAX).size(), rows.size() - SEEDED_ROWS)
            << "the search index disagrees with the rows";
        rows_before = rows.size();
        if (fs::exists(export_file)) {
            const Json exported = Json::parse(read_file(export_file).value(), nullptr, false);
            ASSERT_TRUE(exported.is_array()) << "the export is not whole";
            EXPECT_GE(exported.size(), static_cast<size_t>(SEEDED_ROWS));
        }
        if (fs::exists(model_file)) {
            const auto model = read_file(model_file).value();
            EXPECT_TRUE(model == model_a || model == model_b) << "model.bin is neither download whole";
        }
    }
    EXPECT_GT(rows_before, static_cast<size_t>(SEEDED_ROWS)) << "no round was completed";
    EXPECT_TRUE(fs::exists(model_file)) << "no download was completed";
}

}  // namespace
}  // namespace tesk
