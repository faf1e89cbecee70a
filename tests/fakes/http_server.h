#pragma once
// A small HTTP/1.1 server on 127.0.0.1 for tests, the base of the fake
// Messages API, backend and model host: handlers by method and path, scripted
// delays, status codes and broken connections, a record of every request it
// got, and optionally TLS with a given certificate. Handlers run on the
// server's connection threads (one per connection), so they must be
// thread-safe; every other member may be called from any thread.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace tesk::fakes {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
    std::string method;
    std::string target;  // as sent: path and query
    std::string path;    // target up to '?'
    std::string query;   // after '?', empty when none
    HeaderList headers;
    std::string body;
    std::chrono::steady_clock::time_point received_at;  // when the whole request had arrived

    // First header of that name, without case; nullopt when absent.
    std::optional<std::string> header(std::string_view name) const;
    // The percent-decoded value of a query parameter; nullopt when absent.
    std::optional<std::string> query_parameter(std::string_view name) const;
};

// What to answer, and how. Content-Length (unless given in `headers`) and
// "Connection: close" are added; every connection carries one exchange.
struct HttpReply {
    int status = 200;
    HeaderList headers;
    std::string body;
    std::chrono::milliseconds delay_before_headers{0};
    std::chrono::milliseconds delay_before_body{0};
    std::size_t chunk_size = 0;                // write the body in pieces of this size; 0: at once
    std::chrono::milliseconds chunk_delay{0};  // pause before each piece after the first
    std::optional<std::size_t> drop_after_bytes;  // close the connection after this much body
    bool close_without_reply = false;             // close the connection without answering
    // Send `body` again and again, with no Content-Length, until the client
    // hangs up or the server stops: a host that never ends its answer.
    bool endless = false;

    static HttpReply text(int status, std::string body);
    static HttpReply json(int status, std::string body);
    static HttpReply redirect(int status, std::string location);
};

using HttpHandler = std::function<HttpReply(const HttpRequest&)>;

// Serves `content` the way a file host does: 200 with the whole of it, or
// 206 with the rest from N on for "Range: bytes=N-", or 416 when N is past the end.
HttpReply serve_bytes(const HttpRequest& request, const std::string& content);

// Certificate chain and private key, both PEM files.
struct TlsIdentity {
    std::filesystem::path certificate;
    std::filesystem::path private_key;
};

class FakeHttpServer {
public:
    FakeHttpServer();                                 // plain HTTP on an ephemeral port
    explicit FakeHttpServer(const TlsIdentity& tls);  // HTTPS; throws when the files do not load
    ~FakeHttpServer();  // cuts delays short, closes connections, joins every thread
    FakeHttpServer(const FakeHttpServer&) = delete;
    FakeHttpServer& operator=(const FakeHttpServer&) = delete;

    // Exact path match (no query); method "*" matches any. A later route for
    // the same method and path replaces the earlier one.
    void route(std::string method, std::string path, HttpHandler handler);
    // For requests no route matches; the default answers 404.
    void set_fallback(HttpHandler handler);

    std::uint16_t port() const { return port_; }
    std::string base_url() const;                  // "http://127.0.0.1:PORT" (https with TLS)
    std::string url(std::string_view path) const;  // base_url() + path

    std::vector<HttpRequest> requests() const;
    std::size_t request_count() const;
    // True once `count` requests have arrived, false after `timeout`.
    bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const;

private:
    class Connection;
    void start();
    void accept_loop();
    void serve(Connection& connection);
    bool pause(std::chrono::milliseconds duration);  // false when the server stops meanwhile
    void answer(Connection& connection, const HttpRequest& request, const HttpReply& reply);
    HttpHandler handler_for(const HttpRequest& request) const;

    struct Tls;
    std::unique_ptr<Tls> tls_;
    int listen_fd_ = -1;
    int wake_fd_ = -1;
    std::uint16_t port_ = 0;
    std::thread acceptor_;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool stopping_ = false;
    std::vector<std::tuple<std::string, std::string, HttpHandler>> routes_;
    HttpHandler fallback_;
    std::vector<HttpRequest> requests_;
    std::vector<std::thread> workers_;
    std::vector<int> open_fds_;
};

}  // namespace tesk::fakes
