// The crash upload at start on real files with their modification times,
// against the fake backend over loopback.
#include <gtest/gtest.h>

#include <spdlog/sinks/ostream_sink.h>

#include <fstream>
#include <sstream>

#include "core/config.h"
#include "core/json_file.h"
#include "core/version.h"
#include "fakes/fake_backend.h"
#include "maintenance/crash_reports.h"
#include "support/temp_home.h"

namespace tesk::maintenance {
namespace {
namespace fs = std::filesystem;
using fakes::FakeBackend;

// One call to upload stands for one start of the application. The state between starts is on disk:
// the text in crash.log and the modification time of the marker, which write sets to place a crash
// before or after the last upload.
class CrashUploadTest : public ::testing::Test {
  protected:
    void SetUp() override {
        tesk::testing::use_fresh_home();
        sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(lines);
        sink->set_pattern("%v");
        fs::create_directories(config::paths().LOG_DIR);
        fs::create_directories(config::paths().APP_SUPPORT_DIR);
        crash_log = config::paths().LOG_DIR / "crash.log";
        marker = config::paths().APP_SUPPORT_DIR / ".crash_uploaded";
    }
    void upload() {
        // The logger is new for each call but the sink is shared, so log() returns the messages of
        // all uploads in the test so far.
        spdlog::logger logger("crash-test", sink);
        _upload_crash_reports(crash_upload_to({backend.base_url(), backend.anon_key()}), logger);
    }

    void write(const fs::path& path, const std::string& text, fs::file_time_type when) {
        // The temporary stream closes at the end of this statement. The time has to be set
        // afterwards, because writing the text would update it.
        std::ofstream(path, std::ios::binary) << text;
        fs::last_write_time(path, when);
    }

    std::string log() const { return lines.str(); }

    std::ostringstream lines;
    std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink;
    FakeBackend backend;
    fs::path crash_log, marker;
    // Taken once per test, so offsets such as one or two hours are measured from the same moment.
    const fs::file_time_type now = fs::file_time_type::clock::now();
};

TEST_F(CrashUploadTest, NothingNewMakesNoRequestAndNoMarker) {
    for (const std::string text : {"", " \n\t\n"}) {
        write(crash_log, text, now);
        upload();
        EXPECT_TRUE(backend.requests().empty());
        EXPECT_FALSE(fs::exists(marker));
        EXPECT_EQ(read_file(crash_log).value_or("?"), text) << "white space alone is left alone";
    }
}

TEST_F(CrashUploadTest, SendsTheTailOfANewCrashLogOnceAndTruncatesIt) {
    backend.script("report-crash", {FakeBackend::json(200, {{"received", 1}})});
    // 60,000 characters, the last 50,000 of them "é" (two bytes each), and a
    // byte that is not UTF-8 where a crash cut a line.
    const std::string tail = [] {
        std::string text;
        // 49,999 two-byte characters plus the bad byte make 50,000 characters in 99,999 bytes. The
        // limit is thus shown to count characters, and the 10,000 "x" in front must be cut.
        for (int i = 0; i < 49999; ++i) text += "\xC3\xA9";
        return text + "\xFF";
    }();
    write(crash_log, std::string(10000, 'x') + tail, now);
    write(marker, "", now - std::chrono::hours(1));

    upload();
    const auto requests = backend.requests_to("/functions/v1/report-crash");
    ASSERT_EQ(requests.size(), 1u) << log();
    EXPECT_EQ(requests[0].header("User-Agent"), std::string("Tesk/") + VERSION);
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer " + backend.anon_key());
    EXPECT_FALSE(requests[0].header("apikey")) << "this function takes no apikey";
    const Json reports = Json::parse(requests[0].body);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0]["report_type"], "faulthandler");
    const std::string content = reports[0]["content"];
    // The bad byte is sent as U+FFFD, three bytes in UTF-8. Removing three bytes from the content
    // and one from the tail leaves the same 99,998 bytes on both sides.
    EXPECT_EQ(content.substr(0, content.size() - 3), tail.substr(0, tail.size() - 1));
    EXPECT_TRUE(content.ends_with("\xEF\xBF\xBD"));
    EXPECT_EQ(reports[0]["os_version"], os_version());
    EXPECT_EQ(fs::file_size(crash_log), 0u);
    // The marker was an hour old, so a time within the last minute proves that the upload renewed
    // it.
    EXPECT_GT(fs::last_write_time(marker), now - std::chrono::minutes(1));
    EXPECT_NE(log().find("Uploaded 1 crash report(s): {\"received\":1}"), std::string::npos) << log();

    upload();  // the next start: nothing new
    EXPECT_EQ(backend.requests_to("/functions/v1/report-crash").size(), 1u);
}

TEST_F(CrashUploadTest, OlderThanTheMarkerIsSkippedAndARefusalKeepsTheMarker) {
    // The log is an hour older than the marker and so counts as dealt with, although it holds
    // text.
    write(crash_log, "old crash\n", now - std::chrono::hours(2));
    write(marker, "", now - std::chrono::hours(1));
    upload();
    EXPECT_TRUE(backend.requests().empty());

    backend.script("report-crash", {FakeBackend::json(500, {{"message", "boom"}})});
    write(crash_log, "new crash\n", now);
    // Read back from the file, so the later comparisons use the time as the file system stores it.
    const auto marked = fs::last_write_time(marker);
    upload();
    EXPECT_EQ(backend.requests_to("/functions/v1/report-crash").size(), 1u);
    EXPECT_NE(log().find("Crash report upload failed: "), std::string::npos) << log();
    // The unchanged marker stays older than the log, which is what makes the next start offer the
    // text again.
    EXPECT_EQ(fs::last_write_time(marker), marked);
    EXPECT_EQ(read_file(crash_log).value_or(""), "new crash\n") << "the text the backend refused is kept";

    // The next start offers it again, and empties the log once it is taken.
    backend.script("report-crash", {FakeBackend::json(200, {{"received", 1}})});
    upload();
    const auto requests = backend.requests_to("/functions/v1/report-crash");
    // The count includes the refused request, so the retry is the second entry.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(Json::parse(requests[1].body).at(0).at("content"), "new crash\n");
    EXPECT_EQ(fs::file_size(crash_log), 0u);
    EXPECT_GT(fs::last_write_time(marker), marked);
}

// PRETTY_NAME is used with or without quotes and is preferred to NAME. When the file cannot be
// found, the result starts with "Linux " instead.
TEST(OsVersionTest, PrettyNameOrTheKernel) {
    const fs::path dir = tesk::testing::make_temp_dir("tesk-os");
    std::ofstream(dir / "debian") << "NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n";
    std::ofstream(dir / "bare") << "PRETTY_NAME=Arch\n";
    EXPECT_EQ(os_version(dir / "debian"), "Debian GNU/Linux 12 (bookworm)");
    EXPECT_EQ(os_version(dir / "bare"), "Arch");
    EXPECT_TRUE(os_version(dir / "missing").starts_with("Linux ")) << os_version(dir / "missing");
}

}  // namespace
}  // namespace tesk::maintenance
