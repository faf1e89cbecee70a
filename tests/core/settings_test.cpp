/*
 * Checks how settings are merged with the defaults on loading and how they are saved. Loading
 * starts from _DEFAULT_SETTINGS and takes over from the file only what the merge rules admit, so a
 * damaged file still yields usable settings. Saving must either replace the file completely or
 * throw FileWriteError with the old content intact and no .tmp file left beside it. The failure
 * tests provoke this with a file size limit, a directory in the file's place and a read-only file
 * system. The fixture gives each test a fresh home, and file_ names the settings file inside it.
 */
#include "core/settings.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include <fstream>

#include "core/config.h"
#include "core/json_file.h"
#include "support/prerequisite.h"
#include "support/small_disk.h"
#include "support/temp_home.h"

namespace tesk {
namespace {
namespace fs = std::filesystem;

class SettingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Has to precede config::paths(), so that file_ lies in the fresh home.
        testing::use_fresh_home();
        file_ = config::paths().SETTINGS_FILE;
    }
    // Writes the text as it stands, bypassing _persist_settings, so a test can give the loader
    // malformed JSON or values of the wrong type.
    void write_settings(const std::string& text) {
        fs::create_directories(file_.parent_path());
        std::ofstream(file_, std::ios::binary) << text;
    }
    fs::path file_;
};

TEST_F(SettingsTest, MissingFileGivesDefaultsAndCreatesNothing) {
    Settings s = _load_settings();
    EXPECT_EQ(s, _DEFAULT_SETTINGS());
    EXPECT_FALSE(fs::exists(file_));
    // Not even the folder may appear: loading is a pure read, and only saving creates anything.
    EXPECT_FALSE(fs::exists(config::paths().APP_SUPPORT_DIR));
}

TEST_F(SettingsTest, DefaultsHaveTheDocumentedOrder) {
    std::vector<std::string> keys;
    // The order is part of the contract because the file is written in it, as FileFormIsExact
    // shows.
    for (const auto& [key, value] : _DEFAULT_SETTINGS().items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{
                        "setting-model", "setting-language", "setting-languages",
                        "setting-format-mode", "setting-context-aware",
                        "setting-vocab-bias", "setting-vocab-corrections", "setting-developer-mode",
                        "setting-claude-assist", "setting-autopaste", "setting-auto-update",
                        "setting-start-at-login",
                        "setting-autocorrect", "setting-autocorrect-mode", "setting-hotkey",
                        "setting-hotkey-mode", "setting-noise-reduce", "setting-auto-gain", "setting-silence-removal",
                        "_onboarding_completed"}));
    EXPECT_EQ(_DEFAULT_SETTINGS()["setting-hotkey"].dump(), R"({"modifiers":["alt"],"key":"Space"})");
}

// One row of the merge table: the file's whole text, the key to look up and the value expected
// after loading. The name becomes part of the test's name, so it must be unique and consist of
// letters, digits and underscores.
struct MergeCase {
    const char* name;
    const char* file;
    const char* key;
    const char* expected;  // the merged value as compact JSON; "" means the key is absent
};

class SettingsMergeTest : public SettingsTest, public ::testing::WithParamInterface<MergeCase> {};

TEST_P(SettingsMergeTest, Merges) {
    const auto& c = GetParam();
    write_settings(c.file);
    Settings s = _load_settings();
    // An empty string value cannot be mistaken for an absent key, since it dumps as two quote
    // characters, as in empty_model_taken.
    if (std::string(c.expected).empty()) {
        EXPECT_FALSE(s.contains(c.key)) << s.dump();
    } else {
        ASSERT_TRUE(s.contains(c.key));
        EXPECT_EQ(s[c.key].dump(), c.expected);
    }
}

// A known "setting-" key takes the file's value only if its JSON type matches the default's: 0 for
// setting-autopaste leaves true, while false is taken. Values are neither checked further nor
// merged inside, so a hotkey of {"key":"F5"} loses the default modifiers. Keys with a leading
// underscore are kept with any type, known or not, and other unknown keys are dropped. A file that
// does not parse, or whose top level is not an object, gives the defaults.
INSTANTIATE_TEST_SUITE_P(
    Table, SettingsMergeTest,
    ::testing::Values(
        MergeCase{"string_for_boolean", R"({"setting-autopaste": "no"})", "setting-autopaste", "true"},
        MergeCase{"number_for_boolean", R"({"setting-autopaste": 0})", "setting-autopaste", "true"},
        MergeCase{"null_for_string", R"({"setting-model": null})", "setting-model", R"("base.en")"},
        MergeCase{"same_type_taken", R"({"setting-autopaste": false})", "setting-autopaste", "false"},
        MergeCase{"empty_model_taken", R"({"setting-model": ""})", "setting-model", R"("")"},
        MergeCase{"hotkey_replaced_whole", R"({"setting-hotkey": {"key": "F5"}})", "setting-hotkey",
                  R"({"key":"F5"})"},
        MergeCase{"array_for_object", R"({"setting-hotkey": ["alt"]})", "setting-hotkey",
                  R"({"modifiers":["alt"],"key":"Space"})"},
        MergeCase{"underscore_number_kept", R"({"_counter": 7})", "_counter", "7"},
        MergeCase{"underscore_default_any_type", R"({"_onboarding_completed": "yes"})",
                  "_onboarding_completed", R"("yes")"},
        MergeCase{"unknown_key_dropped", R"({"setting-unknown": true})", "setting-unknown", ""},
        MergeCase{"array_top_level", R"(["setting-autopaste", false])", "setting-autopaste", "true"},
        MergeCase{"corrupt_file", R"({"setting-autopaste": false)", "setting-autopaste", "true"},
        // Noise reduction is off unless the user turned it on; a saved choice stays as it was.
        MergeCase{"noise_reduce_off_by_default", "{}", "setting-noise-reduce", "false"},
        MergeCase{"saved_noise_reduce_on_kept", R"({"setting-noise-reduce": true})", "setting-noise-reduce",
                  "true"},
        // Older files lack the languages: English, no short list.
        MergeCase{"language_english_by_default", "{}", "setting-language", R"("en")"},
        MergeCase{"languages_empty_by_default", "{}", "setting-languages", "[]"},
        MergeCase{"language_kept", R"({"setting-language": "auto"})", "setting-language", R"("auto")"},
        MergeCase{"languages_kept", R"({"setting-languages": ["de", "fr"]})", "setting-languages",
                  R"(["de","fr"])"},
        MergeCase{"string_for_languages", R"({"setting-languages": "de"})", "setting-languages", "[]"},
        MergeCase{"mode_stored_unchecked", R"({"setting-autocorrect-mode": "accurate"})",
                  "setting-autocorrect-mode", R"("accurate")"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SettingsTest, AddedUnderscoreKeysFollowDefaultsInFileOrder) {
    write_settings(R"({"_b": 1, "setting-model": "tiny.en", "_a": 2, "junk": 3})");
    Settings s = _load_settings();
    std::vector<std::string> keys;
    for (const auto& [key, value] : s.items()) keys.push_back(key);
    // The 20 defaults plus "_b" and "_a" make 22; "junk" has no underscore and is dropped.
    ASSERT_EQ(keys.size(), _DEFAULT_SETTINGS().size() + 2);
    // "_b" comes before "_a" as in the file, so the added keys are not sorted.
    EXPECT_EQ(keys[keys.size() - 2], "_b");
    EXPECT_EQ(keys.back(), "_a");
    // The model keeps its default place although the file names it second: a saved value replaces
    // the default without moving the key.
    EXPECT_EQ(keys.front(), "setting-model");
    EXPECT_EQ(s["setting-model"], "tiny.en");
}

TEST_F(SettingsTest, FileFormIsExact) {
    Settings s = _DEFAULT_SETTINGS();
    s["setting-model"] = "b\u00e9se \U0001F600";
    s["_empty"] = Json::object();
    _persist_settings(s);
    const std::string expected =
        "{\n"
        "  \"setting-model\": \"b\\u00e9se \\ud83d\\ude00\",\n"
        "  \"setting-language\": \"en\",\n"
        "  \"setting-languages\": [],\n"
        "  \"setting-format-mode\": \"smart\",\n"
        "  \"setting-context-aware\": true,\n"
        "  \"setting-vocab-bias\": true,\n"
        "  \"setting-vocab-corrections\": true,\n"
        "  \"setting-developer-mode\": false,\n"
        "  \"setting-claude-assist\": false,\n"
        "  \"setting-autopaste\": true,\n"
        "  \"setting-auto-update\": true,\n"
        "  \"setting-start-at-login\": false,\n"
        "  \"setting-autocorrect\": false,\n"
        "  \"setting-autocorrect-mode\": \"balanced\",\n"
        "  \"setting-hotkey\": {\n"
        "    \"modifiers\": [\n"
        "      \"alt\"\n"
        "    ],\n"
        "    \"key\": \"Space\"\n"
        "  },\n"
        "  \"setting-hotkey-mode\": \"hold\",\n"
        "  \"setting-noise-reduce\": false,\n"
        "  \"setting-auto-gain\": true,\n"
        "  \"setting-silence-removal\": true,\n"
        "  \"_onboarding_completed\": false,\n"
        "  \"_empty\": {}\n"
        "}";
    EXPECT_EQ(read_file(file_).value(), expected);
    struct stat st {};
    ASSERT_EQ(stat(file_.c_str(), &st), 0);
    // The mask drops the file type bits from st_mode and leaves the permissions, which must allow
    // the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Reading back restores the escaped characters and keeps "_empty", which no default knows.
    EXPECT_EQ(_load_settings(), s);
}

// Makes every write past a few bytes fail with EFBIG, as a full disk would,
// for the life of the object.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &saved_);
        // By default SIGXFSZ ends the process. Ignored, it lets the write return EFBIG instead, so
        // this must happen before the limit drops.
        previous_handler_ = signal(SIGXFSZ, SIG_IGN);
        // Only the soft limit is lowered. The hard limit stays, because an unprivileged process
        // could not raise it again in the destructor.
        rlimit limit{bytes, saved_.rlim_max};
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit() {
        // The limit goes first, so the signal is still ignored for as long as the low limit
        // applies.
        setrlimit(RLIMIT_FSIZE, &saved_);
        signal(SIGXFSZ, previous_handler_);
    }

private:
    rlimit saved_{};
    sighandler_t previous_handler_;
};

void expect_no_temporary_files(const fs::path& dir) {
    for (const auto& entry : fs::directory_iterator(dir)) {
        EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
    }
}

TEST_F(SettingsTest, WriteFailingHalfWayKeepsOldFileAndLeavesNoTemporary) {
    Settings s = _DEFAULT_SETTINGS();
    _persist_settings(s);
    const std::string before = read_file(file_).value();

    s["setting-model"] = "tiny.en";
    {
        // The saved form is far longer than 64 bytes, so writing breaks off part way. The limit
        // holds for every file the process writes, hence the narrow scope.
        FileSizeLimit limit(64);
        EXPECT_THROW(_persist_settings(s), FileWriteError);
    }
    EXPECT_EQ(read_file(file_).value(), before);
    expect_no_temporary_files(file_.parent_path());
    EXPECT_EQ(s["setting-model"], "tiny.en");  // the caller's map keeps the change
}

TEST_F(SettingsTest, FailedRenameLeavesNoTemporary) {
    // A directory in the file's place makes the final rename fail, whoever runs
    // the test (root ignores permission bits, so a read-only folder would not).
    fs::create_directories(file_ / "occupied");
    // The new content is already written when the rename fails, so cleaning up the temporary file
    // is what is tested here.
    EXPECT_THROW(_persist_settings(_DEFAULT_SETTINGS()), FileWriteError);
    expect_no_temporary_files(file_.parent_path());
    EXPECT_TRUE(fs::is_directory(file_));
}

// A read-only file system refuses root too, where permission bits would not.
TEST_F(SettingsTest, ReadOnlyDirectoryFailsCleanly) {
    testing::SmallDisk disk(1024 * 1024);
    TESK_REQUIRE(disk.mounted(), disk.why_not());
    setenv("XDG_DATA_HOME", (disk.path() / "data").c_str(), 1);
    // The path from SetUp still points into the fresh home, so it is looked up again now that
    // XDG_DATA_HOME has changed.
    file_ = config::paths().SETTINGS_FILE;
    // Saved while the disk is still writable, so that there is an old file to preserve.
    _persist_settings(_DEFAULT_SETTINGS());
    const std::string before = read_file(file_).value();
    disk.make_read_only();
    Settings s = _DEFAULT_SETTINGS();
    s["setting-autopaste"] = false;
    // Caught by hand rather than with EXPECT_THROW, because the error code must carry the system's
    // reason too.
    try {
        _persist_settings(s);
        ADD_FAILURE() << "saved on a read-only file system";
    } catch (const FileWriteError& error) {
        EXPECT_EQ(error.code(), std::errc::read_only_file_system) << error.what();
    }
    EXPECT_EQ(read_file(file_).value(), before);
    expect_no_temporary_files(file_.parent_path());
}

}  // namespace
}  // namespace tesk
