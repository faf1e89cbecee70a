// Redirects: followed to secure or loopback addresses only, with credentials
// kept away from other origins.
#include <gtest/gtest.h>

#include "fakes/http_server.h"
#include "net/http.h"

namespace tesk::net {
namespace {

using fakes::FakeHttpServer;
using fakes::HttpReply;
using fakes::HttpRequest;

TEST(Redirects, FollowedToAnotherOriginWithoutCredentials) {
    // Both servers run on the loopback address and differ by port, which is enough to make them
    // separate origins. The chain is /same to /start on the first server, then /blob on the
    // second.
    FakeHttpServer origin;
    FakeHttpServer cdn;
    origin.route("GET", "/same",
                 [&](const HttpRequest&) { return HttpReply::redirect(302, "/start"); });
    origin.route("GET", "/start", [&](const HttpRequest&) {
        return HttpReply::redirect(302, cdn.url("/blob?sig=1"));
    });
    cdn.route("GET", "/blob", [](const HttpRequest&) { return HttpReply::text(200, "payload"); });

    Request request;
    request.url = origin.url("/same");
    request.headers = {
        {"Authorization", "Bearer token"}, {"apikey", "anon"}, {"User-Agent", "Tesk"}};
    const Response response = send(request, 5);

    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, "payload");
    EXPECT_EQ(response.url, cdn.url("/blob?sig=1"));
    // The first server sees /same and /start, so index 1 below is the request made after the
    // redirect within the same origin.
    ASSERT_EQ(origin.request_count(), 2u);
    EXPECT_EQ(origin.requests()[1].header("Authorization"), "Bearer token");  // same origin
    const auto at_cdn = cdn.requests().at(0);
    EXPECT_EQ(at_cdn.header("Authorization"), std::nullopt);
    EXPECT_EQ(at_cdn.header("apikey"), std::nullopt);
    // Only the credentials are dropped on the way to the other origin; an ordinary header such as
    // User-Agent goes along.
    EXPECT_EQ(at_cdn.header("User-Agent"), "Tesk");
}

TEST(Redirects, MethodAfterRedirectFollowsTheStatus) {
    FakeHttpServer server;
    server.route("POST", "/see-other",
                 [](const HttpRequest&) { return HttpReply::redirect(303, "/result"); });
    server.route("POST", "/temporary",
                 [](const HttpRequest&) { return HttpReply::redirect(307, "/result"); });
    // The route accepts any method and echoes method and body. A 303 turns the POST into a GET
    // without a body, giving "GET:", while a 307 repeats it unchanged, giving "POST:{}".
    server.route("*", "/result", [](const HttpRequest& r) {
        return HttpReply::text(200, r.method + ":" + r.body);
    });

    Request request;
    request.method = "POST";
    request.headers = {{"Content-Type", "application/json"}};
    request.body = "{}";
    request.url = server.url("/see-other");
    EXPECT_EQ(send(request, 5).body, "GET:");
    // The same Request is sent again with only its URL changed, so the first send must not have
    // altered its method or body.
    request.url = server.url("/temporary");
    EXPECT_EQ(send(request, 5).body, "POST:{}");
}

TEST(Redirects, RefusedRedirectHandsBackTheTarget) {
    FakeHttpServer server;
    server.route("GET", "/functions/v1/download", [](const HttpRequest&) {
        return HttpReply::redirect(302, "/cdn/Tesk.dmg?token=abc");
    });
    Request request;
    request.url = server.url("/functions/v1/download");
    // With refuse, a 302 is an ordinary result and not an exception. The relative Location comes
    // back as an absolute URL with its query intact, and the request count of 1 shows that the
    // target was not fetched.
    request.redirects = Redirects::refuse;
    const Response response = send(request, 5);
    EXPECT_EQ(response.status, 302);
    EXPECT_EQ(response.redirect_url, server.url("/cdn/Tesk.dmg?token=abc"));
    EXPECT_EQ(server.request_count(), 1u);
}

TEST(Redirects, NeverFollowedToPlainHttpElsewhere) {
    FakeHttpServer server;
    server.route("GET", "/start", [](const HttpRequest&) {
        return HttpReply::redirect(302, "http://downloads.example/model.bin?token=secret");
    });
    Request request;
    request.url = server.url("/start");
    try {
        send(request, 5);
        FAIL() << "followed an insecure redirect";
    } catch (const NetError& error) {
        // The message names the target without its query, so "?token=secret" does not end up in
        // error text or logs.
        EXPECT_STREQ(error.what(),
                     "Refused to follow a redirect to http://downloads.example/model.bin");
    }
}

TEST(Redirects, LoopEndsWithTooManyRedirects) {
    FakeHttpServer server;
    server.route("GET", "/loop",
                 [](const HttpRequest&) { return HttpReply::redirect(302, "/loop"); });
    Request request;
    request.url = server.url("/loop");
    try {
        send(request, 5);
        FAIL() << "no exception";
    } catch (const NetError& error) {
        EXPECT_STREQ(error.what(), "Too many redirects");
    }
    // The original request counts too: with a limit of 3 the server would see 4 requests, and the
    // redirect in the last answer would raise the error.
    EXPECT_EQ(server.request_count(), static_cast<size_t>(MAX_REDIRECTS + 1));
}

}  // namespace
}  // namespace tesk::net
