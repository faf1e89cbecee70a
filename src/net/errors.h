#pragma once
// The failures of a network request, so that callers can tell what went wrong
// without looking at message texts. Any thread.

#include <cstddef>
#include <stdexcept>
#include <string>

namespace tesk::net {

// How much of an error answer's body an HttpError keeps.
inline constexpr std::size_t ERROR_BODY_LIMIT = 65536;

// Every failure of a request or download; also the kind thrown for requests
// that cannot be made at all (a malformed URL, a refused redirect).
class NetError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The server answered with a status of 400 or above. The body is what the
// server sent with it (at most ERROR_BODY_LIMIT bytes), for callers that show
// or parse an API's error object.
class HttpError : public NetError {
public:
    HttpError(int status, std::string reason, std::string body);
    int status() const noexcept { return status_; }
    const std::string& reason() const noexcept { return reason_; }
    const std::string& body() const noexcept { return body_; }

private:
    int status_;
    std::string reason_;
    std::string body_;
};

// The request ran out of time: connecting, waiting for the answer, or (for
// downloads) no data arriving for the stall time-out.
class TimeoutError : public NetError {
public:
    using NetError::NetError;
};

// No usable connection: refused, unreachable, name not resolved, reset or
// closed before the whole answer arrived.
class ConnectionError : public NetError {
public:
    using NetError::NetError;
};

// The TLS handshake failed, most often because the server's certificate is not
// trusted by the certificate bundle in use. A connection failure to callers
// that do not care about the difference.
class TlsError : public ConnectionError {
public:
    using ConnectionError::ConnectionError;
};

// The answer's body was larger than the request allows (Request::max_body_bytes);
// the transfer was stopped there and nothing of the body is kept.
class BodyTooLargeError : public NetError {
public:
    using NetError::NetError;
};

// A download arrived whole but is not the expected file (wrong size or
// SHA-256); nothing was kept.
class VerificationError : public NetError {
public:
    using NetError::NetError;
};

}  // namespace tesk::net
