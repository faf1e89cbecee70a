/*
 * Writes records through named loggers into a temporary folder and reads the resulting files back
 * as text. app.log receives the records of the loggers used here, while hotkey.log receives only
 * those of "hotkey", in a shorter form without the logger's name. The writers are process-wide
 * state, so a test installs them for its own folder and the fixture removes them afterwards. Small
 * size limits force rotation where a test needs the numbered copies.
 */
#include "core/logging.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "core/json_file.h"
#include "support/scoped_umask.h"
#include "support/temp_home.h"

namespace tesk::logging {
namespace {
namespace fs = std::filesystem;

class LoggingTest : public ::testing::Test {
protected:
    void SetUp() override { dir_ = testing::make_temp_dir(); }
    // Runs even after a test that has removed the writers itself, so a second removal must do no
    // harm.
    void TearDown() override { remove_log_writers(); }
    std::string read(const char* name) { return read_file(dir_ / name).value_or(""); }
    fs::path dir_;
};

TEST_F(LoggingTest, LineFormatsOfBothFiles) {
    install_log_writers(dir_);
    get("recorder")->info("Stream opened at {} Hz", 16000);
    get("hotkey")->warn("Registered key 49");
    get("")->debug("package record");

    const std::string app = read("app.log");
    const std::regex app_line(
        R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} \[tesk\.recorder\] Stream opened at 16000 Hz\n)"
        R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} \[tesk\.hotkey\] Registered key 49\n)"
        R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} \[tesk\] package record\n)");
    // regex_match has to cover the whole file, so a surplus or missing line fails too.
    EXPECT_TRUE(std::regex_match(app, app_line)) << app;

    const std::string hotkey = read("hotkey.log");
    EXPECT_TRUE(std::regex_match(
        hotkey, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3}: Registered key 49\n)")))
        << hotkey;
}

TEST_F(LoggingTest, ExceptionTraceFollowsTheMessage) {
    install_log_writers(dir_);
    try {
        throw std::out_of_range("index 9");
    } catch (...) {
        // The exception is not passed along, so this call has to stay inside the handler, where it
        // is still the current one.
        log_exception(*get("app"), spdlog::level::err, "Health check failed");
    }
    const std::string app = read("app.log");
    EXPECT_NE(app.find("[tesk.app] Health check failed\nstd::out_of_range: index 9\n"),
              std::string::npos)
        << app;
}

// Logs can hold what the user said: under the usual umask they are still the
// user's alone, the first file, a rotated one and one an older run left open.
TEST_F(LoggingTest, LogFilesAreTheUsersAlone) {
    const testing::ScopedUmask desktop_mask(022);
    std::ofstream(dir_ / "hotkey.log") << "older run\n";
    fs::permissions(dir_ / "hotkey.log", fs::perms(0644));
    install_log_writers(dir_, 200, 3);
    // A hotkey.log line takes 34 or 35 bytes, such as 23 for the time, 2 for ": ", 8 for "record
    // 0" and 1 for the newline. Five fit into 200 bytes, so 20 records need four files and reach
    // hotkey.log.3.
    for (int i = 0; i < 20; ++i) get("hotkey")->info("record {}", i);
    remove_log_writers();
    for (const char* name : {"app.log", "app.log.1", "hotkey.log", "hotkey.log.1", "hotkey.log.3"}) {
        EXPECT_EQ(testing::mode_of(dir_ / name), 0600u) << name;
    }
}

TEST_F(LoggingTest, RotationKeepsThreeCopiesAndNeverRepeatsARecord) {
    constexpr size_t kMaxBytes = 2000;
    install_log_writers(dir_, kMaxBytes, 3);
    auto logger = get("app");
    constexpr int kRecords = 400;
    // Each app.log line is 48 bytes, so at most 41 fit below 2000. Four files hold no more than
    // 164 of the 400 records, which forces the oldest ones out.
    for (int i = 0; i < kRecords; ++i) logger->info("record {:05d}", i);
    remove_log_writers();

    std::set<std::string> files;
    for (const auto& entry : fs::directory_iterator(dir_)) {
        if (entry.path().filename().string().starts_with("app.log")) {
            files.insert(entry.path().filename().string());
            EXPECT_LT(fs::file_size(entry.path()), kMaxBytes) << entry.path();
        }
    }
    EXPECT_EQ(files, (std::set<std::string>{"app.log", "app.log.1", "app.log.2", "app.log.3"}));

    // Newest last: the surviving records are one unbroken, unrepeated run
    // ending with the last record.
    std::vector<int> seen;
    for (const char* name : {"app.log.3", "app.log.2", "app.log.1", "app.log"}) {
        std::istringstream lines(read(name));
        for (std::string line; std::getline(lines, line);) {
            // The number is padded to five digits and ends the line, so the last five characters
            // are the record's index.
            seen.push_back(std::stoi(line.substr(line.size() - 5)));
        }
    }
    // An assertion, because back() on an empty vector is undefined.
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), kRecords - 1);
    for (size_t i = 1; i < seen.size(); ++i) EXPECT_EQ(seen[i], seen[i - 1] + 1);
}

TEST_F(LoggingTest, ReinstallingKeepsOneWriterPerFile) {
    install_log_writers(dir_);
    install_log_writers(dir_);
    get("app")->info("once");
    const std::string app = read("app.log");
    // With two writers on the file the record would stand there twice, and the first and last
    // positions would differ.
    EXPECT_EQ(app.find("once"), app.rfind("once"));
}

}  // namespace
}  // namespace tesk::logging
