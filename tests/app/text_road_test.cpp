// The controller with the real context detection, formatter and paster: the
// frontmost application shapes the prompt the fake Messages API receives,
// and the answer reaches the history and, through the clipboard and the
// right chord, the application.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>

#include "app/app_delegate.h"
#include "app/text_services.h"
#include "dictation_doubles.h"
#include "fakes/fake_messages_api.h"
#include "platform/headless/headless_platform.h"
#include "speech/vocabulary.h"
#include "storage/storage.h"
#include "support/temp_home.h"
#include "text/formatter_prompt.h"

namespace tesk::app {
namespace {

using fakes::MessagesReply;

constexpr const char* kKey = "sk-road-key";

class TextRoadTest : public ::testing::Test {
  public:
    void SetUp() override {
        tesk::testing::use_fresh_home();
        recorder->audio = AudioBuffer(16000);
        for (size_t i = 0; i < recorder->audio.size(); ++i)
            recorder->audio[i] = 0.1f * std::sin(0.05f * i);
        transcriber->text = "um deploy with kube control";
        p.workspace->set_frontmost(platform::RunningApplication{"kitty", "kitty", 12, 34});
        p.workspace->set_window_title("kitty", "deploy.sh - ~/ops");
        p.pasteboard->write_text("earlier clip");
    }

    void TearDown() override {
        if (delegate) drain();
    }

    void create() {
        AppFactories factories;
        factories.make_account = [] { return std::make_shared<testing::FakeAccount>(); };
        factories.make_recorder = [this] { return recorder; };
        factories.make_overlay = [](std::function<double()>, std::function<void()>) {
            return std::make_shared<testing::FakeOverlay>();
        };
        factories.make_transcriber = [this] { return transcriber; };
        factories.make_denoiser = [] { return std::make_shared<testing::FakeDenoiser>(); };
        factories.make_autocorrect = [](const std::string&) {
            return std::make_shared<testing::FakeAutocorrect>();
        };

        AppServices services;
        services.is_voice_isolation_active = [] { return true; };
        TextServiceOptions text_options;
        text_options.formatter.api_key = kKey;
        text_options.formatter.base_url = api.base_url();
        text_options.formatter.sleep_s = [this](double s) { formatter_waits.push_back(s); };
        text_options.paster.sleep_s = [](double) {};
        wire_text_services(services, p.as_platform(), text_options);

        AppTimings timings;
        timings.monotonic_s = [this] { return clock_s.load(); };
        timings.sleep_s = [](double) {};
        delegate = std::make_shared<AppDelegate>(p.as_platform(), std::move(factories),
                                                 std::move(services), std::move(timings));
        delegate->_create_components();
    }

    void drain() {
        ASSERT_TRUE(p.main_loop->run_until([&] { return delegate->background_work() == 0; },
                                           std::chrono::seconds(20)));
        p.main_loop->run_pending();
    }

    void dictate() {
        clock_s = clock_s + 1.0;
        delegate->_on_record_start();
        p.main_loop->run_pending();
        clock_s = clock_s + 2.0;
        delegate->_on_record_stop();
        drain();
    }

    std::vector<std::uint64_t> chord_flags() const {
        std::vector<std::uint64_t> flags;
        for (const auto& e : p.keyboard->posted()) flags.push_back(e.flags);
        return flags;
    }

    platform::HeadlessPlatform p = platform::make_headless_platform();
    std::shared_ptr<testing::FakeRecorder> recorder = std::make_shared<testing::FakeRecorder>();
    std::shared_ptr<testing::FakeTranscriber> transcriber =
        std::make_shared<testing::FakeTranscriber>();
    fakes::FakeMessagesApi api{kKey};
    std::shared_ptr<AppDelegate> delegate;
    std::atomic<double> clock_s{100.0};
    std::vector<double> formatter_waits;
};

TEST_F(TextRoadTest, TerminalDictationIsFormattedStoredAndPastedWithCtrlShiftV) {
    speech::add_correction("kube control", "kubectl");
    api.script({MessagesReply::text("Deploy with kubectl.\n")});
    create();
    dictate();

    ASSERT_EQ(api.request_count(), 1u);
    const text::AppContext expected_context{"kitty", "kitty", "deploy.sh - ~/ops", "terminal",
                                            "deploy.sh (Shell)"};
    const Json body = Json::parse(api.requests().front().body);
    EXPECT_EQ(body["system"],
              text::_build_system_prompt(expected_context, speech::get_corrections(), false));
    EXPECT_NE(body["system"].get<std::string>().find(R"("kube control": "kubectl")"),
              std::string::npos);
    EXPECT_EQ(body["messages"][0]["content"], "um deploy with kube control");

    const auto rows = storage::load_recent(1);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].formatted_text, "Deploy with kubectl.");
    EXPECT_EQ(rows[0].app_name, "kitty");
    EXPECT_EQ(rows[0].mode, "terminal");

    const auto flags = platform::FLAG_CONTROL | platform::FLAG_SHIFT;
    EXPECT_EQ(chord_flags(), (std::vector<std::uint64_t>{flags, flags}));
    EXPECT_EQ(p.pasteboard->writes(),
              (std::vector<std::string>{"earlier clip", "Deploy with kubectl.", "earlier clip"}));
    EXPECT_EQ(p.pasteboard->read_text(), "earlier clip");
}

TEST_F(TextRoadTest, FormatterFallbackPastesTheRawTextWithNotices) {
    api.script({MessagesReply::rate_limited(), MessagesReply::rate_limited(),
                MessagesReply::rate_limited()});
    p.workspace->set_frontmost(platform::RunningApplication{"Code", "Code", 5, 6});
    create();
    dictate();

    EXPECT_EQ(api.request_count(), 3u);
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

TEST_F(TextRoadTest, RefusedKeystrokeTellsTheUserAndRestoresTheClipboard) {
    api.script({MessagesReply::text("Deploy.")});
    p.keyboard->set_posting_succeeds(false);
    create();
    dictate();

    EXPECT_EQ(p.pasteboard->read_text(), "earlier clip");
    EXPECT_EQ(p.dialogs->alerts().size(), 1u);
}

}  // namespace
}  // namespace tesk::app
