/*
 * Converts between UTF-8 bytes and code points, putting U+FFFD in place of malformed input. Both
 * readers loop over one decoder, which takes the sequence length and the second byte's range from
 * the lead byte, checks the bytes that follow, and reports how many it used and whether they were
 * valid. That count is at least 1, so the loops always move on. No state is kept between calls.
 */
#include "whisper/utf8.h"

namespace tesk::whisper {

namespace {

constexpr char32_t REPLACEMENT = 0xFFFD;

struct Lead {
    int length;         // bytes in the whole sequence, 0 for an invalid lead
    unsigned char low;  // range allowed for the second byte
    unsigned char high;
};

// The second byte's range excludes overlong forms, surrogates and code
// points above U+10FFFF, so every accepted sequence is a valid scalar value.
Lead classify(unsigned char byte) {
    if (byte >= 0xC2 && byte <= 0xDF) return {2, 0x80, 0xBF};
    if (byte == 0xE0) return {3, 0xA0, 0xBF};
    // Has to come before the E1..EF test below, whose range contains ED: with the order swapped,
    // ED A0 80, a surrogate, would be accepted.
    if (byte == 0xED) return {3, 0x80, 0x9F};
    if (byte >= 0xE1 && byte <= 0xEF) return {3, 0x80, 0xBF};
    if (byte == 0xF0) return {4, 0x90, 0xBF};
    if (byte >= 0xF1 && byte <= 0xF3) return {4, 0x80, 0xBF};
    if (byte == 0xF4) return {4, 0x80, 0x8F};
    return {0, 0, 0};
}

// Decodes one code point at `i`; returns the bytes consumed (at least 1) and
// sets `valid` to false when they form an invalid (maximal) subsequence.
size_t decode_one(std::string_view bytes, size_t i, char32_t& code_point, bool& valid) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    valid = true;
    if (lead < 0x80) {
        code_point = lead;
        return 1;
    }
    const auto info = classify(lead);
    // A continuation byte without a lead (80..BF), C0, C1 or F5..FF: only this byte is used up,
    // and decoding restarts at the next one.
    if (info.length == 0) {
        valid = false;
        return 1;
    }
    // Keeps the lead's payload bits: length 3 gives the mask 0xFF >> 4 = 0x0F. E2 82 AC starts as
    // 0x2, grows to 0x82 and ends as 0x20AC.
    code_point = lead & (0xFF >> (info.length + 1));
    for (int k = 1; k < info.length; ++k) {
        if (i + k >= bytes.size()) {
            valid = false;
            return k;
        }
        const auto next = static_cast<unsigned char>(bytes[i + k]);
        const unsigned char low = k == 1 ? info.low : 0x80;
        const unsigned char high = k == 1 ? info.high : 0xBF;
        // The offending byte is not consumed, as it may start a sequence of its own: E2 82 41
        // returns 2 here, and the next call decodes 41 as 'A'.
        if (next < low || next > high) {
            valid = false;
            return k;
        }
        code_point = (code_point << 6) | (next & 0x3F);
    }
    return info.length;
}

}  // namespace

// Does not check its argument, so the caller must pass a scalar value. U+FFFD takes the three-byte
// branch and gives EF BF BD.
std::string utf8_encode(char32_t code_point) {
    std::string out;
    if (code_point < 0x80) {
        out.push_back(static_cast<char>(code_point));
    } else if (code_point < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (code_point >> 6)));
        out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
    } else if (code_point < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (code_point >> 12)));
        out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (code_point >> 18)));
        out.push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
    }
    return out;
}

std::vector<char32_t> utf8_code_points(std::string_view text) {
    std::vector<char32_t> out;
    for (size_t i = 0; i < text.size();) {
        char32_t code_point = 0;
        bool valid = true;
        i += decode_one(text, i, code_point, valid);
        out.push_back(valid ? code_point : REPLACEMENT);
    }
    return out;
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    // Enough for valid input; a lone invalid byte grows to three, so the string may still
    // reallocate.
    out.reserve(bytes.size());
    for (size_t i = 0; i < bytes.size();) {
        char32_t code_point = 0;
        bool valid = true;
        const auto used = decode_one(bytes, i, code_point, valid);
        if (valid)
            out.append(bytes.substr(i, used));
        else
            out += utf8_encode(REPLACEMENT);
        i += used;
    }
    return out;
}

}  // namespace tesk::whisper
