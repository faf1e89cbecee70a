#pragma once
// A fake of the backend service on 127.0.0.1: the authentication API's
// "/auth/v1/user" and "/auth/v1/token", and the "auth-challenge" and
// "report-crash" and "check-update" functions,
// with the service's key checks and scripted answers in its shapes. Any thread.

#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/http_server.h"

namespace tesk::fakes {

class FakeBackend {
  public:
    explicit FakeBackend(std::string anon_key = "anon-test-key");

    std::string base_url() const { return server_.base_url(); }
    const std::string& anon_key() const { return anon_key_; }

    // Answers for the next calls of one endpoint, in order: "challenge-create",
    // "challenge-poll", "token-pkce", "token-refresh", "report-crash", "check-update". A call beyond the script
    // gets a 500 naming it. Polls beyond the script answer "pending".
    void script(const std::string& endpoint, std::vector<HttpReply> replies);
    // The user record "/auth/v1/user" gives for this access token; other
    // tokens get 401.
    void add_user(const std::string& access_token, nlohmann::ordered_json user);

    std::vector<HttpRequest> requests() const { return server_.requests(); }
    // Requests to one path (without query).
    std::vector<HttpRequest> requests_to(const std::string& path) const;

    static HttpReply json(int status, const nlohmann::ordered_json& body) { return HttpReply::json(status, body.dump()); }

  private:
    HttpReply scripted(const std::string& endpoint);
    HttpReply token(const HttpRequest& request);
    HttpReply user(const HttpRequest& request);

    const std::string anon_key_;
    mutable std::mutex mutex_;
    std::map<std::string, std::deque<HttpReply>> scripts_;
    std::map<std::string, nlohmann::ordered_json> users_;
    FakeHttpServer server_;
};

}  // namespace tesk::fakes
