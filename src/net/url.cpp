/*
 * Answers questions about URLs and builds new ones, leaving the parsing to libcurl's URL API. The
 * checks parse their text into an owned handle, fetch single parts as copies and compare those;
 * text that does not parse gets false or a placeholder. join_url() and with_query() work on plain
 * text without parsing it. No state outlives a call.
 */
#include "net/url.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <memory>
#include <optional>

namespace tesk::net {
namespace {

struct CurlUrlDeleter {
    void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};
using CurlUrl = std::unique_ptr<CURLU, CurlUrlDeleter>;

// With flags 0 a scheme is required: "example.com/x" is refused, not completed by a guess. nullopt
// also covers a handle that could not be allocated.
std::optional<CurlUrl> parse(std::string_view url) {
    CurlUrl handle(curl_url());
    if (!handle) return std::nullopt;
    const std::string text(url);
    if (curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK)
        return std::nullopt;
    return handle;
}

// Copies the text because libcurl allocates it and wants it back through curl_free. A part the URL
// does not have gives nullopt.
std::optional<std::string> part(CURLU* handle, CURLUPart which, unsigned flags = 0) {
    char* value = nullptr;
    if (curl_url_get(handle, which, &value, flags) != CURLUE_OK || value == nullptr) {
        return std::nullopt;
    }
    std::string result(value);
    curl_free(value);
    return result;
}

std::string lower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

bool is_loopback_host(std::string host) {
    host = lower(std::move(host));
    if (host == "localhost") return true;
    // An IPv6 host comes in brackets, which inet_pton does not accept: "[::1]" becomes "::1".
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    in_addr v4{};
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
        return (ntohl(v4.s_addr) >> 24) == 127;
    }
    in6_addr v6{};
    if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
        if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
        return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
    }
    return false;
}

bool is_unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

std::string percent_encode(std::string_view text) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    // Works on bytes, so a space becomes %20 and a two-byte UTF-8 letter two escapes. The unsigned
    // type keeps the index c >> 4 within 0 to 15.
    for (unsigned char c : text) {
        if (is_unreserved(c)) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(HEX[c >> 4]);
            out.push_back(HEX[c & 0x0F]);
        }
    }
    return out;
}

}  // namespace

bool is_loopback(std::string_view url) {
    auto handle = parse(url);
    if (!handle) return false;
    auto host = part(handle->get(), CURLUPART_HOST);
    return host && is_loopback_host(*host);
}

bool is_secure_or_loopback(std::string_view url) {
    auto handle = parse(url);
    if (!handle) return false;
    const auto scheme = part(handle->get(), CURLUPART_SCHEME);
    const auto host = part(handle->get(), CURLUPART_HOST);
    if (!scheme || !host) return false;
    if (*scheme == "https") return true;
    return *scheme == "http" && is_loopback_host(*host);
}

bool redirect_allowed(std::string_view from, std::string_view to) {
    if (!is_secure_or_loopback(to)) return false;
    auto origin = parse(from);
    auto target = parse(to);
    if (!origin || !target) return false;
    const auto from_scheme = part(origin->get(), CURLUPART_SCHEME);
    const auto to_scheme = part(target->get(), CURLUPART_SCHEME);
    return !(from_scheme == "https" && to_scheme != "https");
}

std::string loggable_url(std::string_view url) {
    auto handle = parse(url);
    if (!handle) return "<invalid URL>";
    for (CURLUPart drop : {CURLUPART_USER, CURLUPART_PASSWORD, CURLUPART_OPTIONS, CURLUPART_QUERY,
                           CURLUPART_FRAGMENT}) {
        // A null value clears the part; the URL is then put together again from what remains.
        curl_url_set(handle->get(), drop, nullptr, 0);
    }
    return part(handle->get(), CURLUPART_URL).value_or("<invalid URL>");
}

bool same_origin(std::string_view a, std::string_view b) {
    auto first = parse(a);
    auto second = parse(b);
    if (!first || !second) return false;
    for (CURLUPart which : {CURLUPART_SCHEME, CURLUPART_HOST, CURLUPART_PORT}) {
        auto x = part(first->get(), which, CURLU_DEFAULT_PORT);
        auto y = part(second->get(), which, CURLU_DEFAULT_PORT);
        if (!x || !y || lower(*x) != lower(*y)) return false;
    }
    return true;
}

std::string join_url(std::string_view base, std::string_view path) {
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    std::string joined(base);
    joined += '/';
    joined += path;
    return joined;
}

std::string with_query(std::string url,
                       const std::vector<std::pair<std::string, std::string>>& parameters) {
    bool first = url.find('?') == std::string::npos;
    for (const auto& [name, value] : parameters) {
        url += first ? '?' : '&';
        first = false;
        url += percent_encode(name);
        url += '=';
        url += percent_encode(value);
    }
    return url;
}

}  // namespace tesk::net
