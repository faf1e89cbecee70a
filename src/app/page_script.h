#pragma once
// Building the scripts the native side evaluates in the page: function calls
// with JSON string arguments, fixed-decimal numbers and banner objects.
// Any thread.

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace tesk::app::page {

// `text` as a JSON string literal with every non-ASCII character escaped.
std::string json_string(std::string_view text);

// A fixed text as a single-quoted literal (fixed texts hold no quotes).
std::string quoted(std::string_view fixed_text);

// `value` with exactly `decimals` decimals, whatever the process locale.
std::string fixed(double value, int decimals);

// "name(arg1, arg2)" from already-written argument literals.
std::string call(std::string_view function, std::initializer_list<std::string> arguments = {});

// One banner object literal, written without spaces with unquoted keys in
// the order variant, title, description, autoHide, icon. Literals are
// written as given: quote fixed texts with quoted() and failure texts with
// json_string().
struct Banner {
    std::string variant_literal;
    std::string title_literal;
    std::optional<std::string> description_literal;
    int auto_hide_ms = 0;
    std::optional<std::string> icon_literal;
};
std::string show_banner(const Banner& banner);

// Inline SVG icons for banners, as single-quoted literals.
extern const char* const MICROPHONE_ICON;
extern const char* const ALERT_CIRCLE_ICON;

}  // namespace tesk::app::page
