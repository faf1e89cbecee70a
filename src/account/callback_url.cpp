/*
 * Reads the parameters out of a sign-in link without changing the link. callback_parameters cuts
 * the URL at its fragment and query marks, parse_parameters splits the chosen part into pairs, and
 * percent_decode decodes each name and value.
 */
#include "account/callback_url.h"

#include <algorithm>
#include <optional>

namespace tesk::account {
namespace {

// An empty result means "not a hex digit"; the digit 0 is a present value of 0, so callers test
// for presence, not for the number.
std::optional<int> hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return std::nullopt;
}

// A "%" not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            out += ' ';
        } else if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) && hex_value(text[i + 2])) {
            // "%41" gives 4 * 16 + 1 = 65, the letter A; the skip below then passes over both
            // digits.
            out += static_cast<char>(*hex_value(text[i + 1]) * 16 + *hex_value(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

}  // namespace

UrlParameters parse_parameters(std::string_view text) {
    UrlParameters parameters;
    while (!text.empty()) {
        const size_t end = std::min(text.find('&'), text.size());
        const std::string_view pair = text.substr(0, end);
        // The last pair has no "&" after it, so end + 1 would run past the text; remove_prefix
        // must not be given more than the size.
        text.remove_prefix(std::min(end + 1, text.size()));
        const size_t equals = pair.find('=');
        if (equals == std::string_view::npos) continue;
        // Decoding comes after splitting, so an encoded "%26" or "%3D" ends up inside the value
        // instead of dividing it.
        const std::string value = percent_decode(pair.substr(equals + 1));
        if (value.empty()) continue;
        parameters.emplace(percent_decode(pair.substr(0, equals)), value);  // keeps the first
    }
    return parameters;
}

UrlParameters callback_parameters(std::string_view url) {
    const size_t hash = url.find('#');
    // Cutting at "#" first keeps a "?" inside the fragment from being taken for the query. Without
    // a "#", this is the whole link.
    const std::string_view before_fragment = url.substr(0, hash);
    if (hash != std::string_view::npos) {
        auto from_fragment = parse_parameters(url.substr(hash + 1));
        auto token = from_fragment.find("access_token");
        if (token != from_fragment.end() && !token->second.empty()) return from_fragment;
    }
    const size_t question = before_fragment.find('?');
    if (question == std::string_view::npos) return {};
    return parse_parameters(before_fragment.substr(question + 1));
}

std::string link_for_log(std::string_view url) {
    // A missing mark is npos, the largest size_t, so min picks whichever mark comes first, or
    // keeps the whole link when there is neither.
    return std::string(url.substr(0, std::min(url.find('?'), url.find('#'))));
}

}  // namespace tesk::account
