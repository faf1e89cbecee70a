/*
 * Tests the sign-in manager against a scripted fake backend: the browser challenge flow, callback
 * links, token refresh, the session file and logout. The fixture gives the manager fake clocks, a
 * fake browser and a sleep that only advances the fake time, so time-outs run at once and expiry
 * times compare exactly. A sign-in runs beside the test and can be held in its first sleep, which
 * leaves the test room to deliver a callback link before it lets the flow run out. What the flow
 * and the test share is guarded by one mutex.
 */
#include "account/auth_manager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <regex>
#include <thread>

#include "core/config.h"
#include "fakes/fake_backend.h"
#include "support/temp_home.h"

namespace tesk::account {
namespace {

namespace fs = std::filesystem;
using fakes::FakeBackend;
using fakes::HttpReply;

constexpr double WALL_START = 1'800'000'000.0;

// The usual order in a test is to script the backend, assign `manager`, then start a sign-in,
// because the helpers for held flows and links work on that member. Tests that loop over cases
// take a fresh home and a new manager for each case, so that no session file carries over.
class AuthTest : public ::testing::Test {
protected:
    void SetUp() override {
        tesk::testing::use_fresh_home();
        backend.add_user("good-token", Json{{"id", "u1"}, {"email", "ada@example.com"}});
    }

    std::shared_ptr<AuthManager> make() { return make(backend); }

    // The callbacks capture the fixture, so a manager made here must not call them after the
    // fixture is gone.
    std::shared_ptr<AuthManager> make(const FakeBackend& server) {
        AuthOptions options;
        options.backend = {server.base_url(), server.anon_key()};
        options.website_url = "https://tesk.example";
        options.open_browser = [this](const std::string& url) {
            std::lock_guard guard(mutex);
            opened.push_back(url);
        };
        // Measured in fake seconds: the time-out case expects five polls within it, and a test
        // that moves the clock by 11 is past it.
        options.challenge_timeout_s = 10;
        options.wall_clock_s = [this] {
            std::lock_guard guard(mutex);
            return wall;
        };
        options.monotonic_s = [this] {
            std::lock_guard guard(mutex);
            return monotonic;
        };
        // Stands in for real waiting. While `holding` is set the flow blocks here; waiting on the
        // condition variable gives up the mutex, so the test can still read the clocks through the
        // manager. Once let go, it moves only the monotonic clock, which brings the time-out
        // nearer but leaves expiry times alone.
        options.sleep_s = [this](double seconds) {
            std::unique_lock lock(mutex);
            released.wait(lock, [this] { return !holding; });
            monotonic += seconds;
        };
        return std::make_shared<AuthManager>(options);
    }

    // Starts the challenge flow; its outcome is "signed in" or the error message.
    static std::future<std::string> start_sign_in(const std::shared_ptr<AuthManager>& manager) {
        // Shared because both callbacks need the same promise and a promise cannot be copied.
        // Setting it twice would throw, so the flow may report only one outcome.
        auto outcome = std::make_shared<std::promise<std::string>>();
        manager->start_challenge_auth([outcome] { outcome->set_value("signed in"); },
                                      [outcome](const std::string& message) { outcome->set_value(message); });
        return outcome->get_future();
    }

    static std::string outcome_of(std::future<std::string> future) {
        // Real seconds, unlike the fake clocks: a flow that never reports gives a failed
        // comparison instead of a test that hangs.
        if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return "no answer";
        return future.get();
    }

    // Runs the challenge flow to its end.
    std::string sign_in(const std::shared_ptr<AuthManager>& manager) { return outcome_of(start_sign_in(manager)); }

    // Starts a sign-in of the user's whose flow stays before its first poll
    // until release_sign_in(): the time in which the website answers.
    std::future<std::string> start_held_sign_in() {
        {
            // Must be set before the flow starts; otherwise the flow could get through its first
            // sleep before the test has delivered its link.
            std::lock_guard guard(mutex);
            holding = true;
        }
        return start_sign_in(manager);
    }

    // Lets the held flow go on; it polls "pending" until its time runs out.
    std::string release_sign_in(std::future<std::string> flow) {
        {
            // Changed under the mutex and announced afterwards, so the waiting flow cannot miss it
            // between checking the flag and going to sleep.
            std::lock_guard guard(mutex);
            holding = false;
        }
        released.notify_all();
        return outcome_of(std::move(flow));
    }

    // A callback link answered while a sign-in of the user's waits.
    bool answer_sign_in_with(const std::string& url) {
        // Only the creation is scripted. The polls never complete, so a sign-in seen here can come
        // only from the link.
        backend.script("challenge-create", {FakeBackend::json(200, Json{{"status", "pending"}})});
        auto flow = start_held_sign_in();
        const bool signed_in = manager->handle_auth_callback(url);
        // The flow's own outcome is dropped, but it must be awaited, or it would stay blocked on
        // the fixture's condition variable and run into the next case.
        release_sign_in(std::move(flow));
        return signed_in;
    }

    // Worked out at each call instead of being stored, as tests change the home directory between
    // cases.
    static fs::path auth_file() { return config::paths().APP_SUPPORT_DIR / "auth.json"; }

    static Json session_on_disk() { return read_json_object(auth_file()).value_or(Json()); }

    // Signs in through a fragment link, which lets a test choose the tokens and the lifetime. The
    // lifetime is cut to whole seconds. ASSERT_TRUE leaves only this helper when it fails; the
    // calling test goes on.
    void sign_in_with(const std::string& access, const std::string& refresh, double lifetime_s) {
        const std::string url = "tesk://auth-callback#access_token=" + access + "&refresh_token=" + refresh +
                                "&expires_in=" + std::to_string(static_cast<int>(lifetime_s));
        ASSERT_TRUE(answer_sign_in_with(url));
    }

    FakeBackend backend;
    // Guards the clocks, `holding` and `opened` against a running flow. Tests touch them without
    // it only where no flow is under way.
    std::mutex mutex;
    std::condition_variable released;
    bool holding = false;  // guarded by mutex
    // Moves only when a test changes it, so the expected expiry is exactly this plus the lifetime.
    double wall = WALL_START;
    // Advanced by the fake sleep, and by a test that wants a waiting sign-in to run out.
    double monotonic = 0;
    std::vector<std::string> opened;
    // Declared last and so destroyed first: the fixture lets go of the manager while the mutex,
    // the clocks and the backend still exist.
    std::shared_ptr<AuthManager> manager;
};

static HttpReply json(int status, const Json& body) { return FakeBackend::json(status, body); }
static const Json PENDING = {{"status", "pending"}};
// Carries no user, so the manager has to ask the backend for the one who owns "good-token".
static const Json COMPLETED = {{"status", "completed"}, {"access_token", "good-token"}, {"refresh_token", "r1"}, {"expires_in", 120}};

TEST_F(AuthTest, ChallengeFlowOutcomes) {
    // An empty outcome means that the message only has to contain "500". The rows separate replies
    // that end the flow from those that are polled again: HTTP 503 and 404 are followed by another
    // poll, while a 200 reply that names an error, lacks tokens or is not JSON ends it at the
    // first. "Not found" shows both, with a 404 and then a 200 error, hence two polls.
    const struct {
        const char* name;
        std::vector<HttpReply> create;
        std::vector<HttpReply> polls;
        std::string outcome;
        size_t poll_count;
    } cases[] = {
        {"completed at once", {json(200, PENDING)}, {json(200, COMPLETED)}, "signed in", 1},
        {"completed after pending and a failed poll", {json(200, PENDING)},
         {json(200, PENDING), json(503, Json{{"message", "busy"}}), json(200, COMPLETED)}, "signed in", 3},
        {"expired", {json(200, PENDING)}, {json(200, Json{{"error", "Challenge expired"}})}, "Auth challenge expired", 1},
        {"not found", {json(200, PENDING)}, {json(404, Json{{"x", 1}}), json(200, Json{{"error", "Challenge not found"}})},
         "Auth challenge expired", 2},
        {"completed without tokens", {json(200, PENDING)}, {json(200, Json{{"status", "completed"}})},
         "No tokens in challenge response", 1},
        {"user fetch failing", {json(200, PENDING)},
         {json(200, Json{{"status", "completed"}, {"access_token", "unknown-token"}})}, "Failed to fetch user info", 1},
        {"creation not pending", {json(200, Json{{"status", "error"}})}, {}, "Failed to create auth challenge", 0},
        {"creation failing", {json(500, Json{{"message", "boom"}})}, {}, "", 0},
        {"reply not JSON", {json(200, PENDING)}, {HttpReply::text(200, "<html>")}, "The server's answer is not JSON", 1},
        {"time-out", {json(200, PENDING)}, {}, "Auth timed out \u2014 please try again", 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tesk::testing::use_fresh_home();
        // A backend for each case, so the request counts start at zero and unused scripted replies
        // do not reach the next case.
        FakeBackend fresh;
        fresh.add_user("good-token", Json{{"email", "ada@example.com"}});
        fresh.script("challenge-create", c.create);
        fresh.script("challenge-poll", c.polls);
        monotonic = 0;
        opened.clear();
        manager = make(fresh);
        const std::string outcome = sign_in(manager);
        if (c.outcome.empty()) {
            EXPECT_NE(outcome.find("500"), std::string::npos) << outcome;  // the failure's own text
        } else {
            EXPECT_EQ(outcome, c.outcome);
        }
        // Creation and polls go to the same path, hence the 1: three polls make four requests, and
        // a failed creation leaves just one.
        EXPECT_EQ(fresh.requests_to("/functions/v1/auth-challenge").size(), 1 + c.poll_count);
        EXPECT_EQ(manager->is_authenticated(), c.outcome == "signed in");
    }
}

TEST_F(AuthTest, ChallengeRequestsCarryTheKeysAndTheBrowserOpensTheLoginPage) {
    backend.script("challenge-create", {json(200, PENDING)});
    backend.script("challenge-poll", {json(200, COMPLETED)});
    manager = make();
    ASSERT_EQ(sign_in(manager), "signed in");

    const auto calls = backend.requests_to("/functions/v1/auth-challenge");
    ASSERT_EQ(calls.size(), 2u);
    const std::string challenge = Json::parse(calls[0].body).at("challenge");
    // The form of a random (version 4) UUID: the third group starts with 4, the fourth with 8, 9,
    // a or b.
    EXPECT_TRUE(std::regex_match(challenge, std::regex("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")));
    for (const auto& call : calls) {
        // Nobody is signed in yet, so both the creation and the poll carry the anonymous key, as
        // the API key and as the bearer token.
        EXPECT_EQ(call.header("apikey"), backend.anon_key());
        EXPECT_EQ(call.header("Authorization"), "Bearer " + backend.anon_key());
    }
    EXPECT_EQ(calls[0].header("Content-Type"), "application/json");
    // The poll and the browser's page must name the challenge that was created, or the website's
    // answer would never reach this flow.
    EXPECT_EQ(calls[1].query_parameter("challenge"), challenge);
    EXPECT_EQ(opened, (std::vector<std::string>{"https://tesk.example/auth/login?desktop=true&challenge=" + challenge}));
    const auto user_calls = backend.requests_to("/auth/v1/user");
    ASSERT_EQ(user_calls.size(), 1u);
    // From here on the user's own token is the bearer, no longer the anonymous key.
    EXPECT_EQ(user_calls[0].header("Authorization"), "Bearer good-token");

    EXPECT_EQ(manager->get_auth_state(), (Json{{"authenticated", true}, {"email", "ada@example.com"}}));
    const Json saved = session_on_disk();
    EXPECT_EQ(saved["access_token"], "good-token");
    EXPECT_EQ(saved["refresh_token"], "r1");
    // The file holds a point in time, not the lifetime of 120 s from the reply, so it still means
    // the same after a restart.
    EXPECT_DOUBLE_EQ(saved["expires_at"].get<double>(), WALL_START + 120);
    EXPECT_EQ(saved["user"]["id"], "u1");
    struct stat info{};
    ASSERT_EQ(stat(auth_file().c_str(), &info), 0);
    // The file holds tokens, so only its owner may read or write it. The mask drops the file-type
    // bits that st_mode also contains.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // No temporary file may stay behind beside the session, as it could hold the same tokens.
    for (const auto& entry : fs::directory_iterator(auth_file().parent_path())) {
        EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
    }
    // A new manager starts signed in from the file, without a request.
    const size_t before = backend.requests().size();
    EXPECT_TRUE(make()->is_authenticated());
    EXPECT_EQ(backend.requests().size(), before);
}

TEST_F(AuthTest, CallbackLinks) {
    // One reply for the whole table, since a single case is expected to exchange a code. It brings
    // its own user, and "pkce-token" is not registered with the backend.
    backend.script("token-pkce", {json(200, Json{{"access_token", "pkce-token"}, {"refresh_token", "pr"}, {"expires_in", 900},
                                                 {"user", {{"email", "code@example.com"}}}})});
    // The fragment counts when it holds an access token; otherwise the query is read, so a code
    // that stands only in a fragment is ignored. Without expires_in the lifetime is 3600 s, and
    // one that is not a number makes the whole link fail. Lifetime and email are compared only for
    // links that sign in.
    const struct {
        const char* name;
        std::string url;
        bool signed_in;
        double lifetime_s;
        const char* email;
    } cases[] = {
        {"fragment with tokens", "tesk://auth-callback#access_token=good-token&refresh_token=r&expires_in=120", true, 120,
         "ada@example.com"},
        {"fragment without access token: the query", "tesk://auth-callback?access_token=good-token#code=lost", true, 3600,
         "ada@example.com"},
        {"code in the query", "tesk://auth-callback?code=abc", true, 900, "code@example.com"},
        {"code only in a fragment without access token", "tesk://auth-callback#code=abc", false, 0, ""},
        {"neither", "tesk://auth-callback", false, 0, ""},
        {"non-numeric expires_in", "tesk://auth-callback#access_token=good-token&expires_in=soon", false, 0, ""},
        {"unknown user", "tesk://auth-callback#access_token=stranger", false, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tesk::testing::use_fresh_home();
        manager = make();
        EXPECT_EQ(answer_sign_in_with(c.url), c.signed_in);
        EXPECT_EQ(manager->is_authenticated(), c.signed_in);
        if (c.signed_in) {
            EXPECT_DOUBLE_EQ(session_on_disk()["expires_at"].get<double>(), WALL_START + c.lifetime_s);
            EXPECT_EQ(manager->user_email(), c.email);
        } else {
            // A refused link must leave no session behind, not even a partial one.
            EXPECT_FALSE(fs::exists(auth_file()));
        }
    }
    const auto exchanges = backend.requests_to("/auth/v1/token");
    // Counted over all cases: the code that stood only in a fragment did not cause an exchange.
    ASSERT_EQ(exchanges.size(), 1u);
    EXPECT_EQ(Json::parse(exchanges[0].body), (Json{{"auth_code", "abc"}, {"code_verifier", ""}}));
    // The exchange goes out without a bearer token.
    EXPECT_FALSE(exchanges[0].header("Authorization"));
}

// Any web page can launch a tesk:// link: only the answer to a sign-in the
// user started here, within its time, may sign in, and only once.
TEST_F(AuthTest, LinksAreTakenOnlyWhileASignInStartedHereWaits) {
    // A registered user, so the second link would work if it came at the right time; its refusals
    // below are due to the timing alone.
    backend.add_user("other-token", Json{{"email", "mallory@example.com"}});
    const std::string link = "tesk://auth-callback#access_token=good-token&expires_in=120";
    const std::string other_link = "tesk://auth-callback#access_token=other-token&expires_in=120";
    manager = make();

    EXPECT_FALSE(manager->sign_in_pending());
    EXPECT_FALSE(manager->handle_auth_callback(link)) << "no sign-in started";
    EXPECT_FALSE(manager->handle_auth_callback("tesk://auth-callback?code=abc")) << "no sign-in started";
    // Refused links are dropped before anything is sent: neither their token nor their code
    // reaches the backend.
    EXPECT_TRUE(backend.requests_to("/auth/v1/user").empty());
    EXPECT_TRUE(backend.requests_to("/auth/v1/token").empty());
    EXPECT_FALSE(manager->is_authenticated());

    // One creation for each of the two held sign-ins that follow.
    backend.script("challenge-create", {json(200, PENDING), json(200, PENDING)});
    auto flow = start_held_sign_in();
    EXPECT_TRUE(manager->sign_in_pending());
    EXPECT_TRUE(manager->handle_auth_callback(link));
    EXPECT_FALSE(manager->handle_auth_callback(other_link)) << "one link answers one sign-in";
    EXPECT_EQ(manager->user_email(), "ada@example.com");
    // The link signed the user in, but the flow itself polled on without an answer, so it still
    // reports the time-out.
    EXPECT_EQ(release_sign_in(std::move(flow)), "Auth timed out — please try again");

    // A sign-in whose time has run out takes no link either.
    flow = start_held_sign_in();
    {
        std::lock_guard guard(mutex);
        // The flow is still blocked in its sleep and cannot notice the time-out itself. The
        // manager has to compare the clock when asked, and 11 s is past the limit of 10.
        monotonic += 11;
    }
    EXPECT_FALSE(manager->sign_in_pending());
    EXPECT_FALSE(manager->handle_auth_callback(other_link));
    EXPECT_EQ(manager->user_email(), "ada@example.com");
    release_sign_in(std::move(flow));

    // Nor does one whose flow has ended.
    backend.script("challenge-create", {json(200, Json{{"status", "error"}})});
    EXPECT_EQ(sign_in(manager), "Failed to create auth challenge");
    EXPECT_FALSE(manager->sign_in_pending());
    EXPECT_FALSE(manager->handle_auth_callback(other_link));
    EXPECT_EQ(manager->user_email(), "ada@example.com");
}

// Checks both sides of the one-minute limit: 61 s left sends nothing, 60 s left refreshes.
TEST_F(AuthTest, RefreshOnlyWithinTheLastMinuteAndOnceForRacingCallers) {
    manager = make();
    sign_in_with("good-token", "r1", 61);
    EXPECT_TRUE(manager->ensure_valid_token());
    EXPECT_TRUE(backend.requests_to("/auth/v1/token").empty()) << "61 s left: still valid";

    wall += 1;  // exactly 60 s left
    backend.script("token-refresh", {json(200, Json{{"access_token", "t2"}, {"expires_in", 3600}})});
    std::vector<std::thread> callers;
    std::atomic<int> valid{0};
    // All four may find the token due at the same moment. One request and four successes mean that
    // the others used the first caller's result instead of spending the refresh token again.
    for (int i = 0; i < 4; ++i) callers.emplace_back([&] { valid += manager->ensure_valid_token() ? 1 : 0; });
    for (auto& caller : callers) caller.join();
    EXPECT_EQ(valid, 4);
    const auto refreshes = backend.requests_to("/auth/v1/token");
    ASSERT_EQ(refreshes.size(), 1u);
    EXPECT_EQ(refreshes[0].query_parameter("grant_type"), "refresh_token");
    EXPECT_EQ(Json::parse(refreshes[0].body), (Json{{"refresh_token", "r1"}}));
    // No refresh token and no user in the reply: both kept.
    const Json saved = session_on_disk();
    EXPECT_EQ(saved["access_token"], "t2");
    EXPECT_EQ(saved["refresh_token"], "r1");
    EXPECT_EQ(saved["user"]["email"], "ada@example.com");
    // The new lifetime counts from the time of the refresh, here WALL_START + 1, which gives
    // WALL_START + 3601.
    EXPECT_DOUBLE_EQ(saved["expires_at"].get<double>(), wall + 3600);
}

TEST_F(AuthTest, RefusedRefreshes) {
    // A 400, 401 or 403 means the refresh token was turned down, and the user is told to log in
    // again. A 500 may pass, so the call fails without that message.
    const struct {
        int status;
        bool expired_called;
    } cases[] = {{401, true}, {400, true}, {403, true}, {500, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        tesk::testing::use_fresh_home();
        manager = make();
        // With 30 s left the token is inside the last minute, so the next check has to refresh.
        sign_in_with("good-token", "r1", 30);
        const std::string file_before = read_file(auth_file()).value();
        std::vector<std::string> messages;
        manager->set_on_auth_expired([&](const std::string& message) { messages.push_back(message); });
        backend.script("token-refresh", {json(c.status, Json{{"error", "invalid_grant"}})});
        EXPECT_FALSE(manager->ensure_valid_token());
        // Compared right after the call, so the message must have been delivered before
        // ensure_valid_token returned.
        EXPECT_EQ(messages, c.expired_called ? std::vector<std::string>{"Session expired — please log in again"}
                                             : std::vector<std::string>{});
        // Even a refused refresh neither changes nor deletes the session; the manager still counts
        // as signed in.
        EXPECT_EQ(read_file(auth_file()).value(), file_before);
        EXPECT_TRUE(manager->is_authenticated());
    }
}

TEST_F(AuthTest, CorruptFileLogoutAndSignedOutState) {
    fs::create_directories(auth_file().parent_path());
    // Broken JSON, valid JSON that is not an object, and an empty file: each has to read as signed
    // out instead of throwing.
    for (const char* content : {"{not json", "[1, 2]", ""}) {
        // The temporary stream closes at the end of the statement, so the content is on disk
        // before the manager is made.
        std::ofstream(auth_file()) << content;
        manager = make();
        EXPECT_FALSE(manager->is_authenticated()) << content;
        EXPECT_EQ(manager->get_auth_state(), (Json{{"authenticated", false}, {"email", ""}}));
    }
    sign_in_with("good-token", "r1", 3600);  // replaces the corrupt file
    EXPECT_EQ(session_on_disk()["access_token"], "good-token");
    manager->logout();
    EXPECT_FALSE(fs::exists(auth_file()));
    EXPECT_EQ(manager->get_auth_state(), (Json{{"authenticated", false}, {"email", ""}}));
    manager->logout();  // no file: nothing to do, no failure
    // Signed out, there is no token to renew, and the answer is simply false.
    EXPECT_FALSE(manager->ensure_valid_token());
}

// Calls fetch_user directly, without a manager, so the refusal must come from the request layer
// itself and hold for whoever uses it.
TEST(Backend, CredentialsNeverTravelUnencryptedToAnotherMachine) {
    const Backend remote_plain{"http://backend.example", "key"};
    EXPECT_THROW(fetch_user(remote_plain, "token"), net::NetError);
}

}  // namespace
}  // namespace tesk::account
