/*
 * Pins the exact script text that the application sends to its page, and the short labels it draws
 * from scripts and error messages. Literals, calls and banners are compared character by
 * character, because the page runs this text as code.
 */
#include "app/page_script.h"

#include <gtest/gtest.h>

namespace tesk::app::page {
namespace {

TEST(PageScriptTest, FunctionNameAndErrorKindLeaveTheWordsOut) {
    // A name counts only when the script opens with a dotted identifier and a bracket. Even
    // leading spaces give the neutral "script".
    const std::pair<std::string, std::string> names[] = {
        {R"(addTranscript("my words", false, 1.5))", "addTranscript"},
        {"showOnboarding()", "showOnboarding"},
        {"window.bridge.ready()", "window.bridge.ready"},
        {"  addTranscript(1)", "script"},
        {R"("quoted words")", "script"},
        {"1 + 1", "script"},
        {"", "script"},
    };
    for (const auto& [script, name] : names) EXPECT_EQ(function_name(script), name) << script;

    // A colon alone is not enough: "secret words" before one still becomes "error", so no text of
    // the message gets through.
    const std::pair<std::string, std::string> kinds[] = {
        {"SyntaxError: Unexpected identifier 'secret'", "SyntaxError"},
        {"TypeError: undefined is not an object (evaluating 'x.secret')", "TypeError"},
        {"ReferenceError: Can't find variable: addTranscript", "ReferenceError"},
        {"secret words: and more", "error"},
        {"Error", "error"},
        {"", "error"},
    };
    for (const auto& [message, kind] : kinds) EXPECT_EQ(error_kind(message), kind) << message;
}

TEST(PageScriptTest, JsonStringsEscapeEverythingOutsideAscii) {
    // U+1F600 lies beyond 16 bits and becomes the surrogate pair d83d, de00. The expected side is
    // a raw string, so its escapes are compared as typed.
    EXPECT_EQ(json_string("a \"b\"\n\u2014 \U0001F600"), R"("a \"b\"\n\u2014 \ud83d\ude00")");
    EXPECT_EQ(json_string("</script>"), R"("</script>")");
}

TEST(PageScriptTest, NumbersIgnoreTheLocale) {
    // 1.25 is exact in binary and the tie goes to the even digit, giving 1.2.
    EXPECT_EQ(fixed(1.25, 1), "1.2");
    EXPECT_EQ(fixed(0.00005, 4), "0.0001");
    EXPECT_EQ(fixed(3, 1), "3.0");
    // Arguments are joined as they stand; quoting them is up to the caller.
    EXPECT_EQ(call("f", {"1", "'x'"}), "f(1, 'x')");
    EXPECT_EQ(call("showMicModeHint"), "showMicModeHint()");
}

TEST(PageScriptTest, BannerKeysInOrderWithoutSpaces) {
    EXPECT_EQ(show_banner({"warning", "T", "d", 4000, std::nullopt}),
              R"(showBanner({variant:"warning",title:"T",description:"d",autoHide:4000}))");
    EXPECT_EQ(show_banner({"success", "T", std::nullopt, 3000, "<svg/>"}),
              R"(showBanner({variant:"success",title:"T",autoHide:3000,icon:"<svg/>"}))");
}

// A quote, a backslash or a line break in any text must not end the literal early.
TEST(PageScriptTest, BannerTextsCannotBreakTheScript) {
    EXPECT_EQ(
        show_banner({"success", "You're Up to Date", "C:\\tmp\n'x'", 0, std::nullopt}),
        R"(showBanner({variant:"success",title:"You're Up to Date",description:"C:\\tmp\n'x'",autoHide:0}))");
}

}  // namespace
}  // namespace tesk::app::page
