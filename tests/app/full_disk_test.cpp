// A full disk during each kind of save: the save fails with the system's
// reason, the file that was there stays whole, no temporary file is left, and
// the same save works once there is room again. Runs on a small tmpfs.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include "app/history_commands.h"
#include "core/atomic_file.h"
#include "core/json_file.h"
#include "core/settings.h"
#include "fakes/http_server.h"
#include "net/download.h"
#include "storage/sqlite_handle.h"
#include "storage/storage.h"
#include "support/prerequisite.h"
#include "support/small_disk.h"
#include "support/temp_home.h"

namespace tesk {
namespace {

namespace fs = std::filesystem;

// The listing order of a directory is unspecified, so the names are sorted and a test can compare
// them with a fixed list. Every entry counts, so a temporary file left by a failed save shows up
// as an extra name.
std::vector<std::string> names_in(const fs::path& directory) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

class FullDiskTest : public ::testing::Test {
protected:
    void SetUp() override {
        tesk::testing::use_fresh_home();
        TESK_REQUIRE(disk_.mounted(), disk_.why_not());
        // The application's whole data folder lives on the small disk.
        setenv("XDG_DATA_HOME", (disk_.path() / "data").c_str(), 1);
        // This must be the folder the application derives from XDG_DATA_HOME. If the two drifted
        // apart, the directory listings and the seeded model would be about a folder the
        // application does not use.
        data_dir_ = disk_.path() / "data" / "Tesk";
    }

    // 4 MiB leaves room for the database or the 512 KiB model while the disk is not filled, yet is
    // quick to fill.
    tesk::testing::SmallDisk disk_{4 * 1024 * 1024};
    fs::path data_dir_;
};

TEST_F(FullDiskTest, SettingsSaveFailsAndKeepsTheSavedSettings) {
    Settings saved = _DEFAULT_SETTINGS();
    saved["setting-model"] = "tiny.en";
    _persist_settings(saved);
    // The disk is filled only after the first save, so there is an older file for the failing save
    // to damage.
    disk_.fill();
    Settings changed = saved;
    changed["setting-model"] = "base";
    try {
        _persist_settings(changed);
        ADD_FAILURE() << "saved on a full disk";
    } catch (const FileWriteError& error) {
        // A std::errc value compares by condition, so the check holds for the system's ENOSPC
        // whatever the wording of the message.
        EXPECT_EQ(error.code(), std::errc::no_space_on_device) << error.what();
    }
    EXPECT_EQ(_load_settings()["setting-model"], "tiny.en");
    EXPECT_EQ(names_in(data_dir_), (std::vector<std::string>{"settings.json"}));
    disk_.free_space();
    // The very object that failed is saved again, so only the freed space can explain the success.
    _persist_settings(changed);
    EXPECT_EQ(_load_settings()["setting-model"], "base");
}

TEST_F(FullDiskTest, HistorySaveFailsAndKeepsEveryStoredRow) {
    // Each of the three texts holds the word "row", so one search for it must count them all.
    for (int i = 0; i < 3; ++i) storage::save_transcript("raw", "row " + std::to_string(i), "Code", "code", 1, 2);
    disk_.fill();
    // Big enough to need new pages whatever room the database file has left.
    const std::string large(256 * 1024, 'w');
    EXPECT_THROW(storage::save_transcript("raw", large, "Code", "code", 1, 2), storage::DatabaseError);
    EXPECT_EQ(storage::load_recent(10).size(), 3u);
    // The table and the search are checked apart, since the failed insert must leave both at three
    // rows. The large text is one run of 'w' and would not match "row" itself.
    EXPECT_EQ(storage::search_transcripts("row").size(), 3u);
    disk_.free_space();
    storage::save_transcript("raw", "row after", "Code", "code", 1, 2);
    const auto rows = storage::load_recent(10);
    // Three seeded rows plus the retry make four; a fifth would be the failed one. It is an ASSERT
    // because front() below needs a row to exist.
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows.front().formatted_text, "row after");
    EXPECT_EQ(storage::search_transcripts("after").size(), 1u);
}

TEST_F(FullDiskTest, ExportFailsWithTheReasonAndKeepsTheEarlierExport) {
    const fs::path file = disk_.path() / "transcripts.txt";
    // An empty optional means the export was written; otherwise it holds the message for the user.
    ASSERT_EQ(app::write_export_file(file, "the earlier export\n"), std::nullopt);
    disk_.fill();
    EXPECT_EQ(app::write_export_file(file, std::string(64 * 1024, 'n')),
              "Cannot write " + file.string() + ": No space left on device");
    EXPECT_EQ(read_file(file).value(), "the earlier export\n");
    // "filler" is what fill() puts on the disk. The data folder is missing from the list because
    // this test saves nothing through the application's own storage.
    EXPECT_EQ(names_in(disk_.path()), (std::vector<std::string>{"filler", "transcripts.txt"}));
    disk_.free_space();
    EXPECT_EQ(app::write_export_file(file, "the new export\n"), std::nullopt);
    EXPECT_EQ(read_file(file).value(), "the new export\n");
}

TEST_F(FullDiskTest, ModelDownloadFailsAndKeepsTheModelInPlace) {
    const std::string content(512 * 1024, 'm');
    fakes::FakeHttpServer host;
    // The handler keeps a reference to content, which is declared before the host and therefore
    // outlives it.
    host.route("GET", "/model.bin",
               [&content](const fakes::HttpRequest& request) { return fakes::serve_bytes(request, content); });
    const fs::path target = data_dir_ / "models" / "tiny.en" / "model.bin";
    fs::create_directories(target.parent_path());
    // The temporary stream closes at the end of the statement, so the old model is on disk before
    // the disk is filled.
    std::ofstream(target, std::ios::binary) << "the model in place";
    disk_.fill();
    // Both ways of treating a partial download must fail alike and leave the model alone.
    for (const auto partial : {net::PartialDownload::discard, net::PartialDownload::resume}) {
        net::DownloadOptions options;
        options.expected_size = content.size();
        options.partial = partial;
        try {
            net::download_verified(host.url("/model.bin"), target, options);
            ADD_FAILURE() << "downloaded onto a full disk";
        } catch (const FileWriteError& error) {
            EXPECT_NE(std::string(error.what()).find("No space left on device"), std::string::npos) << error.what();
        }
        EXPECT_EQ(read_file(target).value(), "the model in place");
    }
    disk_.free_space();
    net::DownloadOptions options;
    options.expected_size = content.size();
    // Resuming may find remains of the failed attempt above. Whatever it starts from, the result
    // must equal the served bytes, and the listing below must show that no partial file stays
    // beside the model.
    options.partial = net::PartialDownload::resume;
    net::download_verified(host.url("/model.bin"), target, options);
    EXPECT_EQ(read_file(target).value(), content);
    EXPECT_EQ(names_in(target.parent_path()), (std::vector<std::string>{"model.bin"}));
}

}  // namespace
}  // namespace tesk
