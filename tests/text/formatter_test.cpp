/*
 * Runs format_text against a local fake of the Messages API and checks what it sends, returns,
 * reports and logs. The fixture gives each test its own fake, log directory and options; format()
 * collects the notices, and a replaced sleep function collects the waits. A table drives the retry
 * and fallback rules, and single tests cover the request itself, the language sentence, the cases
 * that send nothing, and the time-outs. A test scripts its replies and changes the options before
 * it calls format(), since both are used during that call.
 */
#include "text/formatter.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/config.h"
#include "core/logging.h"
#include "fakes/fake_messages_api.h"
#include "support/temp_home.h"
#include "text/formatter_prompt.h"

namespace tesk::text {
namespace {

using fakes::FakeMessagesApi;
using fakes::HttpReply;
using fakes::MessagesReply;
using namespace std::chrono_literals;

constexpr const char* kKey = "sk-test-key";
constexpr const char* kRaw = "um so this is the raw text";
// The detail text expected with each "retrying" notice.
const std::string kRetrying = "Retrying formatting\u2026";

// Time-outs of the cases that time out on purpose, and an answer that comes
// far later; the server cuts the delay short when it stops. Every other case
// gets time-outs no loaded machine reaches.
constexpr double kShortTimeoutS = 1.0;
// Thirty seconds against a time-out of one, so the client gives up long before the answer is due.
HttpReply slow() {
    return MessagesReply::delayed(MessagesReply::text("too late"), 30s);
}

// Fixture whose members record what one test caused. The notices and waits pile up over several
// format() calls and are not cleared between them.
class FormatterTest : public ::testing::Test {
  public:
    void SetUp() override {
        // A new directory for each test, so log() sees only what this test wrote.
        log_dir = testing::make_temp_dir("tesk-formatter-log");
        logging::install_log_writers(log_dir);
        options.api_key = kKey;
        options.base_url = api.base_url();
        options.first_timeout_s = 30.0;
        options.later_timeout_s = 30.0;
        // Records the wait and returns at once: the tests can check the back-off without spending
        // the seconds it asks for.
        options.sleep_s = [this](double s) { waits.push_back(s); };
    }
    void TearDown() override { logging::remove_log_writers(); }

    // The defaults are a clean English request without corrections. The options are passed as they
    // stand at the call, so a test can change them between two calls.
    FormatResult format(const std::string& raw,
                        const std::optional<AppContext>& context = std::nullopt,
                        const std::optional<Json>& corrections = std::nullopt,
                        bool assist = false, const std::string& language = "en") {
        return format_text(
            raw, context, corrections, assist, language,
            [this](const std::string& phase, const std::string& detail) {
                notices.emplace_back(phase, detail);
            },
            options);
    }

    // Reads the whole log as written so far. If there is no file the result is an empty string, so
    // a check that a line is absent passes then as well.
    std::string log() const {
        std::ifstream in(log_dir / "app.log");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // Built with the key it is to accept; its address becomes the base URL in SetUp().
    FakeMessagesApi api{kKey};
    FormatterOptions options;
    std::filesystem::path log_dir;
    std::vector<double> waits;
    std::vector<std::pair<std::string, std::string>> notices;
};

// One row of the failure table: the scripted replies and settings, then the outcome expected. Rows
// are filled in by position, so a new field in the middle shifts the values of every row; the
// time-out stands last with a default, and only the rows that time out on purpose give it.
struct FailureCase {
    const char* name;
    std::vector<HttpReply> replies;
    // The key the client sends, which may differ from the one the fake was built with.
    std::string key = kKey;
    std::string text;                  // the result's text
    std::optional<std::string> error;  // the exact error message, or its start when it ends in "*"
    std::vector<std::string> phases;   // notices, in order
    size_t requests;
    // Pieces that must occur somewhere in the log. An empty list is stricter: the formatter must
    // then have logged nothing at all.
    std::vector<std::string> log_lines;
    double timeout_s = 30.0;  // of every attempt
};

// Empty content, status 429, time-outs and dropped connections are retried, up to three attempts
// in all. Status 401 and 529, a block that is not text and unreadable JSON end the work at once,
// also when an earlier attempt was retried. Giving up returns the raw text with an error and a
// "fallback" notice. An empty text block is a valid answer and gives empty text, whereas an empty
// content array counts as a failure. "Unauthorised" scripts no reply: its wrong key is what leads
// to the 401.
std::vector<FailureCase> failure_cases() {
    const std::string empty = "Formatting failed: Formatter returned empty response";
    return {
        {"Text",
         {MessagesReply::text(" \n Hello, world.\n\t")},
         kKey,
         "Hello, world.",
         std::nullopt,
         {},
         1,
         {}},
        {"EmptyText", {MessagesReply::text("")}, kKey, "", std::nullopt, {}, 1, {}},
        {"EmptyContentThrice",
         {MessagesReply::content(Json::array()), MessagesReply::content(Json::array()),
          MessagesReply::content(Json::array())},
         kKey,
         kRaw,
         empty,
         {"retrying", "retrying", "fallback"},
         3,
         {"Formatter returned empty content (attempt 1)",
          "Formatter returned empty content (attempt 3)"}},
        {"EmptyContentThenText",
         {MessagesReply::content(Json::array()), MessagesReply::text("Fine.")},
         kKey,
         "Fine.",
         std::nullopt,
         {"retrying"},
         2,
         {"Formatter returned empty content (attempt 1)"}},
        {"Unauthorised",
         {},
         "sk-wrong",
         kRaw,
         "Formatting failed: Error code: 401 - invalid x-api-key",
         {"fallback"},
         1,
         {"Formatter API error (non-retryable): Error code: 401 - invalid x-api-key"}},
        {"RateLimitedThrice",
         {MessagesReply::rate_limited(), MessagesReply::rate_limited(),
          MessagesReply::rate_limited()},
         kKey,
         kRaw,
         "Formatting failed: Error code: 429 - Number of requests has exceeded your rate limit",
         {"retrying", "retrying", "fallback"},
         3,
         {"Formatter attempt 1 failed (Error code: 429 - Number of requests has exceeded your rate "
          "limit), "
          "retrying...",
          "Formatter attempt 2 failed (Error code: 429",
          "Formatter failed after 3 attempts: Error code: 429 - Number of requests"}},
        {"RateLimitedOnce",
         {MessagesReply::rate_limited(), MessagesReply::text("Fine.")},
         kKey,
         "Fine.",
         std::nullopt,
         {"retrying"},
         2,
         {"Formatter attempt 1 failed (Error code: 429"}},
        {"TimedOutThrice",
         {slow(), slow(), slow()},
         kKey,
         kRaw,
         "Formatting failed: Request timed out",
         {"retrying", "retrying", "fallback"},
         3,
         {"Formatter attempt 1 failed (Request timed out), retrying...",
          "Formatter failed after 3 attempts: Request timed out"},
         kShortTimeoutS},
        {"TimedOutTwiceThenText",
         {slow(), slow(), MessagesReply::text("Fine.")},
         kKey,
         "Fine.",
         std::nullopt,
         {"retrying", "retrying"},
         3,
         {"Formatter attempt 2 failed (Request timed out), retrying..."},
         kShortTimeoutS},
        {"DroppedThrice",
         {MessagesReply::dropped(), MessagesReply::dropped(), MessagesReply::dropped()},
         kKey,
         kRaw,
         "Formatting failed: Connection failed*",
         {"retrying", "retrying", "fallback"},
         3,
         {"Formatter attempt 1 failed (Connection failed",
          "Formatter failed after 3 attempts: Connection failed"}},
        {"ServerErrorAfterRetry",
         {MessagesReply::rate_limited(),
          MessagesReply::error(529, "overloaded_error", "Overloaded")},
         kKey,
         kRaw,
         "Formatting failed: Error code: 529 - Overloaded",
         {"retrying", "fallback"},
         2,
         {"Formatter API error (non-retryable): Error code: 529 - Overloaded"}},
        {"NonTextBlock",
         {MessagesReply::content(
             Json::array({Json{{"type", "tool_use"}, {"id", "t1"}, {"name", "x"}}}))},
         kKey,
         kRaw,
         "Formatting failed: The Messages API answered with a tool_use block, not text",
         {"fallback"},
         1,
         {"Formatter API error (non-retryable)"}},
        {"Unreadable",
         {HttpReply::json(200, "{\"content\": ")},
         kKey,
         kRaw,
         "Formatting failed: Unreadable response from the Messages API",
         {"fallback"},
         1,
         {"Formatter API error (non-retryable): Unreadable response"}},
    };
}

// Inherits the fixture, so each row starts with a fake, a log and recorders of its own.
class FormatterFailureTest : public FormatterTest,
                             public ::testing::WithParamInterface<FailureCase> {};

TEST_P(FormatterFailureTest, FollowsTheFailureTable) {
    const FailureCase& c = GetParam();
    api.script(c.replies);
    options.api_key = c.key;
    options.first_timeout_s = c.timeout_s;
    // Both limits are set, because attempts after the first use the later one.
    options.later_timeout_s = c.timeout_s;

    const FormatResult result = format(kRaw);

    EXPECT_EQ(result.text, c.text);
    // A trailing "*" asks for a matching start only: "Formatting failed: Connection failed*"
    // accepts whatever detail follows "failed". Without it the whole message must match, and a row
    // without an error requires that there is none.
    if (c.error && c.error->ends_with("*")) {
        ASSERT_TRUE(result.error);
        EXPECT_TRUE(result.error->starts_with(c.error->substr(0, c.error->size() - 1)))
            << *result.error;
    } else {
        EXPECT_EQ(result.error, c.error);
    }
    std::vector<std::string> phases;
    for (const auto& [phase, detail] : notices) {
        phases.push_back(phase);
        // A "fallback" notice carries the same message as the result's error, so the user is shown
        // what the caller gets.
        EXPECT_EQ(detail, phase == "retrying" ? kRetrying : result.error.value_or("")) << phase;
    }
    EXPECT_EQ(phases, c.phases);
    // Counts attempts that reached the fake, which shows that a failure that is not retryable was
    // really not tried again.
    EXPECT_EQ(api.request_count(), c.requests);
    // One wait per "retrying" notice: 1.0–1.5 s after attempt 1, 2.0–2.5 s after attempt 2.
    ASSERT_EQ(waits.size(),
              static_cast<size_t>(std::count(phases.begin(), phases.end(), "retrying")));
    // The lower bound doubles with each attempt and the upper one lies half a second above it.
    // Three failed attempts give only two waits, as nothing is waited for before the fallback.
    for (size_t n = 0; n < waits.size(); ++n) {
        EXPECT_GE(waits[n], 1.0 * (1 << n));
        EXPECT_LE(waits[n], 1.0 * (1 << n) + 0.5);
    }
    const std::string written = log();
    // Searches for substrings, so neither the order of the lines nor extra ones are checked.
    for (const std::string& line : c.log_lines)
        EXPECT_NE(written.find(line), std::string::npos) << line;
    if (c.log_lines.empty()) {
        EXPECT_EQ(written.find("[tesk.formatter]"), std::string::npos);
    }
}

// The row's name becomes part of the test's name, so it must be unique and made of letters and
// digits only.
INSTANTIATE_TEST_SUITE_P(Table, FormatterFailureTest, ::testing::ValuesIn(failure_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Checks method, path, headers and body of a plain successful call. The raw text has spaces in
// front and a line break behind, and both must arrive unchanged in the user message: only the
// answer is trimmed.
TEST_F(FormatterTest, SendsOneMessagesRequest) {
    api.script({MessagesReply::text("Deploy with kubectl.")});
    const Json corrections = {{"kube control", "kubectl"}};
    const AppContext context{"kitty", "kitty", "", "terminal", ""};
    const std::string raw = "  deploy with kube control\n";

    EXPECT_EQ(format(raw, context, corrections),
              (FormatResult{"Deploy with kubectl.", std::nullopt}));

    const auto requests = api.requests();
    // Stops the test here if the count is wrong, because front() on an empty list is undefined.
    ASSERT_EQ(requests.size(), 1u);
    const auto& request = requests.front();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, "/v1/messages");
    EXPECT_EQ(request.header("x-api-key"), kKey);
    EXPECT_EQ(request.header("anthropic-version"), "2023-06-01");
    EXPECT_EQ(request.header("content-type"), "application/json");
    const Json body = Json::parse(request.body);
    EXPECT_EQ(body["model"], config::CLAUDE_MODEL);
    EXPECT_EQ(body["max_tokens"], 1024);
    // The call went out with language "en" and the expected prompt is built without a language, so
    // this also shows that English adds nothing.
    EXPECT_EQ(body["system"], _build_system_prompt(context, corrections, false));
    EXPECT_EQ(body["messages"], Json::array({Json{{"role", "user"}, {"content", raw}}}));
    EXPECT_TRUE(notices.empty());
}

// Clean (no context) and smart (a context) keep another language; English
// prompts, and the coding assistant's, stay as they were; the text goes as
// it was dictated.
TEST_F(FormatterTest, OnlyAnotherLanguageAddsTheSentenceThatKeepsIt) {
    const std::string raw = "  \u00e4hm, wir deployen morgen mit kube control\n";
    const Json corrections = {{"kube control", "kubectl"}};
    const AppContext context{"kitty", "kitty", "", "terminal", ""};
    const std::string german = "The dictation is in German: keep the text in German and never translate it.";
    struct Case {
        std::optional<AppContext> context;
        bool assist;
        std::string language;
        bool sentence;
    };
    // The sentence is expected only for "de" without assist. An empty language counts as no other
    // language, and assist leaves the sentence out even for German.
    const Case cases[] = {
        {std::nullopt, false, "de", true}, {context, false, "de", true},
        {std::nullopt, false, "en", false}, {context, false, "en", false},
        {context, false, "", false},       {context, true, "de", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.language + (c.context ? " smart" : " clean") + (c.assist ? " assist" : ""));
        api.script({MessagesReply::text("Wir deployen morgen mit kubectl.")});
        // The fake keeps its requests from one case to the next, so each case checks for one more
        // than before and looks at the last.
        const auto before = api.requests().size();
        format(raw, c.context, corrections, c.assist, c.language);
        const auto requests = api.requests();
        ASSERT_EQ(requests.size(), before + 1);
        const Json body = Json::parse(requests.back().body);
        const std::string system = body["system"];
        EXPECT_EQ(system.find(german) != std::string::npos, c.sentence) << system;
        // Finding no German sentence would not rule out some other addition, so here the whole
        // prompt must equal the one built without a language.
        if (!c.sentence) EXPECT_EQ(system, _build_system_prompt(c.context, corrections, c.assist));
        EXPECT_EQ(body["messages"], Json::array({Json{{"role", "user"}, {"content", raw}}}));
    }
    // A sentence of its own just before the closing instruction.
    const auto french = _build_system_prompt(std::nullopt, std::nullopt, false, "fr");
    EXPECT_TRUE(french.ends_with(
        "\n\nThe dictation is in French: keep the text in French and never translate it."
        "\n\nReturn ONLY the cleaned text with no explanation."))
        << french;
}

// Two early exits: empty text gives an empty result, and a missing key gives the raw text back.
// Neither counts as a failure, so there is no error, notice, wait or log line.
TEST_F(FormatterTest, EmptyRawTextAndMissingKeyMakeNoRequest) {
    EXPECT_EQ(format(""), (FormatResult{"", std::nullopt}));
    options.api_key = "";
    EXPECT_EQ(format(kRaw), (FormatResult{kRaw, std::nullopt}));
    EXPECT_EQ(api.request_count(), 0u);
    EXPECT_TRUE(notices.empty());
    EXPECT_TRUE(waits.empty());
    EXPECT_EQ(log().find("[tesk.formatter]"), std::string::npos);
}

// The same 600 ms answer is too late for the first limit of 0.2 s and well within the later one of
// 5 s. The first attempt therefore times out and the second succeeds, which makes two requests and
// one wait. If the first limit applied throughout, the second attempt would time out too.
TEST_F(FormatterTest, LaterAttemptsGetTheLongerTimeOut) {
    const auto answer_in_600ms = [] {
        return MessagesReply::delayed(MessagesReply::text("Fine."), 600ms);
    };
    api.script({answer_in_600ms(), answer_in_600ms()});
    options.first_timeout_s = 0.2;
    options.later_timeout_s = 5.0;
    EXPECT_EQ(format(kRaw), (FormatResult{"Fine.", std::nullopt}));
    EXPECT_EQ(api.request_count(), 2u);
    EXPECT_EQ(waits.size(), 1u);
}

TEST_F(FormatterTest, KeyNeverGoesOverPlainHttpToAnotherHost) {
    // The .invalid ending is reserved and never resolves, so no real host can be reached even if
    // the refusal did not happen.
    options.base_url = "http://api.example.invalid";
    const FormatResult result = format(kRaw);
    EXPECT_EQ(result.text, kRaw);
    ASSERT_TRUE(result.error);
    EXPECT_TRUE(result.error->starts_with("Formatting failed: Refusing to send the API key"))
        << *result.error;
    // The message is shown and logged, so it must not quote the key.
    EXPECT_EQ(result.error->find(kKey), std::string::npos);
    // The refusal is final: a retry would have recorded a wait.
    EXPECT_TRUE(waits.empty());
}

// Calls format_text with the text alone, so the key comes from the resolved configuration and not
// from the fixture's options. With a key configured the call would not take the early exit, hence
// the skip.
TEST_F(FormatterTest, ResolvedConfigurationIsTheDefault) {
    // No key in this test's fresh home or environment: formatting is skipped.
    if (!config::resolved().ANTHROPIC_API_KEY.empty())
        GTEST_SKIP() << "an API key is configured here";
    EXPECT_EQ(format_text(kRaw), (FormatResult{kRaw, std::nullopt}));
}

}  // namespace
}  // namespace tesk::text
