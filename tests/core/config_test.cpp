/*
 * Checks how configuration values are resolved, where the application keeps its files, which model
 * names and debug topics are accepted, and the shape of the built-in prompts. A value is taken
 * from config.json, then from the environment, then from a default, and an unusable entry falls
 * through to the next source. The environment is passed in as a look-up function, so those tests
 * need not touch the process's variables. The path test does change real variables and calls
 * paths() again afterwards, since the result is a snapshot.
 */
#include "core/config.h"
#include "core/prompts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>

#include "support/temp_home.h"

namespace tesk::config {
namespace {
namespace fs = std::filesystem;

// One row of the table: the two sources and the value that must win. In env, a name mapped to an
// empty string stands for a variable that is set but empty, which differs from a name left out.
struct ResolutionCase {
    const char* name;
    const char* config_json;  // nullptr: no config.json
    std::map<std::string, std::string> env;
    const char* expected;
};

class ConfigResolutionTest : public ::testing::TestWithParam<ResolutionCase> {};

TEST_P(ConfigResolutionTest, ConfigThenEnvironmentThenDefault) {
    const auto& c = GetParam();
    const fs::path dir = testing::make_temp_dir();
    const fs::path file = dir / "config.json";
    // The temporary stream closes at the end of this statement, so the content is on disk before
    // resolve_value reads it. For nullptr no file is made at all.
    if (c.config_json) std::ofstream(file) << c.config_json;
    EnvLookup env = [&](std::string_view name) -> std::optional<std::string> {
        auto it = c.env.find(std::string(name));
        if (it == c.env.end()) return std::nullopt;
        return it->second;
    };
    EXPECT_EQ(resolve_value(file, "SUPABASE_URL", env, "https://default.example"), c.expected);
}

// A broken file, a top-level array, a value that is not a string and an empty string all act as if
// the key were absent; none of them raises an error. The lambda turns the name field into the
// test's name, so names must be unique within the table.
INSTANTIATE_TEST_SUITE_P(
    Table, ConfigResolutionTest,
    ::testing::Values(
        ResolutionCase{"config_wins", R"({"SUPABASE_URL": "https://config"})",
                       {{"SUPABASE_URL", "https://env"}}, "https://config"},
        ResolutionCase{"empty_config_falls_to_env", R"({"SUPABASE_URL": ""})",
                       {{"SUPABASE_URL", "https://env"}}, "https://env"},
        ResolutionCase{"both_empty_gives_default", R"({"SUPABASE_URL": ""})",
                       {{"SUPABASE_URL", ""}}, "https://default.example"},
        ResolutionCase{"no_file_env", nullptr, {{"SUPABASE_URL", "https://env"}}, "https://env"},
        ResolutionCase{"no_file_no_env", nullptr, {}, "https://default.example"},
        ResolutionCase{"corrupt_file", R"({"SUPABASE_URL": )", {{"SUPABASE_URL", "https://env"}},
                       "https://env"},
        ResolutionCase{"array_file", R"(["SUPABASE_URL"])", {}, "https://default.example"},
        ResolutionCase{"non_string_value", R"({"SUPABASE_URL": 5})", {{"SUPABASE_URL", "https://env"}},
                       "https://env"},
        ResolutionCase{"other_keys_ignored", R"({"OTHER": "x"})", {}, "https://default.example"}),
    [](const auto& info) { return std::string(info.param.name); });

// Both slashes at the end of the URL go, while the key keeps its slash, because there it may be
// part of the value.
TEST(ConfigTest, ResolveAllStripsTrailingSlashesOfUrlsAndKeepsKeys) {
    const fs::path dir = testing::make_temp_dir();
    std::ofstream(dir / "config.json")
        << R"({"SUPABASE_URL": "https://backend.example//", "ANTHROPIC_API_KEY": "sk-x/"})";
    // With nothing in the environment, the two URLs missing from the file can come only from the
    // defaults.
    Resolved r = resolve_all(dir / "config.json", [](std::string_view) { return std::nullopt; });
    EXPECT_EQ(r.SUPABASE_URL, "https://backend.example");
    EXPECT_EQ(r.ANTHROPIC_API_KEY, "sk-x/");
    EXPECT_FALSE(r.ANTHROPIC_BASE_URL.empty());
    EXPECT_FALSE(r.MODEL_HOST_URL.empty());
}

TEST(ConfigTest, PathsFollowXdgAndHome) {
    const fs::path home = testing::use_fresh_home();
    Paths p = paths();
    EXPECT_EQ(p.APP_SUPPORT_DIR, home / ".local/share/Tesk");
    EXPECT_EQ(p.SETTINGS_FILE, home / ".local/share/Tesk/settings.json");
    EXPECT_EQ(p.MODELS_DIR, home / ".local/share/Tesk/models");
    EXPECT_EQ(p.LOG_DIR, home / ".local/state/Tesk/logs");
    EXPECT_EQ(p.LOCK_FILE, home / ".tesk.lock");

    // With XDG_DATA_HOME unset the path falls back to .local/share under the home folder. A
    // relative XDG_STATE_HOME is ignored, as the XDG specification asks, and gives the same log
    // folder as before.
    unsetenv("XDG_DATA_HOME");
    setenv("XDG_STATE_HOME", "relative/ignored", 1);
    p = paths();
    EXPECT_EQ(p.APP_SUPPORT_DIR, home / ".local/share/Tesk");
    EXPECT_EQ(p.LOG_DIR, home / ".local/state/Tesk/logs");
}

// The exact size means that adding or removing a model must be matched here. A name shaped like a
// path is not a member.
TEST(ConfigTest, ModelSets) {
    EXPECT_EQ(VALID_MODELS().size(), 10u);
    EXPECT_TRUE(VALID_MODELS().contains("base.en"));
    EXPECT_TRUE(VALID_MODELS().contains("large-v3"));
    EXPECT_FALSE(VALID_MODELS().contains("../x"));
}

// The variable holds a comma-separated list whose items must equal the topic exactly: no prefix,
// no other case, no trimming of spaces. An empty item after a trailing comma does no harm.
TEST(DebugTopicTest, OnlyANamedTopicIsOn) {
    const std::pair<std::optional<std::string>, bool> cases[] = {
        {std::nullopt, false},    {"", false},
        {"autocorrect", true},    {"hotkey,autocorrect", true},
        {"autocorrect,", true},   {"autocorrect2", false},
        {"auto", false},          {"AUTOCORRECT", false},
        {" autocorrect", false},  {"1", false},
    };
    for (const auto& c : cases) {
        // Answers for DEBUG_ENV alone, so reading the topic from another variable would find it
        // unset and fail the cases that expect true.
        const EnvLookup env = [&](std::string_view name) {
            return name == DEBUG_ENV ? c.first : std::nullopt;
        };
        EXPECT_EQ(debug_topic_on("autocorrect", env), c.second) << c.first.value_or("<unset>");
    }
}

}  // namespace
}  // namespace tesk::config

namespace tesk::config {
namespace {

// Counts the bytes that do not have the form 10xxxxxx, which in UTF-8 mark the continuation of a
// character. The arrow U+2192 is E2 86 92: E2 counts, 86 and 92 do not, giving one. The input must
// be valid UTF-8 for the count to be right.
size_t code_points(std::string_view utf8) {
    size_t count = 0;
    for (unsigned char c : utf8) count += (c & 0xC0) != 0x80;
    return count;
}

// Length, line breaks and two phrases are pinned, so an accidental edit of the prompt shows up; a
// deliberate one has to update the numbers here.
TEST(PromptsTest, AssistPromptHasItsExactShape) {
    const std::string prompt = CLAUDE_ASSIST_PROMPT;
    EXPECT_EQ(code_points(prompt), 1663u);
    // 28 line feeds with none at the end make 29 lines.
    EXPECT_EQ(std::count(prompt.begin(), prompt.end(), '\n'), 28);
    EXPECT_NE(prompt.back(), '\n');
    EXPECT_NE(prompt.find("symptom \u2192 likely cause \u2192 fix steps \u2192 verify"), std::string::npos);
    EXPECT_NE(prompt.find("ALWAYS expand the input \u2014 even"), std::string::npos);
    EXPECT_TRUE(std::string_view(FORMATTER_SYSTEM_PROMPT).starts_with("You are a dictation text formatter."));
}

}  // namespace
}  // namespace tesk::config
