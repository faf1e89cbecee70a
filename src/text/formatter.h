#pragma once
// The formatter: has a language model clean up the raw transcript of one
// dictation through the Messages API, and hands back the raw text with a
// short reason whenever no model output can be had. Runs on the controller's
// processing thread and blocks it for the whole exchange, waits included.

#include <functional>
#include <optional>
#include <string>

#include "core/json_file.h"
#include "text/app_context.h"

namespace tesk::text {

inline constexpr int MAX_OUTPUT_TOKENS = 1024;
inline constexpr int _MAX_ATTEMPTS = 3;
inline constexpr double FIRST_ATTEMPT_TIMEOUT = 15.0;  // seconds, attempt 0
inline constexpr double LATER_ATTEMPT_TIMEOUT = 20.0;  // seconds, attempts 1 and 2
inline constexpr double _RETRY_BACKOFF_BASE = 1.0;     // wait after attempt n: base × 2^n …
inline constexpr double _RETRY_JITTER = 0.5;           // … plus uniform [0, jitter]

struct FormatResult {
    std::string text;                  // the formatted text, or the raw text on fallback
    std::optional<std::string> error;  // why the raw text was used, if it was

    bool operator==(const FormatResult&) const = default;
};

// Progress notices: ("retrying", "Retrying formatting…") before each wait,
// ("fallback", the error message) once when the raw text comes back after a
// request. Called on the formatting thread.
using FormatStatusCallback =
    std::function<void(const std::string& phase, const std::string& detail)>;

struct FormatterOptions {
    double first_timeout_s = FIRST_ATTEMPT_TIMEOUT;  // time-out of attempt 0
    double later_timeout_s = LATER_ATTEMPT_TIMEOUT;  // time-out of attempts 1 and 2
    std::function<void(double seconds)> sleep_s;     // the back-off wait; a real sleep when empty
    std::optional<std::string> api_key;   // config::resolved().ANTHROPIC_API_KEY when absent
    std::optional<std::string> base_url;  // config::resolved().ANTHROPIC_BASE_URL when absent
};

// The formatted text, or the raw text with the reason. An empty raw text
// gives ("", none) and no key configured gives (raw_text, none), both without
// a request. `vocabulary_corrections` is a JSON object of spoken → written
// forms; `language` is the code of the language dictated. Failures other
// than the API client's (a throwing callback, memory) reach the caller.
FormatResult format_text(const std::string& raw_text,
                         const std::optional<AppContext>& context = std::nullopt,
                         const std::optional<Json>& vocabulary_corrections = std::nullopt,
                         bool claude_assist = false, const std::string& language = "en",
                         const FormatStatusCallback& status_callback = {},
                         const FormatterOptions& options = {});

}  // namespace tesk::text
