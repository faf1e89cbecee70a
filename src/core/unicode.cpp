/*
 * Walks UTF-8 text one code point at a time through next, which moves a byte index forward by at
 * least one, so the loops here end on malformed input too. decode replaces bad bytes with U+FFFD,
 * while the functions that return parts of a text copy the source bytes unchanged. White space is
 * judged on the decoded code point.
 */
#include "core/unicode.h"

namespace tesk::unicode {
namespace {

constexpr char32_t REPLACEMENT = 0xFFFD;

// Decodes one code point at `i`, advancing it; malformed input yields
// U+FFFD and skips one byte.
char32_t next(std::string_view text, size_t& i) {
    // char may be signed, so bytes from 0x80 up must become unsigned before the comparisons and
    // shifts.
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    int extra;
    char32_t value;
    if (lead < 0x80) {
        ++i;
        return lead;
    } else if ((lead & 0xE0) == 0xC0) {
        extra = 1;
        value = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        extra = 2;
        value = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        extra = 3;
        value = lead & 0x07;
    } else {
        ++i;
        return REPLACEMENT;
    }
    // The last byte needed is at i + extra. A sequence cut off by the end of the text is consumed
    // byte by byte: a final E2 82 gives two U+FFFD.
    if (i + extra >= text.size()) {
        ++i;
        return REPLACEMENT;
    }
    for (int k = 1; k <= extra; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) {
            ++i;
            return REPLACEMENT;
        }
        // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
        value = (value << 6) | (byte(i + k) & 0x3F);
    }
    static constexpr char32_t kMinimum[] = {0, 0x80, 0x800, 0x10000};
    // Rejects overlong forms, surrogates and values beyond Unicode. C0 80 would give 0, below the
    // two-byte minimum 0x80, so it becomes two U+FFFD instead.
    if (value < kMinimum[extra] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
        ++i;
        return REPLACEMENT;
    }
    i += extra + 1;
    return value;
}

void append(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

}  // namespace

std::u32string decode(std::string_view text) {
    std::u32string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) out += next(text, i);
    return out;
}

// Not an exact inverse of decode: a byte that was malformed comes back as the three bytes of
// U+FFFD.
std::string encode(std::u32string_view code_points) {
    std::string out;
    out.reserve(code_points.size());
    for (char32_t c : code_points) append(out, c);
    return out;
}

size_t length(std::string_view text) {
    size_t count = 0;
    for (size_t i = 0; i < text.size(); ++count) next(text, i);
    return count;
}

// Cuts only between decoded steps, so no valid sequence is split; a count beyond the end returns
// the whole text.
std::string prefix(std::string_view text, size_t count) {
    size_t i = 0;
    for (size_t n = 0; n < count && i < text.size(); ++n) next(text, i);
    return std::string(text.substr(0, i));
}

bool is_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 ||
           c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
           c == 0x202F || c == 0x205F || c == 0x3000;
}

std::vector<std::string> split_words(std::string_view text) {
    std::vector<std::string> words;
    std::string current;
    for (size_t i = 0; i < text.size();) {
        const size_t start = i;
        const char32_t c = next(text, i);
        if (is_space(c)) {
            if (!current.empty()) words.push_back(std::move(current));
            // A moved-from string has an unspecified value, so it is cleared before the next word.
            current.clear();
        } else {
            // Copies the original bytes rather than re-encoding c, which keeps malformed bytes as
            // they were.
            current.append(text.substr(start, i - start));
        }
    }
    if (!current.empty()) words.push_back(std::move(current));
    return words;
}

std::string strip(std::string_view text) {
    size_t begin = 0, end = text.size();
    for (size_t i = 0; i < text.size();) {
        const size_t start = i;
        if (!is_space(next(text, i))) {
            begin = start;
            break;
        }
        // Moves past this space, so a blank text leaves begin at text.size() and gives an empty
        // result below.
        begin = i;
    }
    for (size_t i = begin; i < text.size();) {
        const char32_t c = next(text, i);
        // end follows the last non-space, so spaces inside the text stay.
        if (!is_space(c)) end = i;
    }
    if (begin >= text.size()) return "";
    return std::string(text.substr(begin, end - begin));
}

}  // namespace tesk::unicode
