// _net_lock: backend requests are opened one at a time; what each NetLock
// mode holds it for; requests that must not wait for it do not.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "fakes/http_server.h"
#include "net/http.h"

namespace tesk::net {
namespace {

using fakes::FakeHttpServer;
using fakes::HttpReply;
using fakes::HttpRequest;
using std::chrono::milliseconds;

Request get(std::string url) {
    Request request;
    request.url = std::move(url);
    return request;
}

// Starts request A on a thread, and request B once A has reached the server
// (so A is past its point of taking the lock). Returns the time from A's
// arrival at the server to B's.
milliseconds gap_between_arrivals(FakeHttpServer& server, NetLock hold) {
    // launch::async forces a real thread. A deferred task would not start until get(), and the
    // wait for the first arrival below would run out.
    auto first =
        std::async(std::launch::async, [&] { return _urlopen(get(server.url("/a")), 10, hold); });
    // Waiting for A to arrive before starting B fixes the order; without it B could take the lock
    // first and the path checks below would fail.
    EXPECT_TRUE(server.wait_for_requests(1, milliseconds(5000)));
    auto second =
        std::async(std::launch::async, [&] { return _urlopen(get(server.url("/b")), 10, hold); });
    // get() joins the thread and rethrows anything _urlopen threw. Both calls have finished before
    // the request list is read, so both arrivals are in it.
    EXPECT_EQ(first.get().body, std::string(1000, 'a'));
    EXPECT_EQ(second.get().body, "b");
    const auto requests = server.requests();
    EXPECT_EQ(requests.at(0).path, "/a");
    EXPECT_EQ(requests.at(1).path, "/b");
    return std::chrono::duration_cast<milliseconds>(requests.at(1).received_at -
                                                    requests.at(0).received_at);
}

// /b answers without delay, so the measured gap depends on how long A keeps the lock.
void route_b(FakeHttpServer& server) {
    server.route("GET", "/b", [](const HttpRequest&) { return HttpReply::text(200, "b"); });
}

TEST(NetLock, SecondOpeningWaitsForTheFirstAnswersHeaders) {
    FakeHttpServer server;
    server.route("GET", "/a", [](const HttpRequest&) {
        auto reply = HttpReply::text(200, std::string(1000, 'a'));
        // B can enter only once A's headers are out, about 600 ms after A arrived. The check for
        // 550 ms leaves some slack for timing.
        reply.delay_before_headers = milliseconds(600);
        return reply;
    });
    route_b(server);
    EXPECT_GE(gap_between_arrivals(server, NetLock::until_headers), milliseconds(550));
}

TEST(NetLock, UntilHeadersLetsTheNextRequestInWhileTheBodyIsRead) {
    FakeHttpServer server;
    server.route("GET", "/a", [](const HttpRequest&) {
        auto reply = HttpReply::text(200, std::string(1000, 'a'));
        // Here the headers leave at once and only the body is late. A lock held over the body
        // would give a gap near 1500 ms, so staying under 1000 ms shows that it was released at
        // the headers.
        reply.delay_before_body = milliseconds(1500);
        return reply;
    });
    route_b(server);
    EXPECT_LT(gap_between_arrivals(server, NetLock::until_headers), milliseconds(1000));
}

TEST(NetLock, UntilBodyReadKeepsTheNextRequestOutUntilTheBodyIsIn) {
    FakeHttpServer server;
    server.route("GET", "/a", [](const HttpRequest&) {
        auto reply = HttpReply::text(200, std::string(1000, 'a'));
        // The delay is in the body, so a lock released at the headers would let B in almost at
        // once. Only holding it to the end of the body gives 550 ms or more.
        reply.delay_before_body = milliseconds(600);
        return reply;
    });
    route_b(server);
    EXPECT_GE(gap_between_arrivals(server, NetLock::until_body_read), milliseconds(550));
}

TEST(NetLock, PlainSendDoesNotWaitForIt) {
    FakeHttpServer server;
    route_b(server);
    std::unique_lock held(_net_lock());  // a long backend download in progress
    auto result = std::async(std::launch::async, [&] { return send(get(server.url("/b")), 5); });
    const auto status = result.wait_for(std::chrono::seconds(5));
    // The lock is released before the assertion. If send did wait for it, leaving the test early
    // would destroy the future first, and that destructor blocks until the task ends, which could
    // not happen while held still owned the lock.
    held.unlock();
    ASSERT_EQ(status, std::future_status::ready);
    EXPECT_EQ(result.get().body, "b");
}

TEST(NetLock, ReleasedAfterEveryKindOfFailure) {
    FakeHttpServer server;
    server.route("GET", "/slow", [](const HttpRequest&) {
        auto reply = HttpReply::text(200, "late");
        reply.delay_before_headers = milliseconds(3000);
        return reply;
    });
    server.route("GET", "/missing", [](const HttpRequest&) { return HttpReply::text(404, "no"); });
    // Each mode meets three failures: a time-out while waiting for headers, an error status with a
    // complete reply, and a URL that cannot be used.
    for (NetLock hold : {NetLock::until_headers, NetLock::until_body_read}) {
        EXPECT_THROW(_urlopen(get(server.url("/slow")), 0.2, hold), TimeoutError);
        EXPECT_THROW(_urlopen(get(server.url("/missing")), 5, hold), HttpError);
        EXPECT_THROW(_urlopen(get("not a url"), 5, hold), NetError);
        // The lock has to be free by the time the exception reaches the caller. ASSERT ends the
        // test here because the next pass would need the same lock; on success it is unlocked
        // again for that pass.
        ASSERT_TRUE(_net_lock().try_lock());
        _net_lock().unlock();
    }
}

}  // namespace
}  // namespace tesk::net
