#pragma once
// URL helpers shared by every network caller: the secure-or-loopback rule, a
// form of a URL that is safe to log, and building addresses from configured
// base URLs. Pure functions; any thread.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tesk::net {

// True for https URLs, and for http URLs whose host is a loopback address
// (127.0.0.0/8, ::1, "localhost"): the addresses to which a secret may be sent
// and to which redirects are followed. False for anything unparsable.
bool is_secure_or_loopback(std::string_view url);

// Whether a redirect from `from` to `to` may be followed: `to` is secure or
// loopback, and an https address never hands over to a plain http one, not
// even on this machine.
bool redirect_allowed(std::string_view from, std::string_view to);

// True when the URL's host is a loopback address.
bool is_loopback(std::string_view url);

// The URL without user information, query or fragment ("https://host:port/path"),
// for log lines and messages: queries and user parts can carry tokens.
// Returns "<invalid URL>" for anything unparsable.
std::string loggable_url(std::string_view url);

// True when both URLs have the same scheme, host and port.
bool same_origin(std::string_view a, std::string_view b);

// `base` + "/" + `path` with exactly one slash between them, whatever slashes
// the configured base URL ends with or the path starts with.
std::string join_url(std::string_view base, std::string_view path);

// `url` with the parameters appended as a query, each name and value
// percent-encoded ("?a=1&b=x%20y", or "&…" when the URL already has a query).
std::string with_query(std::string url,
                       const std::vector<std::pair<std::string, std::string>>& parameters);

}  // namespace tesk::net
