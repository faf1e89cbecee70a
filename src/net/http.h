#pragma once
// The one HTTP(S) client of Tesk, on libcurl. TLS is verified against the
// bundle named by SSL_CERT_FILE (else the system's), redirects are followed
// only to https or loopback addresses and never from https to http, a body
// held in memory has a maximum size, and every failure is an exception of
// the kind in net/errors.h. `_net_lock` serialises the opening of backend
// requests. Any thread; each call blocks its thread until the transfer ends.

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/errors.h"

namespace tesk::net {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Default time-out of backend requests, in seconds.
inline constexpr double URLOPEN_TIMEOUT_S = 10.0;
// Hops followed before a request fails with "Too many redirects".
inline constexpr int MAX_REDIRECTS = 10;
// The largest answer body held in memory unless a request allows another
// size: the JSON replies of the backend, the model host and the Messages API.
// Files are streamed to disk instead (net/download.h).
inline constexpr std::size_t MAX_JSON_BODY_BYTES = 4 * 1024 * 1024;

enum class Redirects {
    follow,  // follow up to MAX_REDIRECTS hops, each to an https or loopback address
    refuse,  // hand back the 3xx answer itself, with Response::redirect_url set
};

struct Request {
    std::string method = "GET";  // GET, HEAD, POST, PUT, PATCH, DELETE…
    std::string url;
    // Sent as given, in order. Values are never logged. Names and values must
    // not contain line breaks. Authorization, apikey, x-api-key and Cookie are
    // dropped when a redirect leaves the origin.
    Headers headers;
    // Sent for POST, PUT and PATCH, and for other methods when non-empty. No
    // Content-Type is invented: callers name the type of what they send.
    std::string body;
    Redirects redirects = Redirects::follow;
    // An answer below 400 whose body would exceed this many bytes (announced
    // by Content-Length or arriving) stops the transfer with BodyTooLargeError.
    std::size_t max_body_bytes = MAX_JSON_BODY_BYTES;
};

struct Response {
    int status = 0;
    std::string reason;  // the status line's reason phrase ("OK"); empty over HTTP/2
    Headers headers;     // of the final answer, names as the server spelt them
    std::string body;
    std::string url;           // the address that gave the final answer
    std::string redirect_url;  // absolute target of a refused redirect, else empty

    // The first header of that name, compared without case; nullopt when absent.
    std::optional<std::string> header(std::string_view name) const;
};

enum class NetLock {
    none,             // leave _net_lock alone (formatter, model and data downloads)
    until_headers,    // hold it from before connecting until the answer's headers have arrived
    until_body_read,  // hold it for the whole exchange, body included
};

// The process-wide lock that serialises the opening of backend requests.
// Callers never need to lock it themselves: pass a NetLock instead. Not
// recursive: code holding it must not start a request that takes it.
std::mutex& _net_lock();

// Sets up libcurl and OpenSSL for the process. Call once at start, before
// any background thread; later calls, and every request, find it done.
void init();

// Makes one request and reads the whole answer. `timeout_s` bounds the whole
// exchange, redirects included. Returns the answer for any status below 400
// (a 3xx only under Redirects::refuse or without a Location). Throws HttpError
// for a status of 400 or above (after reading its body), BodyTooLargeError for
// a body over the request's max_body_bytes, TimeoutError, ConnectionError or
// TlsError for network failures, NetError for a request that cannot be made
// (malformed URL or header, refused redirect).
Response send(const Request& request, double timeout_s, NetLock lock = NetLock::none);

// A backend request: `send` holding _net_lock while the request is opened.
// By default the lock is released as soon as the answer's headers have
// arrived, so the body is read without it; callers that must keep other
// backend traffic out until their body is in pass NetLock::until_body_read.
Response _urlopen(const Request& request, double timeout_s = URLOPEN_TIMEOUT_S,
                  NetLock hold = NetLock::until_headers);

}  // namespace tesk::net
