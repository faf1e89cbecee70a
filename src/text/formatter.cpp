/*
 * Sends a raw transcript to the Messages API with a system prompt built from the context, and
 * returns the trimmed reply. format_text gets a shared client, then tries up to _MAX_ATTEMPTS
 * times, reporting to the status callback and pausing between tries. When no attempt succeeds, the
 * caller gets the raw text back together with the error message, so an ApiError never loses the
 * dictation.
 */
#include "text/formatter.h"

#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
#include <random>
#include <thread>

#include "core/config.h"
#include "core/logging.h"
#include "core/utf8_text.h"
#include "text/formatter_prompt.h"
#include "text/messages_client.h"

namespace tesk::text {
namespace {

std::shared_ptr<spdlog::logger> logger() {
    return logging::get("formatter");
}

const char* const RETRYING_DETAIL = "Retrying formatting\u2026";

// The shared client and the key it was made with. The controller runs one
// pipeline at a time, but the lock keeps a second caller (audio files) from
// racing on the pointer itself; it is never held across a request.
std::mutex client_lock;
std::shared_ptr<const MessagesClient> _client;
std::optional<std::string> _current_key;

// Returns the cached client while key and base URL are unchanged, else replaces it. The caller
// shares ownership, so a request under way keeps its old client alive when another thread swaps in
// a new one. Values in the options win over the configuration, and an empty key gives null.
std::shared_ptr<const MessagesClient> _get_client(const FormatterOptions& options) {
    const std::string key =
        options.api_key ? *options.api_key : config::resolved().ANTHROPIC_API_KEY;
    if (key.empty()) return nullptr;
    const std::string base =
        options.base_url ? *options.base_url : config::resolved().ANTHROPIC_BASE_URL;
    std::lock_guard guard(client_lock);
    if (!_client || _current_key != key || _client->base_url() != base) {
        _client = std::make_shared<const MessagesClient>(key, base);
        _current_key = key;
    }
    return _client;
}

// Decides whether another try could help: timeouts, connection failures and status 429 may pass,
// while any other status, such as 401, ends the attempts at once.
bool is_retryable(const ApiError& error) {
    switch (error.kind()) {
        case ApiError::Kind::timeout:
        case ApiError::Kind::connection:
            return true;
        case ApiError::Kind::status:
            return error.status() == 429;
        default:
            return false;
    }
}

// 1.0 × 2^n plus up to 0.5 s drawn uniformly, so that clients rate-limited
// together do not come back together.
double backoff_s(int attempt) {
    // One generator per thread, as the engine must not be shared without a lock. By the formula
    // above, attempt 0 waits 1.0 to 1.5 s and attempt 1 waits 2.0 to 2.5 s.
    thread_local std::mt19937_64 random{std::random_device{}()};
    std::uniform_real_distribution<double> jitter(0.0, _RETRY_JITTER);
    return _RETRY_BACKOFF_BASE * std::pow(2.0, attempt) + jitter(random);
}

void wait_before_retry(const FormatterOptions& options, int attempt) {
    const double seconds = backoff_s(attempt);
    // A supplied sleep_s replaces the real pause, which otherwise blocks the calling thread.
    if (options.sleep_s) {
        options.sleep_s(seconds);
    } else {
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    }
}

void notify(const FormatStatusCallback& callback, const std::string& phase,
            const std::string& detail) {
    if (callback) callback(phase, detail);
}

}  // namespace

FormatResult format_text(const std::string& raw_text, const std::optional<AppContext>& context,
                         const std::optional<Json>& vocabulary_corrections, bool claude_assist,
                         const std::string& language, const FormatStatusCallback& status_callback,
                         const FormatterOptions& options) {
    if (raw_text.empty()) return {"", std::nullopt};
    const auto client = _get_client(options);
    // Without a key the raw text is returned with no error and no status call, unlike a failed
    // request.
    if (!client) return {raw_text, std::nullopt};

    const MessageRequest request{
        config::CLAUDE_MODEL, MAX_OUTPUT_TOKENS,
        _build_system_prompt(context, vocabulary_corrections, claude_assist, language), raw_text};
    // Holds the reason of the latest failed attempt; the fallback message after the loop is built
    // from it.
    std::string failure;
    for (int attempt = 0; attempt < _MAX_ATTEMPTS; ++attempt) {
        const bool last = attempt + 1 == _MAX_ATTEMPTS;
        try {
            const auto content = client->create_message(
                request, attempt == 0 ? options.first_timeout_s : options.later_timeout_s);
            // An empty reply raises no ApiError, so it is retried here. On the last attempt,
            // continue ends the loop and leads to the fallback.
            if (content.empty()) {
                logger()->warn("Formatter returned empty content (attempt {})", attempt + 1);
                failure = "Formatter returned empty response";
                if (!last) {
                    notify(status_callback, "retrying", RETRYING_DETAIL);
                    wait_before_retry(options, attempt);
                }
                continue;
            }
            if (!content.front().text) {
                // Caught by the handler below; the response kind is not retryable, so the loop
                // stops after this attempt.
                throw ApiError(ApiError::Kind::response, "The Messages API answered with a " +
                                                             content.front().type +
                                                             " block, not text");
            }
            return {std::string(strip_unicode_space(*content.front().text)), std::nullopt};
        } catch (const ApiError& error) {
            failure = error.what();
            if (!is_retryable(error)) {
                logger()->warn("Formatter API error (non-retryable): {}", failure);
                break;
            }
            if (last) {
                logger()->warn("Formatter failed after {} attempts: {}", _MAX_ATTEMPTS, failure);
            } else {
                logger()->info("Formatter attempt {} failed ({}), retrying...", attempt + 1,
                               failure);
                // Notified before the pause, so that the status is already out while the thread
                // waits.
                notify(status_callback, "retrying", RETRYING_DETAIL);
                wait_before_retry(options, attempt);
            }
        }
    }
    // Reached after a non-retryable error or when the attempts are used up; the callback and the
    // result carry the same message.
    const std::string message = "Formatting failed: " + failure;
    notify(status_callback, "fallback", message);
    return {raw_text, message};
}

}  // namespace tesk::text
