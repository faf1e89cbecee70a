#pragma once
// Building the scripts the native side evaluates in the page: function calls
// whose arguments are JSON literals, fixed-decimal numbers and banner objects.
// Every text that reaches a script goes through json_string, so quotes,
// backslashes and line breaks in it can never break the script. Any thread.

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "core/json_file.h"

namespace tesk::app::page {

// `text` as a JSON string literal with every non-ASCII character escaped.
std::string json_string(std::string_view text);

// `value` with exactly `decimals` decimals, whatever the process locale.
std::string fixed(double value, int decimals);

// Any JSON value as a script literal, in ASCII (bytes that are not UTF-8
// replaced).
std::string json_literal(const Json& value);

// "name(arg1, arg2)" from already-written argument literals.
std::string call(std::string_view function, std::initializer_list<std::string> arguments = {});

// The page function a script calls ("addTranscript" of "addTranscript({...})"),
// without any of its arguments, which may hold the user's words; "script" when
// the script does not begin with a name.
std::string function_name(std::string_view script);

// The kind of a script error ("TypeError" of "TypeError: … (evaluating '…')"),
// without the rest of the message, which can quote the script; "error" when the
// message does not begin with one.
std::string error_kind(std::string_view message);

// One banner object literal, written without spaces with unquoted keys in
// the order variant, title, description, autoHide, icon; every text is
// written as a JSON string.
struct Banner {
    std::string variant;
    std::string title;
    std::optional<std::string> description;
    int auto_hide_ms = 0;
    std::optional<std::string> icon;  // inline SVG markup
};
std::string show_banner(const Banner& banner);

// Inline SVG icons for banners.
extern const char* const MICROPHONE_ICON;
extern const char* const ALERT_CIRCLE_ICON;
extern const char* const CHECK_CIRCLE_ICON;

}  // namespace tesk::app::page
