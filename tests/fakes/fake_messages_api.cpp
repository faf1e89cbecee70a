/*
 * Answers POST /v1/messages from a queue of replies, after checking the API key, the version
 * header and the body in that order. MessagesReply builds the replies that tests queue, and the
 * same error() builder makes the refusals. A refused request takes nothing from the queue, so the
 * script lines up with the accepted requests alone.
 */
#include "fakes/fake_messages_api.h"

namespace tesk::fakes {
namespace {

using Json = nlohmann::ordered_json;

// Each contains() test must come before the [] on the same key, since reading a missing key from a
// const Json is undefined. max_tokens has to be an integer, so 1024 passes and 1024.0 does not.
// "system" may be absent, but if present it must be a string.
bool valid_body(const std::string& text) {
    const Json body = Json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (!body.is_object()) return false;
    if (!body.contains("model") || !body["model"].is_string()) return false;
    if (!body.contains("max_tokens") || !body["max_tokens"].is_number_integer()) return false;
    if (!body.contains("messages") || !body["messages"].is_array() || body["messages"].empty())
        return false;
    for (const Json& message : body["messages"]) {
        if (!message.is_object() || !message.contains("role") || !message.contains("content"))
            return false;
    }
    return !body.contains("system") || body["system"].is_string();
}

}  // namespace

HttpReply MessagesReply::text(const std::string& text) {
    // Json::array() makes the outer list explicit, while the inner list of pairs whose first items
    // are strings becomes an object: [{"type":"text","text":...}].
    return content(Json::array({Json{{"type", "text"}, {"text", text}}}));
}

HttpReply MessagesReply::content(const nlohmann::ordered_json& blocks) {
    const Json body = {
        {"id", "msg_01fake"},       {"type", "message"},
        {"role", "assistant"},      {"model", "claude-sonnet-4-20250514"},
        {"content", blocks},        {"stop_reason", "end_turn"},
        {"stop_sequence", nullptr}, {"usage", {{"input_tokens", 12}, {"output_tokens", 7}}},
    };
    return HttpReply::json(200, body.dump());
}

HttpReply MessagesReply::error(int status, const std::string& type, const std::string& message) {
    const Json body = {{"type", "error"}, {"error", {{"type", type}, {"message", message}}}};
    return HttpReply::json(status, body.dump());
}

HttpReply MessagesReply::delayed(HttpReply reply, std::chrono::milliseconds delay) {
    reply.delay_before_headers = delay;
    return reply;
}

HttpReply MessagesReply::dropped() {
    HttpReply reply;
    reply.close_without_reply = true;
    return reply;
}

FakeMessagesApi::FakeMessagesApi(std::string api_key) : api_key_(std::move(api_key)) {
    server_.route("POST", "/v1/messages",
                  [this](const HttpRequest& request) { return answer(request); });
}

void FakeMessagesApi::script(std::vector<HttpReply> replies) {
    std::lock_guard guard(mutex_);
    // Replaces whatever is left of an earlier script instead of adding to it.
    script_.assign(replies.begin(), replies.end());
}

HttpReply FakeMessagesApi::answer(const HttpRequest& request) {
    if (request.header("x-api-key") != api_key_) {
        return MessagesReply::error(401, "authentication_error", "invalid x-api-key");
    }
    if (!request.header("anthropic-version")) {
        return MessagesReply::error(400, "invalid_request_error",
                                    "anthropic-version: header is required");
    }
    if (!valid_body(request.body)) {
        return MessagesReply::error(400, "invalid_request_error", "malformed request body");
    }
    // Locked only from here on, as the checks above read just the request and the constant key.
    // Concurrent requests each take a different reply, in the order they get the lock.
    std::lock_guard guard(mutex_);
    if (script_.empty()) return MessagesReply::error(500, "api_error", "unscripted request");
    HttpReply reply = std::move(script_.front());
    script_.pop_front();
    return reply;
}

}  // namespace tesk::fakes
