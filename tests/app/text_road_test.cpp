// The controller with the real context detection, formatter and paster: the
// frontmost application shapes the prompt the fake Messages API receives,
// and the answer reaches the history and, through the clipboard and the
// right chord, the application.
#include <gtest/gtest.h>

#include <algorithm>

#include "app/text_services.h"
#include "app_fixture.h"
#include "fakes/fake_messages_api.h"
#include "text/formatter_prompt.h"

namespace tesk::app {
namespace {

using fakes::MessagesReply;

// Given both to the fake API and to the formatter's options, so the two agree on it.
constexpr const char* kKey = "sk-road-key";

// Sets up a terminal in front, a recording and its transcript. A test then scripts the API's
// replies, calls create() and lets dictate() carry the text all the way to the paste; anything it
// changes on the platform comes before create().
class TextRoadTest : public testing::AppTest {
  public:
    void SetUp() override {
        AppTest::SetUp();
        recorder->audio = testing::tone(16000);
        transcriber->text = "um deploy with kube control";
        p.workspace->set_frontmost(platform::RunningApplication{"kitty", "kitty", 12, 34});
        p.workspace->set_window_title("kitty", "deploy.sh - ~/ops");
        // Stands for what the user had copied before. It is also the first entry in writes(), so
        // the dictated text is expected at index 1.
        p.pasteboard->write_text("earlier clip");
        rewire_services = [this](AppServices& services) {
            TextServiceOptions text_options;
            text_options.formatter.api_key = kKey;
            text_options.formatter.base_url = api.base_url();
            // Waits are noted down instead of slept through, so retries cost no time and can be
            // counted. The paster's pauses are simply dropped.
            text_options.formatter.sleep_s = [this](double s) { formatter_waits.push_back(s); };
            text_options.paster.sleep_s = [](double) {};
            wire_text_services(services, p.as_platform(), text_options);
        };
    }

    // Takes every posted event, not every chord: one paste chord gives two entries with the same
    // flags.
    std::vector<std::uint64_t> chord_flags() const {
        std::vector<std::uint64_t> flags;
        for (const auto& e : p.keyboard->posted()) flags.push_back(e.flags);
        return flags;
    }

    fakes::FakeMessagesApi api{kKey};
    std::vector<double> formatter_waits;
};

TEST_F(TextRoadTest, TerminalDictationIsFormattedStoredAndPastedWithCtrlShiftV) {
    speech::add_correction("kube control", "kubectl");
    api.script({MessagesReply::text("Deploy with kubectl.\n")});
    create();
    dictate();

    ASSERT_EQ(api.request_count(), 1u);
    // The title "deploy.sh - ~/ops" must yield the file and its language, "deploy.sh (Shell)". The
    // expected prompt comes from the same builder, so the comparison tests the detected context
    // and not the wording.
    const text::AppContext expected_context{"kitty", "kitty", "deploy.sh - ~/ops", "terminal",
                                            "deploy.sh (Shell)"};
    const Json body = Json::parse(api.requests().front().body);
    EXPECT_EQ(body["system"],
              text::_build_system_prompt(expected_context, speech::get_corrections(), false));
    EXPECT_NE(body["system"].get<std::string>().find(R"("kube control": "kubectl")"),
              std::string::npos);
    // The message keeps "kube control" as spoken; the correction reaches the model only through
    // the system prompt and is not applied to the text beforehand.
    EXPECT_EQ(body["messages"][0]["content"], "um deploy with kube control");

    const auto rows = storage::load_recent(1);
    ASSERT_EQ(rows.size(), 1u);
    // The reply ended in a newline, which must be gone before the text is stored and pasted.
    EXPECT_EQ(rows[0].formatted_text, "Deploy with kubectl.");
    EXPECT_EQ(rows[0].app_name, "kitty");
    EXPECT_EQ(rows[0].mode, "terminal");

    // Terminals paste with Ctrl+Shift+V, as plain Ctrl+V means something else to them.
    const auto flags = platform::FLAG_CONTROL | platform::FLAG_SHIFT;
    EXPECT_EQ(chord_flags(), (std::vector<std::uint64_t>{flags, flags}));
    // Three writes: the user's clip, the text to paste, and the user's clip put back afterwards.
    EXPECT_EQ(p.pasteboard->writes(),
              (std::vector<std::string>{"earlier clip", "Deploy with kubectl.", "earlier clip"}));
    EXPECT_EQ(p.pasteboard->read_text(), "earlier clip");
}

TEST_F(TextRoadTest, FormatterFallbackPastesTheRawTextWithNotices) {
    api.script({MessagesReply::rate_limited(), MessagesReply::rate_limited(),
                MessagesReply::rate_limited()});
    // Replaces the terminal from SetUp() with an editor, so plain Ctrl+V is expected below.
    p.workspace->set_frontmost(platform::RunningApplication{"Code", "Code", 5, 6});
    create();
    dictate();

    EXPECT_EQ(api.request_count(), 3u);
    // Three attempts have two waits between them, each with its "Retrying" status; after the third
    // refusal there is no further wait, only the single notice that formatting is unavailable.
    EXPECT_EQ(formatter_waits.size(), 2u);
    const auto scripts = p.web_view->scripts();
    EXPECT_EQ(std::count(scripts.begin(), scripts.end(),
                         "setStatus(\"processing\", \"Retrying formatting\\u2026\")"),
              2);
    EXPECT_EQ(std::count_if(
                  scripts.begin(), scripts.end(),
                  [](const std::string& s) { return s.find("Formatting unavailable") != s.npos; }),
              1);
    EXPECT_EQ(storage::load_recent(1).at(0).formatted_text, "um deploy with kube control");
    EXPECT_EQ(chord_flags(),
              (std::vector<std::uint64_t>{platform::FLAG_CONTROL, platform::FLAG_CONTROL}));
    EXPECT_EQ(p.pasteboard->writes().at(1), "um deploy with kube control");
}

// A chord that could not be sent pastes nothing: the formatted text stays on
// the clipboard for the user to paste, and the user is told both ways.
TEST_F(TextRoadTest, RefusedKeystrokeTellsTheUserAndLeavesTheTextOnTheClipboard) {
    api.script({MessagesReply::text("Deploy.")});
    p.keyboard->set_posting_succeeds(false);
    create();
    dictate();

    // The earlier clip must not be put back here, or the user would have nothing to paste by hand.
    EXPECT_EQ(p.pasteboard->read_text(), "Deploy.");
    EXPECT_EQ(p.dialogs->alerts().size(), 1u);
    bool banner = false;
    for (const auto& script : p.web_view->scripts()) banner |= script.find("Press Ctrl+V to paste") != std::string::npos;
    EXPECT_TRUE(banner);
}

}  // namespace
}  // namespace tesk::app
