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

}  // namespace tesk
