/*
 * Steps through UTF-8 text with a decoder that reports bad bytes as invalid one-byte units instead
 * of replacing them. Measuring, trimming, splitting and case mapping are built on it, and they
 * pass such bytes through unchanged. Trimming, splitting and prefixes return views into the
 * caller's text, so that text must outlive them; case mapping builds new strings, using a private
 * locale beyond ASCII. The two conversions at the end carry bad bytes through code points and
 * back.
 */
#include "core/utf8_text.h"

#include <locale.h>
#include <wctype.h>

namespace tesk {
namespace {

// When valid is false, code_point holds the raw byte and size is 1, so callers must check valid
// before reading code_point as a character.
struct Decoded {
    char32_t code_point;
    size_t size;  // bytes consumed, at least 1
    bool valid;
};

// Decodes the code point at `pos`, rejecting overlong forms, surrogates and
// values above U+10FFFF so that such bytes stay opaque.
Decoded decode_at(std::string_view text, size_t pos) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[pos + i]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80) return {lead, 1, true};
    size_t size = 0;
    char32_t value = 0;
    char32_t minimum = 0;
    if ((lead & 0xE0) == 0xC0) {
        // minimum is the smallest value that needs this many bytes; anything lower is an overlong
        // form.
        size = 2, value = lead & 0x1F, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        size = 3, value = lead & 0x0F, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        size = 4, value = lead & 0x07, minimum = 0x10000;
    } else {
        return {lead, 1, false};
    }
    // Checked before the loop so that continuation bytes are never read past the end of the view.
    if (pos + size > text.size()) return {lead, 1, false};
    for (size_t i = 1; i < size; ++i) {
        if ((byte(i) & 0xC0) != 0x80) return {lead, 1, false};
        value = (value << 6) | (byte(i) & 0x3F);
    }
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
        // Gives up only the lead byte; the next call starts at the byte after it, so ED B2 80, an
        // encoded surrogate, becomes three invalid units.
        return {lead, 1, false};
    }
    return {value, size, true};
}

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// glibc's C.UTF-8 carries the full Unicode case tables; a locale object of our
// own keeps the result independent of whatever setlocale() the toolkit made.
locale_t case_locale() {
    // Created once and kept for the life of the process. A failed newlocale leaves a null locale,
    // which the callers test for before using the _l functions.
    static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
    return locale;
}

char32_t lower_code_point(char32_t cp) {
    // ASCII is handled first, so it works without the locale and skips the library call.
    if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') ? cp + ('a' - 'A') : cp;
    const locale_t locale = case_locale();
    if (locale == locale_t{}) return cp;  // no C.UTF-8: only ASCII is mapped
    return static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), locale));
}

// Sets size whether or not a space is found, because the callers' loops advance by it.
bool space_at(std::string_view text, size_t pos, size_t& size) {
    const Decoded d = decode_at(text, pos);
    size = d.size;
    // The valid test is needed: a stray byte 0x85 or 0xA0 has a raw value equal to a space's code
    // point and would otherwise be cut away.
    return d.valid && is_unicode_space(d.code_point);
}

}  // namespace

Utf8Char utf8_decode_at(std::string_view text, size_t pos) {
    const Decoded d = decode_at(text, pos);
    return {d.code_point, d.size, d.valid};
}

// An invalid byte counts as one character.
size_t utf8_length(std::string_view text) {
    size_t count = 0;
    for (size_t pos = 0; pos < text.size(); pos += decode_at(text, pos).size) ++count;
    return count;
}

// Stops at the end of the text if count is larger, and never cuts through a valid sequence.
std::string_view utf8_prefix(std::string_view text, size_t count) {
    size_t pos = 0;
    for (size_t n = 0; n < count && pos < text.size(); ++n) pos += decode_at(text, pos).size;
    return text.substr(0, pos);
}

// Accepts the same set as unicode::is_space; change both together, or the two sets of helpers will
// split the same text differently.
bool is_unicode_space(char32_t cp) {
    switch (cp) {
        case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D:
        case 0x1C: case 0x1D: case 0x1E: case 0x1F: case 0x20:
        case 0x85: case 0xA0: case 0x1680:
        case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return cp >= 0x2000 && cp <= 0x200A;
    }
}

std::string_view strip_unicode_space(std::string_view text) {
    size_t begin = 0;
    size_t size = 0;
    while (begin < text.size() && space_at(text, begin, size)) begin += size;
    // Scan forward so that multi-byte spaces at the end are found without
    // decoding backwards; `end` marks the byte after the last non-space.
    size_t end = begin;
    // For " a b " begin is 1 and end moves to 2 after a, then to 4 after b, giving "a b". A blank
    // text never moves end, so the view is empty.
    for (size_t pos = begin; pos < text.size(); pos += size) {
        if (!space_at(text, pos, size)) end = pos + size;
    }
    return text.substr(begin, end - begin);
}

std::vector<std::string_view> split_unicode_space(std::string_view text) {
    std::vector<std::string_view> words;
    // npos means that no word is open; otherwise start is the offset of the open word's first
    // byte.
    size_t start = std::string_view::npos;
    size_t size = 0;
    for (size_t pos = 0; pos < text.size(); pos += size) {
        if (space_at(text, pos, size)) {
            // Closes a word only if one is open, so runs of spaces and leading spaces add no empty
            // words.
            if (start != std::string_view::npos) words.push_back(text.substr(start, pos - start));
            start = std::string_view::npos;
        } else if (start == std::string_view::npos) {
            start = pos;
        }
    }
    // A word that reaches the end of the text has no space after it to close it.
    if (start != std::string_view::npos) words.push_back(text.substr(start));
    return words;
}

// Maps one code point to one code point, but the byte length can change: U+023A takes two bytes
// and its lower case U+2C65 three. Offsets into the input therefore may not fit the result.
std::string to_lower_unicode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t pos = 0; pos < text.size();) {
        const Decoded d = decode_at(text, pos);
        if (d.valid) {
            append_utf8(out, lower_code_point(d.code_point));
        } else {
            // Copied as a raw byte; append_utf8 would turn it into a two-byte character.
            out += text[pos];
        }
        pos += d.size;
    }
    return out;
}

// One code point in, one out, so ß is not expanded to SS.
std::string to_upper_unicode(std::string_view text) {
    const locale_t locale = case_locale();
    std::string out;
    out.reserve(text.size());
    for (size_t pos = 0; pos < text.size();) {
        const Decoded d = decode_at(text, pos);
        if (!d.valid) {
            // Without the locale only a to z are mapped; other characters are written back as they
            // were.
            out += text[pos];
        } else if (d.code_point < 0x80 || locale == locale_t{}) {
            const char32_t cp = d.code_point;
            append_utf8(out, (cp >= 'a' && cp <= 'z') ? cp - ('a' - 'A') : cp);
        } else {
            append_utf8(out, static_cast<char32_t>(
                                 towupper_l(static_cast<wint_t>(d.code_point), locale)));
        }
        pos += d.size;
    }
    return out;
}

bool is_unicode_upper(char32_t cp) {
    if (cp < 0x80) return cp >= 'A' && cp <= 'Z';
    const locale_t locale = case_locale();
    // Without the locale this answers false for everything beyond ASCII, as is_unicode_lower does.
    return locale != locale_t{} && iswupper_l(static_cast<wint_t>(cp), locale);
}

bool is_unicode_lower(char32_t cp) {
    if (cp < 0x80) return cp >= 'a' && cp <= 'z';
    const locale_t locale = case_locale();
    return locale != locale_t{} && iswlower_l(static_cast<wint_t>(cp), locale);
}

std::u32string utf8_to_code_points(std::string_view text) {
    std::u32string out;
    out.reserve(text.size());
    for (size_t pos = 0; pos < text.size();) {
        const Decoded d = decode_at(text, pos);
        // An invalid byte is at least 0x80, so it lands in U+DC80 to U+DCFF: 0xFF becomes U+DCFF.
        // The decoder rejects encoded surrogates, so no valid character can collide with this
        // range.
        out += d.valid ? d.code_point : 0xDC00 + static_cast<unsigned char>(text[pos]);
        pos += d.size;
    }
    return out;
}

// Reverses utf8_to_code_points byte for byte, so the result is malformed UTF-8 wherever the source
// was.
std::string utf8_from_code_points(std::u32string_view code_points) {
    std::string out;
    out.reserve(code_points.size());
    for (const char32_t cp : code_points) {
        // Must come before append_utf8, which would write these values as three-byte sequences.
        if (cp >= 0xDC80 && cp <= 0xDCFF) {
            out += static_cast<char>(cp - 0xDC00);  // an invalid byte kept as it was
        } else {
            append_utf8(out, cp);
        }
    }
    return out;
}

}  // namespace tesk
