#pragma once
// A client of the Anthropic Messages API over the project's HTTP client: one
// POST {base}/v1/messages per call, no retries of its own and no _net_lock
// (the formatter is not backend traffic). Immutable after construction; any
// thread.

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tesk::text {

// The API version every request names.
inline constexpr const char* ANTHROPIC_VERSION = "2023-06-01";

// Every failure the client reports. The message is short and fit to show the
// user after "Formatting failed: "; it never holds the key.
class ApiError : public std::runtime_error {
  public:
    enum class Kind {
        timeout,     // no answer within the time-out
        connection,  // no usable connection, or it broke before the answer was whole
        status,      // the API answered with an error status
        response,    // the answer could not be read as a Messages API response
        request,     // the request could not be made (an unusable URL, or one that would expose the
                     // key)
    };
    ApiError(Kind kind, const std::string& message, int status = 0)
        : std::runtime_error(message), kind_(kind), status_(status) {}
    Kind kind() const noexcept { return kind_; }
    int status() const noexcept { return status_; }  // for Kind::status, else 0

  private:
    Kind kind_;
    int status_;
};

struct ContentBlock {
    std::string type;                 // "text", "tool_use"…
    std::optional<std::string> text;  // present for text blocks
};

struct MessageRequest {
    std::string model;
    int max_tokens = 0;
    std::string system;
    std::string user_text;  // the one user message, sent as given
};

// The content blocks of a Messages API response body. Throws ApiError
// (Kind::response) when the body is not such a response.
std::vector<ContentBlock> read_message_content(const std::string& body);

class MessagesClient {
  public:
    // `base_url` is the API's root ("https://api.anthropic.com").
    MessagesClient(std::string api_key, std::string base_url);

    // Sends one request and returns the answer's content blocks, possibly
    // none. Throws ApiError for every failure of the exchange; the key is
    // sent only over https or to a loopback address (Kind::request otherwise).
    std::vector<ContentBlock> create_message(const MessageRequest& request, double timeout_s) const;

    const std::string& api_key() const { return api_key_; }
    const std::string& base_url() const { return base_url_; }

  private:
    std::string api_key_;
    std::string base_url_;
};

}  // namespace tesk::text
