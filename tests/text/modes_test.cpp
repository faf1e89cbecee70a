/*
 * Checks how an application id and a window title become an AppContext, and how that record
 * becomes a prompt. Parameter tables pin the id lookup and the title parser separately; the
 * detect_context tests then expect both results together in one record, read from a workspace
 * double. The prompt tests skip detection and feed hand-built records to get_mode_prompt. Two more
 * tests compare the mode tables with the autocorrect exclusion lists in both directions, so an
 * entry added on one side only can fail here without a change to the cases.
 */
#include "text/modes.h"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>

#include "core/config.h"
#include "core/prompts.h"
#include "platform/headless/headless_workspace.h"
#include "text/mode_tables.h"

namespace tesk::text {
namespace {

struct ModeCase {
    const char* bundle_id;
    const char* mode;
};

class ResolveModeTest : public ::testing::TestWithParam<ModeCase> {};

// The id is streamed into the failure message because this suite is instantiated without a name
// generator, so gtest labels the cases by index only.
TEST_P(ResolveModeTest, ResolvesTheApplicationId) {
    EXPECT_EQ(_resolve_mode(GetParam().bundle_id), GetParam().mode) << GetParam().bundle_id;
}

// Near misses mark the edges of the patterns. "com.jetbrains.goland" is code but "com.jetbrains"
// is default, so the part after the last dot is required; "com.github.atom" and
// "com.github.atomic.app" both match since nothing has to follow "atom". Case matters for Linux
// ids as well: "Gnome-terminal" is a terminal and "gnome-terminal" is default, while "Code" and
// "code" must both be known to the lookup.
INSTANTIATE_TEST_SUITE_P(
    Table, ResolveModeTest,
    ::testing::Values(
        ModeCase{"com.microsoft.VSCode", "code"}, ModeCase{"com.apple.Terminal", "terminal"},
        ModeCase{"com.tinyspeck.slackmacgap", "slack"}, ModeCase{"com.apple.mail", "notes"},
        ModeCase{"com.google.Chrome", "default"},
        // Patterns, in order; the Atom one has no dot before its star.
        ModeCase{"com.jetbrains.goland", "code"}, ModeCase{"com.sublimetext.4", "code"},
        ModeCase{"com.github.atomic.app", "code"}, ModeCase{"com.github.atom", "code"},
        ModeCase{"com.jetbrains", "default"},
        // Matching is case-sensitive, and nothing known is "default".
        ModeCase{"COM.APPLE.TERMINAL", "default"}, ModeCase{"", "default"},
        ModeCase{"org.example.Unknown", "default"},
        // Linux WM_CLASS classes.
        ModeCase{"Code", "code"}, ModeCase{"VSCodium", "code"}, ModeCase{"Sublime_text", "code"},
        ModeCase{"dev.zed.Zed", "code"}, ModeCase{"jetbrains-pycharm-ce", "code"},
        ModeCase{"jetbrains-idea", "code"}, ModeCase{"Gnome-terminal", "terminal"},
        ModeCase{"konsole", "terminal"}, ModeCase{"kitty", "terminal"},
        ModeCase{"Alacritty", "terminal"}, ModeCase{"XTerm", "terminal"},
        ModeCase{"org.wezfurlong.wezterm", "terminal"}, ModeCase{"foot", "terminal"},
        ModeCase{"Tilix", "terminal"}, ModeCase{"Slack", "slack"}, ModeCase{"obsidian", "notes"},
        ModeCase{"thunderbird", "notes"}, ModeCase{"org.gnome.TextEditor", "notes"},
        ModeCase{"gnome-terminal", "default"}, ModeCase{"firefox", "default"},
        // Wayland app_ids.
        ModeCase{"org.kde.konsole", "terminal"}, ModeCase{"org.gnome.Terminal", "terminal"},
        ModeCase{"com.mitchellh.ghostty", "terminal"}, ModeCase{"code", "code"}, ModeCase{"org.kde.kate", "code"}));

// Only exact ids are compared, so this says nothing about patterns, and two ids that differ in
// case count as different.
TEST(ModeTablesTest, LinuxIdsNeverShadowMacIds) {
    std::set<std::string_view> mac;
    for (const auto& entry : BUNDLE_MODE_MAP) mac.insert(entry.id);
    for (const auto& entry : LINUX_APP_MODE_MAP) EXPECT_FALSE(mac.count(entry.id)) << entry.id;
}

TEST(ModeTablesTest, AutocorrectExclusionsAreTerminalsOrEditors) {
    // Ids go through the resolver and not straight to a table, so one that is covered only by a
    // pattern passes too. An id the resolver does not know comes back as "default" and fails,
    // which catches a misspelt exclusion.
    for (const char* id : config::AUTOCORRECT_EXCLUDED_BUNDLES) {
        EXPECT_TRUE(_resolve_mode(id) == "terminal" || _resolve_mode(id) == "code") << id;
    }
    for (const char* id : config::AUTOCORRECT_EXCLUDED_LINUX_IDS) {
        EXPECT_TRUE(_resolve_mode(id) == "terminal" || _resolve_mode(id) == "code") << id;
    }
}

// A terminal that autocorrect watched would have its shell commands
// "corrected" as they are typed.
TEST(ModeTablesTest, EveryLinuxTerminalIsExcludedFromAutocorrect) {
    const std::set<std::string_view> excluded(config::AUTOCORRECT_EXCLUDED_LINUX_IDS.begin(),
                                              config::AUTOCORRECT_EXCLUDED_LINUX_IDS.end());
    // The opposite direction to the test above: a new Linux terminal needs an entry in the
    // exclusion list as well as in the mode map. Entries with other modes are skipped, so editors
    // may be left out of the list.
    for (const auto& entry : LINUX_APP_MODE_MAP) {
        if (entry.mode == "terminal") EXPECT_TRUE(excluded.contains(entry.id)) << entry.id;
    }
}

// An empty file_info means that no file is recognised in the title.
struct TitleCase {
    const char* title;
    const char* file_info;
};

class ParseTitleTest : public ::testing::TestWithParam<TitleCase> {};

TEST_P(ParseTitleTest, FindsTheFile) {
    EXPECT_EQ(_parse_file_from_title(GetParam().title), GetParam().file_info) << GetParam().title;
}

// The title is cut at the first white space followed by "-" or "[", then reduced to its last path
// component. "src/Foo.H -x" needs no space after the dash, but "main.py-bar" has none before it
// and stays whole. A dot must follow at least one other character: "x." is a file, ".bashrc" is
// not. In "v1.2/Makefile" the dot belongs to the directory. An em dash does not separate, so
// "app.vue" keeps the text up to " - y" and loses its language label.
INSTANTIATE_TEST_SUITE_P(
    Table, ParseTitleTest,
    ::testing::Values(
        TitleCase{"report.go - myproject", "report.go (Go)"},
        TitleCase{"util.rb [~/src/app] - RubyMine", "util.rb (Ruby)"},
        TitleCase{"~/projects/app.tsx", "app.tsx (TypeScript React)"},
        TitleCase{"C:\\work\\main.c - IDE", "main.c (C)"},
        TitleCase{"src/Foo.H -x", "Foo.H (C/C++ Header)"},
        // Unknown extension: the name alone, case kept.
        TitleCase{"notes.TXT - Editor", "notes.TXT"},
        TitleCase{"archive.tar.gz - Files", "archive.tar.gz"}, TitleCase{"x. - y", "x."},
        // No separator: the "extension" runs to the end of the title.
        TitleCase{"main.py \u2014 Visual Studio Code", "main.py \u2014 Visual Studio Code"},
        TitleCase{"main.py-bar", "main.py-bar"},
        // No file.
        TitleCase{"", ""}, TitleCase{"Untitled - Editor", ""}, TitleCase{".bashrc - Vim", ""},
        TitleCase{"..hidden - Vim", ""}, TitleCase{"v1.2/Makefile - make", ""},
        TitleCase{"   - main.py", ""}, TitleCase{"dir/ - x.py", ""},
        // Unicode white space separates like ASCII white space, and is stripped.
        TitleCase{"main.rs\u00a0-\u2003Zed", "main.rs (Rust)"},
        TitleCase{"lib.py\u3000[proj]", "lib.py (Python)"},
        TitleCase{"\u2002app.vue\u202f\u2014 x - y", "app.vue\u202f\u2014 x"},
        TitleCase{"build.sh\u2028- term", "build.sh (Shell)"}));

// Fields in order: id, application name, window title, mode, file info. Tests that need a
// variation copy the record first.
const AppContext kEditor{"com.microsoft.VSCode", "Editor", "main.go - proj", "code",
                         "main.go (Go)"};

// A literal copy of the expected prompt, so a change of wording has to be made here too. The
// pieces are joined by the compiler; the line breaks are not part of the text, but the trailing
// spaces are.
std::string default_template() {
    return "Clean up the transcribed speech: fix punctuation, capitalization, remove filler words "
           "(um, uh, "
           "like, you know), and light grammar fixes. Do NOT change meaning, rephrase, or add "
           "content. Return "
           "ONLY the cleaned text with no explanation.";
}

TEST(ModePromptTest, FillsEachModesTemplate) {
    // One record is changed step by step, so each check inherits the fields set before it.
    AppContext c = kEditor;
    EXPECT_EQ(get_mode_prompt(c),
              "The user is dictating in a code editor (Editor, editing main.go (Go)). Format as "
              "appropriate for "
              "coding context: use proper technical terms, preserve code-related words exactly. If "
              "they say "
              "'comment' or 'to do', format as a code comment for the detected language. Clean up "
              "filler words "
              "and fix punctuation.");
    // Without a file the whole ", editing ..." part goes, comma included, and the closing bracket
    // follows the application name directly.
    c.file_info = "";
    EXPECT_TRUE(
        get_mode_prompt(c).starts_with("The user is dictating in a code editor (Editor). Format"));
    c.mode = "terminal";
    c.file_info = "main.go (Go)";  // the terminal template has no file part
    EXPECT_EQ(get_mode_prompt(c),
              "The user is dictating in a terminal (Editor). Format as a natural command "
              "description or message. "
              "Clean up filler words, fix punctuation and capitalization.");
    // file_info is still "main.go (Go)" here and in the notes step below, yet neither prompt
    // mentions it. An empty application name is replaced by "unknown app".
    c.mode = "slack";
    c.app_name = "";
    EXPECT_EQ(
        get_mode_prompt(c),
        "The user is dictating a chat message in unknown app. Keep it conversational, casual. Use "
        "lowercase, minimal punctuation. No period at the end of single sentences. Remove filler "
        "words.");
    c.mode = "notes";
    c.app_name = "Obsidian";
    EXPECT_EQ(
        get_mode_prompt(c),
        "The user is dictating in Obsidian. Clean up the transcribed speech: fix punctuation, "
        "capitalization, remove filler words. Keep a natural note-taking tone.");
}

TEST(ModePromptTest, DefaultTemplateForNoContextAndUnknownModes) {
    EXPECT_EQ(get_mode_prompt(std::nullopt), default_template());
    // Mode names are matched exactly: "CODE" falls back to the default although "code" has a
    // template. The editor's name and file are left out of the result.
    for (const char* mode : {"default", "upload", "", "CODE"}) {
        AppContext c = kEditor;
        c.mode = mode;
        EXPECT_EQ(get_mode_prompt(c), default_template()) << mode;
    }
}

TEST(ModePromptTest, BracesInInsertedTextsAreNotPlaceholders) {
    // Replacing placeholders one after another in the growing text would expand the braces that
    // came in with app_name. The expected text keeps them literally, so inserted values must not
    // be scanned again.
    AppContext c{"x", "{file_ctx} {app_name}", "", "code", "{app_name}.py (Python)"};
    EXPECT_TRUE(
        get_mode_prompt(c).starts_with("The user is dictating in a code editor ({file_ctx} "
                                       "{app_name}, editing {app_name}.py (Python)). "));
}

TEST(ModePromptTest, AssistPromptIgnoresTheContext) {
    // The same constant is expected without a context and with a full editor context.
    EXPECT_EQ(get_claude_assist_prompt(std::nullopt), config::CLAUDE_ASSIST_PROMPT);
    EXPECT_EQ(get_claude_assist_prompt(kEditor), config::CLAUDE_ASSIST_PROMPT);
}

// gtest builds a new fixture for each test, so a front application set in one test is not seen by
// the next.
class DetectContextTest : public ::testing::Test {
  public:
    platform::HeadlessWorkspace workspace;
};

TEST_F(DetectContextTest, DescribesTheFrontmostApplication) {
    workspace.set_frontmost(platform::RunningApplication{"jetbrains-goland", "GoLand", 42, 7});
    // The title is stored under the same id as the front application. It holds both separators, "
    // - " and " [", and the first one ends the file name, giving "server.go".
    workspace.set_window_title("jetbrains-goland", "server.go - api [~/src/api]");
    EXPECT_EQ(detect_context(workspace),
              (AppContext{"jetbrains-goland", "GoLand", "server.go - api [~/src/api]", "code",
                          "server.go (Go)"}));
}

TEST_F(DetectContextTest, NothingInFrontGivesTheEmptyRecord) {
    EXPECT_EQ(detect_context(workspace), AppContext{});
}

TEST_F(DetectContextTest, WithoutATitleTheApplicationIsStillKnown) {
    workspace.set_frontmost(platform::RunningApplication{"kitty", "kitty", 3, 9});
    // The mode comes from the id alone, so an empty title costs only the file info.
    workspace.set_window_title("kitty", "");
    EXPECT_EQ(detect_context(workspace), (AppContext{"kitty", "kitty", "", "terminal", ""}));
}

// A desktop whose queries fail, as an X server that went away would.
class BrokenWorkspace final : public platform::Workspace {
  public:
    // While false, only the title query throws; setting it makes the front application query throw
    // as well, so one object covers both failures.
    bool front_fails = false;
    std::optional<platform::RunningApplication> frontmost_application() override {
        if (front_fails) throw std::runtime_error("display closed");
        return platform::RunningApplication{"Slack", "Slack", 1, 1};
    }
    std::string focused_window_title(const platform::RunningApplication&) override {
        throw std::runtime_error("BadWindow");
    }
    bool activate(const platform::RunningApplication&) override { return false; }
    bool wait_until_active(const platform::RunningApplication&, double) override { return false; }
    ObserverId add_activation_observer(
        std::function<void(const platform::RunningApplication&)>) override {
        // The callback is dropped and a fixed id returned; no activation is ever reported.
        return 1;
    }
    void remove_activation_observer(ObserverId) override {}
    bool open_url(const std::string&) override { return false; }
};

TEST(DetectContextFailureTest, NeverFails) {
    BrokenWorkspace workspace;
    // The title query throws after the application is known: the id, name and mode survive and the
    // title and file stay empty. Once the first query throws too, the result is the empty record.
    // Neither exception reaches the caller.
    EXPECT_EQ(detect_context(workspace),
              (AppContext{"Slack", "Slack", "", "slack", ""}));
    workspace.front_fails = true;
    EXPECT_EQ(detect_context(workspace), AppContext{});
}

}  // namespace
}  // namespace tesk::text
