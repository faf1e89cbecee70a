/*
 * Routes requests from a local HTTP server to handlers that first check the client key, then the
 * shape of the request, and only then take an answer. Most answers come from per-endpoint queues
 * that a test fills with script() and scripted() empties from the front, while the user route
 * looks its answer up by access token. A refused request leaves the queues as they were. The
 * queues and the user table share one mutex, because handlers and the test may run on different
 * threads.
 */
#include "fakes/fake_backend.h"

namespace tesk::fakes {
namespace {

using Json = nlohmann::ordered_json;

HttpReply error(int status, const std::string& message) { return HttpReply::json(status, Json{{"message", message}}.dump()); }

}  // namespace

FakeBackend::FakeBackend(std::string anon_key) : anon_key_(std::move(anon_key)) {
    server_.route("POST", "/functions/v1/auth-challenge", [this](const HttpRequest& request) {
        if (request.header("Authorization") != "Bearer " + anon_key_) return error(401, "Invalid JWT");
        // With exceptions turned off, text that is not JSON parses to a discarded value, which is
        // not an object and so ends in the 400 below instead of throwing inside the handler.
        const Json body = Json::parse(request.body, nullptr, false);
        if (request.header("Content-Type") != "application/json" || !body.is_object() || !body.contains("challenge"))
            return error(400, "challenge required");
        return scripted("challenge-create");
    });
    server_.route("GET", "/functions/v1/auth-challenge", [this](const HttpRequest& request) {
        if (request.header("Authorization") != "Bearer " + anon_key_) return error(401, "Invalid JWT");
        if (!request.query_parameter("challenge")) return error(400, "challenge required");
        {
            // The lock must end with this block: scripted() takes the same non-recursive mutex, so
            // calling it from in here would deadlock.
            std::lock_guard guard(mutex_);
            if (scripts_["challenge-poll"].empty()) return HttpReply::json(200, R"({"status":"pending"})");
        }
        return scripted("challenge-poll");
    });
    server_.route("POST", "/functions/v1/report-crash", [this](const HttpRequest& request) {
        if (request.header("Authorization") != "Bearer " + anon_key_) return error(401, "Invalid JWT");
        const Json body = Json::parse(request.body, nullptr, false);
        if (request.header("Content-Type") != "application/json" || !body.is_array())
            return error(400, "an array of reports required");
        return scripted("report-crash");
    });
    server_.route("GET", "/functions/v1/check-update", [this](const HttpRequest& request) {
        if (request.header("Authorization") != "Bearer " + anon_key_) return error(401, "Invalid JWT");
        return scripted("check-update");
    });
    server_.route("POST", "/auth/v1/token", [this](const HttpRequest& request) { return token(request); });
    server_.route("GET", "/auth/v1/user", [this](const HttpRequest& request) { return user(request); });
    // Every endpoint of the service wants the client key.
    server_.set_fallback([](const HttpRequest&) { return error(404, "not found"); });
}

// Appends, so repeated calls for one endpoint extend its queue: scripting A and then B, C answers
// A, B, C.
void FakeBackend::script(const std::string& endpoint, std::vector<HttpReply> replies) {
    std::lock_guard guard(mutex_);
    auto& queue = scripts_[endpoint];
    queue.insert(queue.end(), replies.begin(), replies.end());
}

void FakeBackend::add_user(const std::string& access_token, Json user) {
    std::lock_guard guard(mutex_);
    users_[access_token] = std::move(user);
}

std::vector<HttpRequest> FakeBackend::requests_to(const std::string& path) const {
    std::vector<HttpRequest> matching;
    for (auto& request : server_.requests()) {
        if (request.path == path) matching.push_back(request);
    }
    return matching;
}

// Takes the mutex itself, so callers must not hold it. The reply is moved out before pop_front()
// destroys its slot.
HttpReply FakeBackend::scripted(const std::string& endpoint) {
    std::lock_guard guard(mutex_);
    auto& queue = scripts_[endpoint];
    if (queue.empty()) return error(500, "unscripted " + endpoint);
    HttpReply reply = std::move(queue.front());
    queue.pop_front();
    return reply;
}

// The grant type picks the queue, but only when the body has that grant's fields. With
// grant_type=refresh_token, a body holding "refresh_token" takes the next "token-refresh" reply;
// without that field the answer is 400 and the queue is untouched.
HttpReply FakeBackend::token(const HttpRequest& request) {
    if (request.header("apikey") != anon_key_) return error(401, "No API key found in request");
    const Json body = Json::parse(request.body, nullptr, false);
    if (request.header("Content-Type") != "application/json" || !body.is_object()) return error(400, "invalid body");
    const auto grant = request.query_parameter("grant_type");
    if (grant == "pkce" && body.contains("auth_code") && body.contains("code_verifier")) return scripted("token-pkce");
    if (grant == "refresh_token" && body.contains("refresh_token")) return scripted("token-refresh");
    return error(400, "unsupported_grant_type");
}

HttpReply FakeBackend::user(const HttpRequest& request) {
    if (request.header("apikey") != anon_key_) return error(401, "No API key found in request");
    const auto authorization = request.header("Authorization").value_or("");
    const std::string prefix = "Bearer ";
    std::lock_guard guard(mutex_);
    // rfind() with position 0 can match only at the start, so this is a prefix test. "Bearer abc"
    // looks up "abc"; a missing header became "" above and falls through to the 401.
    if (authorization.rfind(prefix, 0) == 0) {
        auto it = users_.find(authorization.substr(prefix.size()));
        if (it != users_.end()) return HttpReply::json(200, it->second.dump());
    }
    return error(401, "invalid JWT");
}

}  // namespace tesk::fakes
