/*
 * Turns one message request into an HTTP POST and the reply into content blocks, reporting network
 * and reply failures as ApiError. A call checks the address, builds headers and JSON body, sends,
 * and then parses the reply. Transport exceptions are translated to an ApiError kind on the way
 * out, so callers need not know the HTTP layer's types. JSON is parsed without exceptions, and
 * each field's presence and type are checked before it is read.
 */
#include "text/messages_client.h"

#include <fmt/format.h>

#include "core/json_file.h"
#include "core/version.h"
#include "net/http.h"
#include "net/url.h"

namespace tesk::text {
namespace {

std::string request_body(const MessageRequest& request) {
    Json body = Json::object();
    body["model"] = request.model;
    body["max_tokens"] = request.max_tokens;
    body["system"] = request.system;
    // Json::array keeps the outer list an array even with a single element; the inner braces
    // become an object because each pair starts with a string.
    body["messages"] = Json::array({Json{{"role", "user"}, {"content", request.user_text}}});
    // A transcript is UTF-8 from our own decoder, but a stray invalid byte
    // must not cost the user the formatting: it goes as U+FFFD.
    return body.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// "Error code: 401 - invalid x-api-key", with the API's own explanation when
// its error object carries one.
std::string status_message(const net::HttpError& error) {
    std::string detail;
    // A body that is not JSON, such as a proxy's HTML page, parses to a discarded value. That is
    // not an object, so the message falls back to the HTTP reason.
    const Json body = Json::parse(error.body(), nullptr, /*allow_exceptions=*/false);
    if (body.is_object() && body.contains("error") && body["error"].is_object()) {
        const Json& object = body["error"];
        if (object.contains("message") && object["message"].is_string()) detail = object["message"];
    }
    if (detail.empty()) detail = error.reason();
    if (detail.empty()) return fmt::format("Error code: {}", error.status());
    return fmt::format("Error code: {} - {}", error.status(), detail);
}

}  // namespace

std::vector<ContentBlock> read_message_content(const std::string& text) {
    const Json body = Json::parse(text, nullptr, /*allow_exceptions=*/false);
    // The order of these tests matters: operator[] on a const Json must not be used with a missing
    // key, so contains has to come first.
    if (!body.is_object() || !body.contains("content") || !body["content"].is_array()) {
        throw ApiError(ApiError::Kind::response, "Unreadable response from the Messages API");
    }
    std::vector<ContentBlock> blocks;
    for (const Json& item : body["content"]) {
        if (!item.is_object() || !item.contains("type") || !item["type"].is_string()) {
            throw ApiError(ApiError::Kind::response,
                           "Unreadable content block from the Messages API");
        }
        ContentBlock block{item["type"].get<std::string>(), std::nullopt};
        // The text is taken whatever the block's type; a missing or non-string text leaves the
        // optional empty and the block is still returned.
        if (item.contains("text") && item["text"].is_string())
            block.text = item["text"].get<std::string>();
        blocks.push_back(std::move(block));
    }
    return blocks;
}

MessagesClient::MessagesClient(std::string api_key, std::string base_url)
    : api_key_(std::move(api_key)), base_url_(std::move(base_url)) {}

std::vector<ContentBlock> MessagesClient::create_message(const MessageRequest& request,
                                                         double timeout_s) const {
    const std::string url = net::join_url(base_url_, "v1/messages");
    // Checked before the request that carries the key is even built, so a refused address causes
    // no traffic.
    if (!net::is_secure_or_loopback(url)) {
        throw ApiError(ApiError::Kind::request, "Refusing to send the API key to " +
                                                    net::loggable_url(url) + " (not https)");
    }
    net::Request http;
    http.method = "POST";
    http.url = url;
    http.headers = {
        {"x-api-key", api_key_},
        {"anthropic-version", ANTHROPIC_VERSION},
        {"content-type", "application/json"},
        {"accept", "application/json"},
        {"user-agent", std::string("Tesk/") + VERSION},
    };
    http.body = request_body(request);
    net::Response response;
    // Handlers are tried from top to bottom, so the general NetError stays last and takes only
    // what the specific ones above did not match.
    try {
        response = net::send(http, timeout_s, net::NetLock::none);
    } catch (const net::TimeoutError& e) {
        throw ApiError(ApiError::Kind::timeout, e.what());
    } catch (const net::ConnectionError& e) {
        throw ApiError(ApiError::Kind::connection, e.what());
    } catch (const net::HttpError& e) {
        // The one kind that passes a status number; the others leave it at 0.
        throw ApiError(ApiError::Kind::status, status_message(e), e.status());
    } catch (const net::NetError& e) {
        throw ApiError(ApiError::Kind::request, e.what());
    }
    return read_message_content(response.body);
}

}  // namespace tesk::text
