#pragma once
// Unicode helpers for UTF-8 text: "characters" are code points, and white
// space is Unicode white space, not just ASCII. Any thread.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tesk::unicode {

// The code points of `text`; a malformed byte decodes as U+FFFD.
std::u32string decode(std::string_view text);
std::string encode(std::u32string_view code_points);

// Number of code points.
size_t length(std::string_view text);

// The first `count` code points of `text`.
std::string prefix(std::string_view text, size_t count);

// Unicode white space (the characters a text's split() on white space cuts at).
bool is_space(char32_t c);

// The words of `text` separated by runs of white space; none for blank text.
std::vector<std::string> split_words(std::string_view text);

// `text` without leading and trailing white space.
std::string strip(std::string_view text);

}  // namespace tesk::unicode
