/*
 * Carries out one HTTP exchange over libcurl, following redirects itself so that the target of a
 * redirect is checked before it is contacted. transfer() takes the net lock if asked and calls
 * run_hops(), which runs perform_hop() once per address with a fresh Hop. During curl_easy_perform
 * the C callbacks feed header lines and body bytes to that Hop, which decides whether the answer
 * is a redirect to follow, when to release the lock and where the body goes. An exception raised
 * in a callback is parked in the Hop and rethrown once libcurl has returned.
 */
#include "net/transfer.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <exception>

#include <fmt/format.h>

#include "core/logging.h"
#include "net/curl_handle.h"
#include "net/url.h"

namespace tesk::net::detail {
namespace {

using Clock = std::chrono::steady_clock;

// Other 3xx codes, such as 304, are ordinary answers here and end the exchange.
bool is_redirect_status(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// What the callbacks of one hop (one curl_easy_perform) share with it. The
// callbacks run on the thread that called transfer().
struct Hop {
    const TransferOptions* options = nullptr;
    std::unique_lock<std::mutex>* lock = nullptr;
    bool follow_redirects = false;
    std::size_t max_body_bytes = 0;
    std::string url;  // for messages
    Response head;  // status line and headers of the block being read
    // A redirect status without this header is not followed but returned as the final answer.
    bool has_location = false;
    bool headers_done = false;  // the final block (status >= 200) is complete
    bool is_followed_redirect = false;
    std::string body;  // collected body (no on_body) or error body
    std::exception_ptr callback_error;

    // Depends on the status line having been read. An error's body is not streamed even when
    // on_body is set, because it belongs in the HttpError.
    bool streams_body() const { return options->on_body && head.status < 400; }

    // Runs at the blank line that ends the final header block, and the order matters. A followed
    // redirect returns first, so the lock stays held into the next hop and on_headers does not see
    // the intermediate answer. The lock is released before on_headers, so under until_headers that
    // callback and the body run without it.
    void finish_headers() {
        headers_done = true;
        is_followed_redirect = follow_redirects && has_location && is_redirect_status(head.status);
        if (is_followed_redirect) return;
        if (options->lock == NetLock::until_headers && lock->owns_lock()) lock->unlock();
        // Fails before the body arrives when the announced length is already over the limit. A
        // missing, unparsable or overflowing length passes here and is left to the count in
        // body_bytes().
        if (!streams_body() && head.status < 400) {
            const auto announced = head.header("Content-Length");
            std::uint64_t length = 0;
            if (announced && std::from_chars(announced->data(), announced->data() + announced->size(), length).ec ==
                                 std::errc() && length > max_body_bytes) {
                too_large();
            }
        }
        if (head.status < 400 && options->on_headers) options->on_headers(head);
    }

    [[noreturn]] void too_large() const {
        throw BodyTooLargeError(fmt::format("Answer from {} is larger than {} bytes", loggable_url(url),
                                            max_body_bytes));
    }

    void header_line(std::string_view line) {
        if (headers_done) return;  // trailers after the body
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
        // A status line starts a new block, so whatever an interim answer such as 103 left behind
        // is dropped. "HTTP/1.1 404 Not Found" gives status 404 and reason "Not Found"; a line
        // that stops after the code leaves the reason empty.
        if (line.starts_with("HTTP/")) {
            head.headers.clear();
            head.reason.clear();
            has_location = false;
            head.status = 0;
            const auto space = line.find(' ');
            if (space == std::string_view::npos) return;
            const std::string_view code = line.substr(space + 1, 3);
            std::from_chars(code.data(), code.data() + code.size(), head.status);
            const auto reason_at = line.find(' ', space + 1);
            if (reason_at != std::string_view::npos)
                head.reason = std::string(line.substr(reason_at + 1));
            return;
        }
        if (line.empty()) {
            // The end of a 1xx block finishes nothing: the final answer's status line is still to
            // come.
            if (head.status >= 200) finish_headers();
            return;
        }
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) return;
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
            value.remove_prefix(1);
        head.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
        if (equals_ignoring_case(line.substr(0, colon), "location")) has_location = true;
    }

    void body_bytes(std::string_view bytes) {
        if (is_followed_redirect) return;
        if (streams_body()) {
            options->on_body(bytes);
        } else if (head.status >= 400) {
            // Error text beyond the limit is dropped, not refused, and on_write() still reports it
            // as consumed, so the caller gets the server's status instead of a size error.
            // std::min keeps the unsigned subtraction from wrapping.
            const size_t room = ERROR_BODY_LIMIT - std::min(ERROR_BODY_LIMIT, body.size());
            body.append(bytes.substr(0, room));
        } else {
            // The body never grows past max_body_bytes, so the subtraction cannot wrap. With a
            // limit of 100 and 90 bytes held, a chunk of 10 fits and one of 11 throws.
            if (bytes.size() > max_body_bytes - body.size()) too_large();
            body.append(bytes);
        }
    }
};

// libcurl callbacks: no exception may cross back into C.
size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* hop = static_cast<Hop*>(user);
    try {
        hop->header_line(std::string_view(data, size * count));
        return size * count;
    } catch (...) {
        hop->callback_error = std::current_exception();
        // A return value that differs from the byte count makes libcurl abort the transfer;
        // perform_hop() then finds the stored exception.
        return 0;
    }
}

size_t on_write(char* data, size_t size, size_t count, void* user) {
    auto* hop = static_cast<Hop*>(user);
    try {
        hop->body_bytes(std::string_view(data, size * count));
        return size * count;
    } catch (...) {
        hop->callback_error = std::current_exception();
        return 0;
    }
}

// Rejects control characters, spaces, colons and bytes outside ASCII. The unsigned parameter
// matters: with a signed char, bytes from 0x80 up would be negative.
bool is_valid_header_name(std::string_view name) {
    if (name.empty()) return false;
    return std::none_of(name.begin(), name.end(),
                        [](unsigned char c) { return c <= ' ' || c >= 0x7F || c == ':'; });
}

// A line break inside a value would start a new header line, and a zero byte would end the C
// string early.
bool is_valid_header_value(std::string_view value) {
    return std::none_of(value.begin(), value.end(),
                        [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

bool has_header(const Headers& headers, std::string_view name) {
    return std::any_of(headers.begin(), headers.end(),
                       [&](const auto& h) { return equals_ignoring_case(h.first, name); });
}

// POST, PUT and PATCH count even when the body is empty, so they go out with an explicit length of
// zero.
bool sends_body(const Request& request) {
    return request.method == "POST" || request.method == "PUT" || request.method == "PATCH" ||
           !request.body.empty();
}

void build_header_list(const Request& request, CurlHeaderList& list) {
    for (const auto& [name, value] : request.headers) {
        if (!is_valid_header_name(name) || !is_valid_header_value(value)) {
            throw NetError("Invalid request header");
        }
        // "Name;" is libcurl's way to send a header with an empty value.
        list.append(value.empty() ? name + ";" : name + ": " + value);
    }
    // A 100-continue round trip only adds latency against our servers.
    list.append("Expect:");
    if (sends_body(request) && !has_header(request.headers, "Content-Type")) {
        list.append("Content-Type:");  // not libcurl's invented form type
    }
}

// HEAD needs NOBODY, since libcurl would otherwise wait for a body that does not come. Setting
// POSTFIELDS turns the request into a POST, and CUSTOMREQUEST then only replaces the method word,
// as it does for a DELETE without a body.
void set_method_and_body(CURL* curl, const Request& request) {
    if (request.method == "HEAD") {
        curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    } else if (sends_body(request)) {
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(request.body.size()));
        // libcurl keeps this pointer and does not copy the data, so request.body must stay
        // unchanged until curl_easy_perform returns. The size set beforehand lets the body contain
        // zero bytes.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
        if (request.method != "POST") {
            curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        }
    } else if (request.method != "GET") {
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
}

void set_tls(CURL* curl) {
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    // The bundle the process was told to trust replaces the system's store.
    const char* bundle = std::getenv("SSL_CERT_FILE");
    if (bundle != nullptr && *bundle != '\0') {
        curl_easy_setopt(curl, CURLOPT_CAINFO, bundle);
        // Without this, a certificate directory built into libcurl would still be consulted beside
        // the bundle.
        curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
    }
}

void set_time_limits(CURL* curl, const TransferOptions& options, Clock::time_point deadline) {
    if (options.timeout_s > 0) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        // libcurl reads a limit of 0 as none, so a remainder below one millisecond has to fail
        // here. With a 30 s timeout and 12 s spent on earlier hops, this hop gets 18000 ms.
        if (left.count() <= 0) throw TimeoutError("Request timed out");
        curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    }
    if (options.stall_timeout_s > 0) {
        // The options take whole seconds and read 0 as their default, so 0.2 becomes 1 and 2.5
        // becomes 3.
        const long seconds = std::max(1L, static_cast<long>(std::ceil(options.stall_timeout_s)));
        curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, seconds);
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, seconds);
    }
}

// The handle owns the text behind the pointer, so it is copied out before the handle goes away.
// `what` must name a string-valued item.
std::string effective_info(CURL* curl, CURLINFO what) {
    char* value = nullptr;
    if (curl_easy_getinfo(curl, what, &value) != CURLE_OK || value == nullptr) return {};
    return value;
}

// One curl_easy_perform: a single hop of the exchange.
Response perform_hop(const Request& request, const TransferOptions& options,
                     std::unique_lock<std::mutex>& lock, Clock::time_point deadline, Hop& hop) {
    CurlHandle handle;
    CURL* curl = handle.get();
    CurlHeaderList headers;
    build_header_list(request, headers);

    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    // Keeps libcurl from using signals for time-outs, which would not suit a process with several
    // threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // run_hops() follows redirects, so that its address check and next_hop() apply to them.
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    // A proxy's "200" answer to CONNECT would otherwise look like the final header block, and the
    // server's own headers would then be skipped as trailers.
    curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
    // Proxy settings from the environment must not apply to a server on this machine.
    if (is_loopback(request.url)) curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    set_tls(curl);
    set_method_and_body(curl, request);
    set_time_limits(curl, options, deadline);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &hop);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_write);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &hop);

    hop.options = &options;
    hop.lock = &lock;
    hop.follow_redirects = request.redirects == Redirects::follow;
    hop.max_body_bytes = request.max_body_bytes;
    hop.url = request.url;
    const CURLcode code = curl_easy_perform(curl);
    // Checked before the result code, because libcurl reports a failed callback only as a general
    // write error.
    if (hop.callback_error) std::rethrow_exception(hop.callback_error);
    if (code != CURLE_OK) std::rethrow_exception(error_for(code, handle));

    Response response = std::move(hop.head);
    response.body = std::move(hop.body);
    response.url = effective_info(curl, CURLINFO_EFFECTIVE_URL);
    // libcurl resolves a relative Location against the current URL, so this is an absolute
    // address. It is filled in for redirects that are not followed too.
    if (is_redirect_status(response.status)) {
        response.redirect_url = effective_info(curl, CURLINFO_REDIRECT_URL);
    }
    return response;
}

// The request for the next hop: the method and body a browser would send, and
// no credentials for a different origin.
Request next_hop(const Request& current, const Response& answer) {
    Request next = current;
    next.url = answer.redirect_url;
    // A 303 turns into GET whatever the method, except HEAD; 301 and 302 do so only for POST. A
    // PUT answered with 302, or a POST answered with 307, keeps its method and body.
    const bool becomes_get =
        answer.status == 303 ||
        ((answer.status == 301 || answer.status == 302) && current.method == "POST");
    if (becomes_get && current.method != "HEAD") {
        next.method = "GET";
        next.body.clear();
        std::erase_if(next.headers,
                      [](const auto& h) { return equals_ignoring_case(h.first, "Content-Type"); });
    }
    // The next request is built from this one, so headers removed here stay removed even if a
    // later hop leads back to the first origin.
    if (!same_origin(current.url, next.url)) {
        std::erase_if(next.headers, [](const auto& h) {
            for (std::string_view secret :
                 {"Authorization", "apikey", "x-api-key", "Cookie", "Proxy-Authorization"}) {
                if (equals_ignoring_case(h.first, secret)) return true;
            }
            return false;
        });
    }
    return next;
}

Response run_hops(const Request& request, const TransferOptions& options,
                  std::unique_lock<std::mutex>& lock) {
    // Fixed once for the whole exchange, so redirects share one time budget. With a timeout of 0
    // the value is not consulted.
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(options.timeout_s));
    Request current = request;
    for (int hops = 0;; ++hops) {
        // Must be new for each hop: a headers_done left over from the last answer would make
        // header_line() ignore the next one.
        Hop hop;
        Response answer = perform_hop(current, options, lock, deadline, hop);
        if (!hop.is_followed_redirect) {
            if (answer.status >= 400) {
                throw HttpError(answer.status, answer.reason, std::move(answer.body));
            }
            return answer;
        }
        if (answer.redirect_url.empty()) throw NetError("Redirect without a usable address");
        if (!redirect_allowed(current.url, answer.redirect_url)) {
            throw NetError("Refused to follow a redirect to " + loggable_url(answer.redirect_url));
        }
        // With a limit of 3, the redirects at hops 0, 1 and 2 are followed and a fourth throws.
        if (hops + 1 > MAX_REDIRECTS) throw NetError("Too many redirects");
        current = next_hop(current, answer);
    }
}

}  // namespace

// The form of std::equal with both end iterators returns false for different lengths. Only A to Z
// are folded, independent of the locale.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
        return lower(x) == lower(y);
    });
}

Response transfer(const Request& request, const TransferOptions& options) {
    static const auto logger = logging::get("net");
    // Deferred, so NetLock::none leaves the mutex untouched. The destructor releases whatever is
    // still held, on return and on throw alike.
    std::unique_lock<std::mutex> lock(_net_lock(), std::defer_lock);
    if (options.lock != NetLock::none) lock.lock();
    try {
        Response response = run_hops(request, options, lock);
        logger->debug("{} {} -> {}", request.method, loggable_url(request.url), response.status);
        return response;
    } catch (const std::exception& error) {
        logger->debug("{} {} failed: {}", request.method, loggable_url(request.url), error.what());
        // Rethrows the same object, so callers can still catch the specific type. A callback's
        // exception not derived from std::exception passes by without a log line.
        throw;
    }
}

}  // namespace tesk::net::detail
