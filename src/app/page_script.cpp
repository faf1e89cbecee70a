/*
 * Assembles scripts as plain text and, in the other direction, cuts scripts and error messages
 * down to a short name. `call` only joins its pieces and expects arguments already written as
 * literals, while `show_banner` quotes its texts itself.
 */
#include "app/page_script.h"

#include <fmt/format.h>

#include "core/json_file.h"

namespace tesk::app::page {

std::string json_string(std::string_view text) {
    // Bytes that are not UTF-8 become the replacement character; the default handler would throw.
    return Json(std::string(text)).dump(-1, ' ', /*ensure_ascii=*/true, Json::error_handler_t::replace);
}

std::string json_literal(const Json& value) {
    return value.dump(-1, ' ', /*ensure_ascii=*/true, Json::error_handler_t::replace);
}

std::string fixed(double value, int decimals) {
    // `fixed(3, 2)` gives `3.00`; without the `L` option fmt ignores the locale and writes a
    // point.
    return fmt::format("{:.{}f}", value, decimals);
}

std::string call(std::string_view function, std::initializer_list<std::string> arguments) {
    std::string script(function);
    script += '(';
    bool first = true;
    for (const auto& argument : arguments) {
        if (!first) script += ", ";
        script += argument;
        first = false;
    }
    script += ')';
    return script;
}

std::string show_banner(const Banner& banner) {
    std::string object =
        "{variant:" + json_string(banner.variant) + ",title:" + json_string(banner.title);
    // An absent description or icon leaves its key out altogether; it is not written as null.
    if (banner.description) object += ",description:" + json_string(*banner.description);
    object += fmt::format(",autoHide:{}", banner.auto_hide_ms);
    if (banner.icon) object += ",icon:" + json_string(*banner.icon);
    object += "}";
    return "showBanner(" + object + ")";
}

// Adjacent literals are joined at compile time, so each icon below is one complete string.
#define TESK_SVG_OPEN                                                                    \
    "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 24 24\" fill=\"none\" "     \
    "stroke=\"currentColor\" stroke-width=\"2\" stroke-linecap=\"round\" stroke-linejoin=\"round\">"

const char* const MICROPHONE_ICON = TESK_SVG_OPEN
    "<path d=\"M12 2a3 3 0 0 0-3 3v7a3 3 0 0 0 6 0V5a3 3 0 0 0-3-3z\"/>"
    "<path d=\"M19 10v2a7 7 0 0 1-14 0v-2\"/>"
    "<line x1=\"12\" y1=\"19\" x2=\"12\" y2=\"22\"/></svg>";

const char* const CHECK_CIRCLE_ICON = TESK_SVG_OPEN
    "<path d=\"M22 11.08V12a10 10 0 1 1-5.93-9.14\"/>"
    "<polyline points=\"22 4 12 14.01 9 11.01\"/></svg>";

const char* const ALERT_CIRCLE_ICON = TESK_SVG_OPEN
    "<circle cx=\"12\" cy=\"12\" r=\"10\"/>"
    "<line x1=\"12\" y1=\"8\" x2=\"12\" y2=\"12\"/>"
    "<line x1=\"12\" y1=\"16\" x2=\"12.01\" y2=\"16\"/></svg>";

#undef TESK_SVG_OPEN

namespace {

bool is_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$';
}

// The leading run of name characters (and dots, when `dotted`), at most 64.
std::string_view leading_name(std::string_view text, bool dotted) {
    size_t length = 0;
    while (length < text.size() && length < 64 && (is_name_char(text[length]) || (dotted && text[length] == '.')))
        ++length;
    return text.substr(0, length);
}

}  // namespace

std::string function_name(std::string_view script) {
    const auto name = leading_name(script, /*dotted=*/true);
    // `page.show(1)` gives `page.show`, while `(x)` and `3+4` give `script`.
    if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return "script";
    return std::string(name);
}

std::string error_kind(std::string_view message) {
    const auto kind = leading_name(message, /*dotted=*/false);
    // The colon must follow at once: `TypeError: x` gives `TypeError`, but `TypeError in x` and
    // `Oops: x` give `error`. At the end of the message substr returns an empty text, so a bare
    // `TypeError` gives `error` too.
    if (!kind.ends_with("Error") || message.substr(kind.size(), 1) != ":") return "error";
    return std::string(kind);
}

}  // namespace tesk::app::page
