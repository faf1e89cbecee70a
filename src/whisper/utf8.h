#pragma once
// Small UTF-8 helpers for the tokenizer. Pure functions; any thread.

#include <string>
#include <string_view>
#include <vector>

namespace tesk::whisper {

// The UTF-8 bytes of one code point.
std::string utf8_encode(char32_t code_point);

// The code points of valid UTF-8 text; an invalid byte is returned as U+FFFD.
std::vector<char32_t> utf8_code_points(std::string_view text);

// `bytes` as valid UTF-8: each maximal invalid subsequence becomes one U+FFFD
// (the W3C/WHATWG practice, which Rust's from_utf8_lossy follows too).
std::string utf8_lossy(std::string_view bytes);

}  // namespace tesk::whisper
