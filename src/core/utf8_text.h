#pragma once
// Unicode-aware text rules on UTF-8 strings, with the meanings users see in
// the app: a "character" is a code point, white space is Unicode white space,
// lower-casing follows the Unicode case tables. Independent of the process
// locale (GTK changes it). Any thread.
//
// Bytes that are not valid UTF-8 count as one character each and pass through
// every operation unchanged.

#include <string>
#include <string_view>
#include <vector>

namespace tesk {

// Number of code points.
size_t utf8_length(std::string_view text);

// The first `count` code points of `text`.
std::string_view utf8_prefix(std::string_view text, size_t count);

// One code point decoded from UTF-8. An invalid byte decodes as itself with
// size 1 and valid false.
struct Utf8Char {
    char32_t code_point;
    size_t size;  // bytes it takes, at least 1
    bool valid;
};

// The code point that starts at byte `pos` (< text.size()).
Utf8Char utf8_decode_at(std::string_view text, size_t pos);

// White space in Unicode's sense: the ASCII separators (tab, line feed,
// vertical tab, form feed, carriage return, 0x1C–0x1F, space), NEL, no-break
// space and the Unicode space and line/paragraph separators.
bool is_unicode_space(char32_t code_point);

// `text` without leading and trailing white space.
std::string_view strip_unicode_space(std::string_view text);

// The words of `text`: the non-empty runs between white space.
std::vector<std::string_view> split_unicode_space(std::string_view text);

// `text` with every code point mapped to its simple Unicode lower-case form.
std::string to_lower_unicode(std::string_view text);

// `text` with every code point mapped to its simple Unicode upper-case form.
std::string to_upper_unicode(std::string_view text);

// Unicode letter case of one code point (false for uncased characters).
bool is_unicode_upper(char32_t code_point);
bool is_unicode_lower(char32_t code_point);

// The code points of `text`, for algorithms that index characters. An invalid
// byte b becomes the lone surrogate U+DC00 + b, which valid UTF-8 never
// yields, so that utf8_from_code_points gives the original bytes back.
std::u32string utf8_to_code_points(std::string_view text);
std::string utf8_from_code_points(std::u32string_view code_points);

}  // namespace tesk
