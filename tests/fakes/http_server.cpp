/*
 * Runs a one-request-per-connection HTTP server on its own threads. The acceptor polls the
 * listening socket and hands each connection to a new worker, which does any TLS handshake, reads
 * and records the request, looks up a handler and writes its reply with the scripted delays and
 * breaks. One mutex guards the routes, the record, the worker list, the open sockets and the stop
 * flag; handlers, reads and writes run outside it. One condition variable announces both new
 * requests and the stop, so a scripted delay ends early when the server is destroyed.
 */
#include "fakes/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <csignal>
#include <cstring>
#include <map>
#include <stdexcept>

namespace tesk::fakes {
namespace {

constexpr std::size_t MAX_HEAD_BYTES = 1 << 20;

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) ==
               std::tolower(static_cast<unsigned char>(y));
    });
}

std::optional<std::string> find_header(const HeaderList& headers, std::string_view name) {
    for (const auto& [key, value] : headers) {
        if (equals_ignoring_case(key, name)) return value;
    }
    return std::nullopt;
}

std::string percent_decode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        unsigned value = 0;
        const char* digits = text.data() + i + 1;
        // Decodes only when two hex digits follow: "%41" becomes "A", while "%4" and "%4g" keep
        // their percent sign. from_chars must have consumed both digits, hence the pointer test.
        // Otherwise a plus becomes a space, as in form encoding.
        if (text[i] == '%' && i + 2 < text.size() &&
            std::from_chars(digits, digits + 2, value, 16).ptr == digits + 2) {
            out.push_back(static_cast<char>(value));
            i += 2;
        } else {
            out.push_back(text[i] == '+' ? ' ' : text[i]);
        }
    }
    return out;
}

const char* reason_phrase(int status) {
    static const std::map<int, const char*> phrases = {{200, "OK"},
                                                       {201, "Created"},
                                                       {204, "No Content"},
                                                       {206, "Partial Content"},
                                                       {301, "Moved Permanently"},
                                                       {302, "Found"},
                                                       {303, "See Other"},
                                                       {307, "Temporary Redirect"},
                                                       {308, "Permanent Redirect"},
                                                       {400, "Bad Request"},
                                                       {401, "Unauthorized"},
                                                       {403, "Forbidden"},
                                                       {404, "Not Found"},
                                                       {416, "Range Not Satisfiable"},
                                                       {429, "Too Many Requests"},
                                                       {500, "Internal Server Error"},
                                                       {501, "Not Implemented"},
                                                       {502, "Bad Gateway"},
                                                       {503, "Service Unavailable"},
                                                       {529, "Overloaded"}};
    auto found = phrases.find(status);
    return found == phrases.end() ? "Status" : found->second;
}

}  // namespace

std::optional<std::string> HttpRequest::header(std::string_view name) const {
    return find_header(headers, name);
}

std::optional<std::string> HttpRequest::query_parameter(std::string_view name) const {
    std::string_view rest = query;
    while (!rest.empty()) {
        const auto amp = rest.find('&');
        const std::string_view pair = rest.substr(0, amp);
        const auto equals = pair.find('=');
        // Splitting comes before decoding, so an encoded separator stays in the value:
        // "a=1&b=x%26y" gives "x&y" for b. The first match wins, and a name without an equals sign
        // gives an empty string, not nullopt.
        if (percent_decode(pair.substr(0, equals)) == name) {
            return equals == std::string_view::npos ? "" : percent_decode(pair.substr(equals + 1));
        }
        if (amp == std::string_view::npos) break;
        rest.remove_prefix(amp + 1);
    }
    return std::nullopt;
}

HttpReply HttpReply::text(int status, std::string body) {
    HttpReply reply;
    reply.status = status;
    reply.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
    reply.body = std::move(body);
    return reply;
}

HttpReply HttpReply::json(int status, std::string body) {
    HttpReply reply;
    reply.status = status;
    reply.headers = {{"Content-Type", "application/json"}};
    reply.body = std::move(body);
    return reply;
}

HttpReply HttpReply::redirect(int status, std::string location) {
    HttpReply reply;
    reply.status = status;
    reply.headers = {{"Location", std::move(location)}};
    return reply;
}

HttpReply serve_bytes(const HttpRequest& request, const std::string& content) {
    HttpReply reply;
    reply.headers = {{"Content-Type", "application/octet-stream"}, {"Accept-Ranges", "bytes"}};
    const auto range = request.header("Range");
    if (!range || !range->starts_with("bytes=") || !range->ends_with("-")) {
        reply.body = content;
        return reply;
    }
    // "bytes=" is 6 characters and the closing dash one more: "bytes=100-" has 10, so 3 are taken
    // from position 6, "100". A range with an end, such as "bytes=0-99", was already answered with
    // the whole content.
    const std::size_t first = std::stoull(range->substr(6, range->size() - 7));
    // With 10 bytes, "bytes=4-" yields "bytes 4-9/10" and 6 bytes, while "bytes=10-" is refused.
    // Refusing here also keeps size() - 1 below from wrapping on empty content.
    if (first >= content.size()) {
        reply.status = 416;
        reply.headers.emplace_back("Content-Range", "bytes */" + std::to_string(content.size()));
        return reply;
    }
    reply.status = 206;
    reply.headers.emplace_back("Content-Range", "bytes " + std::to_string(first) + "-" +
                                                    std::to_string(content.size() - 1) + "/" +
                                                    std::to_string(content.size()));
    reply.body = content.substr(first);
    return reply;
}

// OpenSSL's server context, shared by the connections.
struct FakeHttpServer::Tls {
    SSL_CTX* context = nullptr;
    ~Tls() { SSL_CTX_free(context); }
};

// One accepted socket, with a TLS session on top when the server has one.
class FakeHttpServer::Connection {
public:
    // Borrows the socket: the worker closes it after this object is gone. The handshake blocks
    // here, on the worker's thread, so a slow client does not hold up the acceptor; its failure
    // shows in usable().
    Connection(int fd, SSL_CTX* tls_context) : fd_(fd) {
        if (tls_context == nullptr) return;
        ssl_ = SSL_new(tls_context);
        SSL_set_fd(ssl_, fd_);
        handshake_ok_ = SSL_accept(ssl_) == 1;
    }
    ~Connection() {
        if (ssl_ != nullptr) {
            // The closing alert goes out only on a normal end. Leaving it out after mark_dropped()
            // makes a TLS client see a cut connection instead of a complete answer.
            if (handshake_ok_ && !dropped_) SSL_shutdown(ssl_);
            SSL_free(ssl_);
        }
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    bool usable() const { return ssl_ == nullptr || handshake_ok_; }
    void mark_dropped() { dropped_ = true; }

    long read(char* buffer, std::size_t size) {
        if (ssl_ != nullptr) return SSL_read(ssl_, buffer, static_cast<int>(size));
        return ::recv(fd_, buffer, size, 0);
    }

    bool write_all(std::string_view data) {
        while (!data.empty()) {
            // One call may take only part of the data, so the rest is offered again until nothing
            // is left. SSL_write takes no MSG_NOSIGNAL flag, so TLS writes depend on start()
            // ignoring SIGPIPE.
            long written = ssl_ != nullptr
                               ? SSL_write(ssl_, data.data(), static_cast<int>(data.size()))
                               : ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
            if (written <= 0) return false;
            data.remove_prefix(static_cast<std::size_t>(written));
        }
        return true;
    }

private:
    int fd_;
    SSL* ssl_ = nullptr;
    bool handshake_ok_ = false;
    bool dropped_ = false;
};

FakeHttpServer::FakeHttpServer() {
    start();
}

FakeHttpServer::FakeHttpServer(const TlsIdentity& identity) : tls_(std::make_unique<Tls>()) {
    tls_->context = SSL_CTX_new(TLS_server_method());
    // The certificate goes first so that OpenSSL can refuse a private key that does not belong to
    // it. On a throw tls_ frees the context, and no thread has been started yet.
    if (tls_->context == nullptr ||
        SSL_CTX_use_certificate_chain_file(tls_->context, identity.certificate.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(tls_->context, identity.private_key.c_str(),
                                    SSL_FILETYPE_PEM) != 1) {
        throw std::runtime_error("FakeHttpServer: cannot load the TLS identity");
    }
    start();
}

void FakeHttpServer::start() {
    // A client that hangs up mid-reply must not kill the test process.
    std::signal(SIGPIPE, SIG_IGN);
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t length = sizeof(address);
    if (listen_fd_ < 0 ||
        ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(listen_fd_, 64) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::runtime_error(std::string("FakeHttpServer: cannot listen: ") +
                                 std::strerror(errno));
    }
    port_ = ntohs(address.sin_port);
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC);
    fallback_ = [](const HttpRequest&) { return HttpReply::text(404, "no route"); };
    // Started last, since the loop and its workers use wake_fd_ and fallback_. A client arriving
    // earlier waits in the listen backlog.
    acceptor_ = std::thread([this] { accept_loop(); });
}

FakeHttpServer::~FakeHttpServer() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        // Shutting sockets down unblocks workers stuck in a read or write. It happens under the
        // lock, where each listed descriptor is still open, because workers delist and close
        // theirs under the same lock.
        for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    }
    changed_.notify_all();
    const std::uint64_t one = 1;
    [[maybe_unused]] auto ignored = ::write(wake_fd_, &one, sizeof(one));
    // The acceptor must end before the workers are collected, or it could add one that nobody
    // joins.
    acceptor_.join();
    std::vector<std::thread> workers;
    {
        std::lock_guard lock(mutex_);
        // Joined from a local list with the lock released: each worker takes mutex_ before it
        // ends, so joining under the lock would deadlock.
        workers.swap(workers_);
    }
    for (auto& worker : workers) worker.join();
    ::close(listen_fd_);
    ::close(wake_fd_);
}

void FakeHttpServer::accept_loop() {
    while (true) {
        pollfd watched[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
        if (::poll(watched, 2, -1) < 0 && errno != EINTR) return;
        if (watched[1].revents != 0) return;
        if ((watched[0].revents & POLLIN) == 0) continue;
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::lock_guard lock(mutex_);
        // Testing the flag and listing the socket under one lock leaves no gap: either the
        // destructor finds the socket in open_fds_ or this thread sees the stop.
        if (stopping_) {
            ::close(fd);
            return;
        }
        open_fds_.push_back(fd);
        workers_.emplace_back([this, fd] {
            try {
                // Lives only inside the try block, so the TLS session is shut down and freed
                // before the socket is closed below.
                Connection connection(fd, tls_ ? tls_->context : nullptr);
                if (connection.usable()) serve(connection);
            } catch (const std::exception&) {
                // A request the fake cannot parse ends its connection, not the test.
            }
            std::lock_guard lock(mutex_);
            // Delisting and closing form one step under the lock; otherwise the destructor could
            // shut down a number the kernel had already given to something else.
            std::erase(open_fds_, fd);
            ::close(fd);
        });
    }
}

void FakeHttpServer::route(std::string method, std::string path, HttpHandler handler) {
    std::lock_guard lock(mutex_);
    std::erase_if(
        routes_, [&](const auto& r) { return std::get<0>(r) == method && std::get<1>(r) == path; });
    // Appended, so a replaced route moves to the end. Order matters in handler_for(): with "*"
    // registered before "GET" for one path, the "*" handler answers GET.
    routes_.emplace_back(std::move(method), std::move(path), std::move(handler));
}

void FakeHttpServer::set_fallback(HttpHandler handler) {
    std::lock_guard lock(mutex_);
    fallback_ = std::move(handler);
}

std::string FakeHttpServer::base_url() const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

std::string FakeHttpServer::url(std::string_view path) const {
    return base_url() + std::string(path);
}

std::vector<HttpRequest> FakeHttpServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::size_t FakeHttpServer::request_count() const {
    std::lock_guard lock(mutex_);
    return requests_.size();
}

bool FakeHttpServer::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

bool FakeHttpServer::pause(std::chrono::milliseconds duration) {
    if (duration.count() <= 0) return true;
    std::unique_lock lock(mutex_);
    // wait_for returns the predicate's value: false after the full time, true on a stop, hence the
    // negation.
    return !changed_.wait_for(lock, duration, [&] { return stopping_; });
}

// Returns a copy, so the caller runs it without the lock and route() may replace the entry
// meanwhile. The path is compared as sent, without percent-decoding.
HttpHandler FakeHttpServer::handler_for(const HttpRequest& request) const {
    std::lock_guard lock(mutex_);
    for (const auto& [method, path, handler] : routes_) {
        if ((method == "*" || method == request.method) && path == request.path) return handler;
    }
    return fallback_;
}

namespace {

// Splits "METHOD target HTTP/1.1\r\nName: value\r\n…" into the request.
bool parse_head(std::string_view head, HttpRequest& request) {
    const auto line_end = head.find("\r\n");
    const std::string_view request_line = head.substr(0, line_end);
    const auto first_space = request_line.find(' ');
    const auto second_space = request_line.find(' ', first_space + 1);
    if (first_space == std::string_view::npos || second_space == std::string_view::npos)
        return false;
    request.method = std::string(request_line.substr(0, first_space));
    request.target =
        std::string(request_line.substr(first_space + 1, second_space - first_space - 1));
    const auto question = request.target.find('?');
    request.path = request.target.substr(0, question);
    request.query = question == std::string::npos ? "" : request.target.substr(question + 1);
    std::string_view rest = line_end == std::string_view::npos ? "" : head.substr(line_end + 2);
    while (!rest.empty()) {
        const auto end = rest.find("\r\n");
        const std::string_view line = rest.substr(0, end);
        const auto colon = line.find(':');
        if (colon != std::string_view::npos) {
            std::string_view value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
            request.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
        }
        // The caller cuts the head before its blank line, so the last header has no line end and
        // stops the loop here.
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 2);
    }
    return true;
}

}  // namespace

void FakeHttpServer::serve(Connection& connection) {
    std::string received;
    std::size_t head_end = std::string::npos;
    char buffer[16384];
    // Searches the whole text each time, so a terminator split between two reads is found. Bytes
    // already read beyond it belong to the body.
    while ((head_end = received.find("\r\n\r\n")) == std::string::npos) {
        if (received.size() > MAX_HEAD_BYTES) return;
        const long n = connection.read(buffer, sizeof(buffer));
        if (n <= 0) return;
        received.append(buffer, static_cast<std::size_t>(n));
    }
    HttpRequest request;
    if (!parse_head(std::string_view(received).substr(0, head_end), request)) return;
    if (request.header("Transfer-Encoding")) {
        connection.write_all(
            "HTTP/1.1 501 Not Implemented\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        return;
    }
    // A missing length counts as 0. One that is not a number makes stoull throw, and the worker's
    // catch then ends the connection without a reply.
    const std::size_t length = std::stoull(request.header("Content-Length").value_or("0"));
    // A client that sent Expect may hold its body back until this interim answer arrives, so it
    // must precede the read loop.
    if (request.header("Expect") && length > 0)
        connection.write_all("HTTP/1.1 100 Continue\r\n\r\n");
    request.body = received.substr(head_end + 4);
    while (request.body.size() < length) {
        const long n = connection.read(buffer, sizeof(buffer));
        if (n <= 0) return;
        request.body.append(buffer, static_cast<std::size_t>(n));
    }
    request.body.resize(length);
    request.received_at = std::chrono::steady_clock::now();
    {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
    }
    changed_.notify_all();

    HttpReply reply;
    try {
        reply = handler_for(request)(request);
    } catch (const std::exception& error) {
        reply = HttpReply::text(500, std::string("handler failed: ") + error.what());
    }
    answer(connection, request, reply);
}

void FakeHttpServer::answer(Connection& connection, const HttpRequest& request,
                            const HttpReply& reply) {
    if (!pause(reply.delay_before_headers)) return;
    if (reply.close_without_reply) {
        connection.mark_dropped();
        return;
    }
    std::string head =
        "HTTP/1.1 " + std::to_string(reply.status) + " " + reason_phrase(reply.status) + "\r\n";
    for (const auto& [name, value] : reply.headers) head += name + ": " + value + "\r\n";
    // A length given in the headers wins, so a reply can announce a size it does not send. An
    // endless reply gets none added; only the end of the connection ends it.
    if (!find_header(reply.headers, "Content-Length") && !reply.endless) {
        head += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
    }
    head += "Connection: close\r\n\r\n";
    if (!connection.write_all(head)) return;
    // HEAD has already received the length its body would have had. Leaving on an empty body also
    // keeps the endless loop from spinning on nothing.
    if (request.method == "HEAD" || reply.body.empty()) return;
    if (!pause(reply.delay_before_body)) return;

    if (reply.endless) {
        while (connection.write_all(reply.body)) {
            std::lock_guard lock(mutex_);
            if (stopping_) return;
        }
        return;
    }
    std::string_view body = reply.body;
    // The length header, by default the full size, is already out: a 10-byte body cut at 4 reaches
    // the client 6 bytes short.
    if (reply.drop_after_bytes) body = body.substr(0, *reply.drop_after_bytes);
    const std::size_t piece = reply.chunk_size == 0 ? body.size() : reply.chunk_size;
    // With 10 bytes and chunk_size 4 the pieces are 4, 4 and 2, with two pauses. A zero chunk_size
    // gives one piece; a body cut to nothing skips the loop, so a zero step never repeats.
    for (std::size_t offset = 0; offset < body.size(); offset += piece) {
        if (offset > 0 && !pause(reply.chunk_delay)) return;
        if (!connection.write_all(body.substr(offset, piece))) return;
    }
    if (reply.drop_after_bytes) connection.mark_dropped();
}

}  // namespace tesk::fakes
