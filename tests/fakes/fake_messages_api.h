#pragma once
// A fake Anthropic Messages API on 127.0.0.1: POST /v1/messages with the
// real request checks (key, version header, body shape) and scripted answers
// in the real response and error shapes. Any thread.

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/http_server.h"

namespace tesk::fakes {

// Answers in the API's shapes.
struct MessagesReply {
    // 200 with one text block.
    static HttpReply text(const std::string& text);
    // 200 with the given content list (a JSON array).
    static HttpReply content(const nlohmann::ordered_json& blocks);
    // An error status with the API's error object.
    static HttpReply error(int status, const std::string& type, const std::string& message);
    static HttpReply rate_limited() {
        return error(429, "rate_limit_error", "Number of requests has exceeded your rate limit");
    }
    // `reply`, sent only after `delay`.
    static HttpReply delayed(HttpReply reply, std::chrono::milliseconds delay);
    // The connection closes without an answer.
    static HttpReply dropped();
};

class FakeMessagesApi {
  public:
    explicit FakeMessagesApi(std::string api_key = "sk-test-key");

    // Answers for the next requests that pass the checks, in order. A request
    // beyond the script gets a 500 naming it, so a test sees the surprise.
    void script(std::vector<HttpReply> replies);

    std::string base_url() const { return server_.base_url(); }
    // Every request that arrived, including refused ones.
    std::vector<HttpRequest> requests() const { return server_.requests(); }
    std::size_t request_count() const { return server_.request_count(); }

  private:
    HttpReply answer(const HttpRequest& request);

    const std::string api_key_;
    std::mutex mutex_;
    std::deque<HttpReply> script_;
    FakeHttpServer server_;  // last: its threads stop before the script goes
};

}  // namespace tesk::fakes
