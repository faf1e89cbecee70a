/*
 * Runs the command line inside the test process, with string streams for its two outputs. Each
 * test starts in a fresh home holding two transcripts, and the expected lists, totals and exports
 * follow from those rows. Status 0 is success, 2 a command line that cannot be understood, and 1 a
 * command that failed while being carried out.
 */
#include "app/command_line.h"

#include <gtest/gtest.h>

#include <sstream>

#include "core/json_file.h"
#include "storage/storage.h"
#include "support/temp_home.h"

namespace tesk::app {
namespace {

struct Outcome {
    int status;
    std::string out;
    std::string err;
};

Outcome tesk(std::vector<std::string> arguments) {
    std::ostringstream out, err;
    const int status = run_command_line(arguments, out, err);
    return {status, out.str(), err.str()};
}

class CommandLineTest : public ::testing::Test {
protected:
    void SetUp() override {
        tesk::testing::use_fresh_home();
        // Leaves out the language, which the next row sets to "fr". Together the rows give the
        // totals of the stats: 4 + 3 = 7 words and 2.5 + 1.0 = 3.5 s.
        storage::save_transcript("raw", "first note about kubernetes", "Code", "code", 2.5, 4);
        storage::save_transcript("raw", "second \u00e9t\u00e9 message", "Slack", "slack", 1.0, 3, "fr");
    }
};

TEST_F(CommandLineTest, VersionAndUsage) {
    EXPECT_EQ(tesk({"--version"}).out, "Tesk 1.14.4\n");
    const auto usage = tesk({});
    EXPECT_EQ(usage.status, 0);
    EXPECT_TRUE(usage.out.starts_with("usage: tesk")) << usage.out;
    EXPECT_EQ(tesk({"frobnicate"}).status, 2);
    EXPECT_EQ(tesk({"history", "list", "zero"}).status, 2);
    EXPECT_EQ(tesk({"history", "export", "--format", "csv"}).status, 2);
}

TEST_F(CommandLineTest, HistoryListSearchAndStats) {
    const auto list = tesk({"history", "list", "1"});
    EXPECT_EQ(list.status, 0);
    // A limit of 1 returns the later row, so the list runs newest first, unlike the export.
    EXPECT_NE(list.out.find("  Slack  slack  fr\nsecond \u00e9t\u00e9 message\n\n"), std::string::npos) << list.out;
    EXPECT_EQ(list.out.find("kubernetes"), std::string::npos);

    const auto search = tesk({"history", "search", "kubernetes"});
    EXPECT_NE(search.out.find("first note about kubernetes"), std::string::npos);
    EXPECT_EQ(search.out.find("second"), std::string::npos);
    // In quotes OR is a word to look for, and neither transcript holds it.
    EXPECT_EQ(tesk({"history", "search", "\"OR\""}).out, "");

    EXPECT_EQ(tesk({"history", "stats"}).out, "Transcripts: 2\nWords: 7\nDuration: 3.5 s\n");
}

TEST_F(CommandLineTest, ExportJsonIsAnArrayOfRowsOldestFirst) {
    const auto file = tesk::testing::make_temp_dir() / "all.json";
    const auto result = tesk({"history", "export", "--format", "json", file.string()});
    EXPECT_EQ(result.status, 0) << result.err;
    const Json rows = Json::parse(read_file(file).value());
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0]["formatted_text"], "first note about kubernetes");
    std::vector<std::string> keys;
    for (const auto& [key, value] : rows[1].items()) keys.push_back(key);
    // The order is checked too, and it is not alphabetical, so this relies on Json keeping the
    // order of the document.
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "formatted_text", "app_name", "mode", "word_count",
                                              "duration_seconds", "created_at", "language"}));
    EXPECT_EQ(rows[0]["language"], "");
    EXPECT_EQ(rows[1]["language"], "fr");

    const auto text = tesk({"history", "export", "--format", "txt"});
    EXPECT_LT(text.out.find("kubernetes"), text.out.find("second"));
    // Without a language the heading ends right after the mode, with no trailing blanks.
    EXPECT_NE(text.out.find("  Code  code\nfirst"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("  Slack  slack  fr\nsecond"), std::string::npos) << text.out;
    // The arguments are valid but the directory does not exist, hence 1 and not 2.
    EXPECT_EQ(tesk({"history", "export", "--format", "txt", "/nonexistent/dir/x.txt"}).status, 1);
}

}  // namespace
}  // namespace tesk::app
