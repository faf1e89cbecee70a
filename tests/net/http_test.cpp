// The HTTP client against a real server on 127.0.0.1.
#include "net/http.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "fakes/http_server.h"

namespace tesk::net {
namespace {

using fakes::FakeHttpServer;
using fakes::HttpReply;
using fakes::HttpRequest;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// A loopback port that nothing listens on: bound, then released.
int unused_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // A zeroed address leaves sin_port at 0, which asks the kernel for any free port at bind.
    // getsockname then reads the chosen port back into the same struct, still in network byte
    // order until ntohs turns it round.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

// Leaves the method at Request's default, which has to match the "GET" routes the tests register.
Request get(std::string url) {
    Request request;
    request.url = std::move(url);
    return request;
}

TEST(Http, GetReturnsStatusHeadersAndBody) {
    FakeHttpServer server;
    // The handler sets only X-Request-Id itself, so the Content-Type checked below has to come
    // from the fake server's JSON reply.
    server.route("GET", "/functions/v1/check-update", [](const HttpRequest&) {
        auto reply = HttpReply::json(200, R"({"version":"1.15.0"})");
        reply.headers.emplace_back("X-Request-Id", "abc");
        return reply;
    });
    const Response response = send(get(server.url("/functions/v1/check-update")), 5);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.reason, "OK");
    EXPECT_EQ(response.body, R"({"version":"1.15.0"})");
    // The names are looked up in lower case although the reply carries "X-Request-Id", so lookup
    // has to ignore case. A header that is absent gives nullopt, not an empty string.
    EXPECT_EQ(response.header("content-type"), "application/json");
    EXPECT_EQ(response.header("x-request-id"), "abc");
    EXPECT_EQ(response.header("X-Missing"), std::nullopt);
    EXPECT_EQ(response.url, server.url("/functions/v1/check-update"));
}

TEST(Http, PostSendsBodyAndHeadersAsGiven) {
    FakeHttpServer server;
    server.route("POST", "/auth/v1/token",
                 [](const HttpRequest&) { return HttpReply::json(200, "{}"); });
    Request request;
    request.method = "POST";
    request.url = server.url("/auth/v1/token?grant_type=pkce");
    request.headers = {{"apikey", "anon-key"}, {"Content-Type", "application/json"}};
    // The 36 bytes of JSON are padded to 5036. An HTTP library may add "Expect: 100-continue" on
    // its own to a larger body and wait for an answer to it; the Expect check below shows that
    // this does not happen.
    request.body = std::string(R"({"auth_code":"c","code_verifier":""})") + std::string(5000, ' ');
    send(request, 5);

    // at(0) throws if no request was recorded, so a send that never arrived fails the test here
    // and does not read past the end.
    const auto seen = server.requests().at(0);
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.query_parameter("grant_type"), "pkce");
    EXPECT_EQ(seen.body, request.body);
    EXPECT_EQ(seen.header("apikey"), "anon-key");
    EXPECT_EQ(seen.header("Content-Type"), "application/json");
    EXPECT_EQ(seen.header("Expect"), std::nullopt);
    EXPECT_EQ(seen.header("User-Agent"), std::nullopt);  // set only by callers that must send one
}

TEST(Http, BodyWithoutContentTypeGetsNoInventedType) {
    FakeHttpServer server;
    server.route("POST", "/x", [](const HttpRequest&) { return HttpReply::text(200, "ok"); });
    Request request;
    request.method = "POST";
    request.url = server.url("/x");
    request.body = "raw";
    send(request, 5);
    // HTTP libraries may label a POST body as application/x-www-form-urlencoded by default.
    // nullopt shows that a caller who names no type sends none.
    EXPECT_EQ(server.requests().at(0).header("Content-Type"), std::nullopt);
}

TEST(Http, StatusOf400OrMoreIsAnHttpErrorWithCodeAndBody) {
    FakeHttpServer server;
    for (int status : {400, 401, 403, 404, 416, 429, 500, 503}) {
        // The same path is registered again on each pass, so the loop depends on the newest
        // handler replacing the one before. status is captured by value, which keeps the handler
        // independent of the loop variable.
        server.route("GET", "/status", [status](const HttpRequest&) {
            return HttpReply::json(status, R"({"error":"nope"})");
        });
        // A plain try block is used because the caught object is inspected. For 404, what() has to
        // begin with "HTTP Error 404"; the rest of the message is left open. ADD_FAILURE records a
        // missing exception but lets the remaining statuses run.
        try {
            send(get(server.url("/status")), 5);
            ADD_FAILURE() << "no exception for " << status;
        } catch (const HttpError& error) {
            EXPECT_EQ(error.status(), status);
            EXPECT_EQ(error.body(), R"({"error":"nope"})");
            EXPECT_TRUE(
                std::string(error.what()).starts_with("HTTP Error " + std::to_string(status)))
                << error.what();
        }
    }
    // Below 400 is a success, whatever its kind.
    server.route("GET", "/status", [](const HttpRequest&) { return HttpReply::text(204, ""); });
    EXPECT_EQ(send(get(server.url("/status")), 5).status, 204);
}

TEST(Http, TimeOutIsATimeoutErrorAndComesOnTime) {
    FakeHttpServer server;
    server.route("GET", "/slow", [](const HttpRequest&) {
        auto reply = HttpReply::text(200, "late");
        // The reply is held back far longer than the 0.3 s limit, so it cannot arrive first and
        // turn the time-out into a success.
        reply.delay_before_headers = milliseconds(5000);
        return reply;
    });
    const auto start = Clock::now();
    EXPECT_THROW(send(get(server.url("/slow")), 0.3), TimeoutError);
    const auto elapsed = Clock::now() - start;
    // The lower bound sits 50 ms under the 300 ms limit to allow for timer slack. The upper bound
    // lies below the server's 5000 ms delay, which proves that send gave up by itself and did not
    // wait for the reply.
    EXPECT_GE(elapsed, milliseconds(250));
    EXPECT_LT(elapsed, milliseconds(3000));
}

TEST(Http, BrokenConnectionsAreConnectionErrorsNotTimeouts) {
    FakeHttpServer server;
    server.route("GET", "/hangup", [](const HttpRequest&) {
        HttpReply reply;
        reply.close_without_reply = true;
        return reply;
    });
    server.route("GET", "/truncated", [](const HttpRequest&) {
        auto reply = HttpReply::text(200, std::string(100000, 'x'));
        // The client has already received a good status and 1000 of 100000 bytes when the
        // connection drops. A partial body must still end in an exception, not in a short
        // Response.
        reply.drop_after_bytes = 1000;
        return reply;
    });
    // The three addresses fail at successive stages: while connecting, after the request but
    // before a reply, and in the middle of the body.
    const std::string urls[] = {
        "http://127.0.0.1:" + std::to_string(unused_port()) + "/refused",
        server.url("/hangup"),
        server.url("/truncated"),
    };
    for (const auto& url : urls) {
        // Handlers are tried in order, so TimeoutError stands first and is recognised even if it
        // can also be caught as a ConnectionError. An exception of another kind escapes and fails
        // the test.
        try {
            send(get(url), 5);
            ADD_FAILURE() << "no exception for " << url;
        } catch (const TimeoutError& error) {
            ADD_FAILURE() << "time-out instead of a connection failure for " << url;
        } catch (const ConnectionError& error) {
            EXPECT_TRUE(std::string(error.what()).starts_with("Connection failed: "))
                << error.what();
        }
    }
}

// A body held in memory has a ceiling: a host that never stops sending, or
// announces more than allowed, ends the transfer with BodyTooLargeError well
// before the time-out; a body of exactly the limit is whole.
TEST(Http, BodiesOverTheLimitStopTheTransfer) {
    FakeHttpServer server;
    const std::string chunk(64 * 1024, 'x');
    server.route("GET", "/endless", [&](const HttpRequest&) {
        HttpReply reply = HttpReply::text(200, chunk);
        reply.endless = true;
        return reply;
    });
    server.route("GET", "/announced", [](const HttpRequest&) {
        HttpReply reply = HttpReply::text(200, "small");
        // The reply announces one byte more than the limit but sends only the five bytes of
        // "small". Counting received bytes would never reach the limit, so BodyTooLargeError has
        // to come from the announced length.
        reply.headers.emplace_back("Content-Length", std::to_string(MAX_JSON_BODY_BYTES + 1));
        reply.drop_after_bytes = 5;
        return reply;
    });
    server.route("GET", "/exact", [](const HttpRequest&) { return HttpReply::text(200, std::string(1000, 'y')); });
    // The limit of 100 is smaller than a single 65536-byte chunk, so it is passed within the first
    // piece. The two /exact rows pin the boundary: 1000 bytes fit a limit of 1000, but not one of
    // 999.
    const struct {
        const char* path;
        std::size_t limit;
        bool fits;
    } cases[] = {
        {"/endless", MAX_JSON_BODY_BYTES, false},
        {"/endless", 100, false},
        {"/announced", MAX_JSON_BODY_BYTES, false},
        {"/exact", 1000, true},
        {"/exact", 999, false},
    };
    for (const auto& c : cases) {
        Request request = get(server.url(c.path));
        request.max_body_bytes = c.limit;
        const auto started = Clock::now();
        if (c.fits) {
            EXPECT_EQ(send(request, 20).body.size(), c.limit) << c.path;
        } else {
            EXPECT_THROW(send(request, 20), BodyTooLargeError) << c.path << " " << c.limit;
        }
        // The bound of 5 s is well below the 20 s time-out given to send, so a transfer that
        // merely ran out of time cannot pass as one stopped by the limit.
        EXPECT_LT(Clock::now() - started, std::chrono::seconds(5)) << c.path << " " << c.limit;
    }
}

TEST(Http, MalformedUrlOrHeaderFailsWithoutARequest) {
    FakeHttpServer server;
    EXPECT_THROW(send(get("not a url"), 5), NetError);
    Request injected = get(server.url("/x"));
    // The CR LF inside the value would end the Authorization line and start a second header, so
    // send has to reject the whole request.
    injected.headers = {{"Authorization", "Bearer a\r\nX-Evil: 1"}};
    EXPECT_THROW(send(injected, 5), NetError);
    // A count of zero shows that the bad header was rejected before anything went out, not after
    // the server had seen it.
    EXPECT_EQ(server.request_count(), 0u);
}

}  // namespace
}  // namespace tesk::net
