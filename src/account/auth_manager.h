#pragma once
// The user's session with the backend: sign-in through a one-time challenge
// that the product website completes in the browser, sign-in from a
// "tesk://auth-callback" link, token refresh, and "auth.json". Any thread:
// the session is guarded by `_lock`; refreshes are serialised by
// `_refresh_lock`, always taken before `_lock`.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "account/backend.h"
#include "core/json_file.h"

namespace tesk::account {

// An access token counts as valid only while more than this much of its lifetime is left.
inline constexpr double TOKEN_REFRESH_BUFFER = 60.0;
// Pause before each poll of the challenge.
inline constexpr double CHALLENGE_POLL_INTERVAL = 2.0;
// How long the challenge is polled.
inline constexpr double CHALLENGE_TIMEOUT = 300.0;
// Lifetime of tokens whose reply gives none.
inline constexpr double DEFAULT_TOKEN_LIFETIME = 3600.0;

struct AuthOptions {
    Backend backend = Backend::from_config();
    std::string website_url;                   // the login page's site; WEBSITE_URL when empty
    std::filesystem::path auth_file;           // APP_SUPPORT_DIR/auth.json when empty
    std::function<void(const std::string& url)> open_browser;  // opens the login page
    double poll_interval_s = CHALLENGE_POLL_INTERVAL;
    double challenge_timeout_s = CHALLENGE_TIMEOUT;
    std::function<double()> wall_clock_s;      // seconds since the epoch; the system clock when empty
    std::function<double()> monotonic_s;       // the challenge deadline's clock; steady_clock when empty
    std::function<void(double seconds)> sleep_s;  // the pause between polls; a real sleep when empty
};

class AuthManager : public std::enable_shared_from_this<AuthManager> {
public:
    // Loads the session from the auth file; makes no request.
    explicit AuthManager(AuthOptions options = {});

    bool is_authenticated();
    std::string user_email();    // empty when there is none
    std::string access_token();  // empty when signed out
    // {"authenticated": bool, "email": the stored value (may be null), or "" without one}.
    Json get_auth_state();

    // Starts the challenge flow on a background thread and returns at once.
    // At most one of the callbacks is called, once, on that thread.
    void start_challenge_auth(std::function<void()> on_success,
                              std::function<void(const std::string& message)> on_error);
    // True while a sign-in that this manager started waits for its answer
    // and its time limit has not passed.
    bool sign_in_pending();
    // Signs in from a callback link; true when a session was stored. Only a
    // sign-in this manager started makes a link welcome: without one pending
    // the link is refused (false) and makes no request, so a page that
    // launches a link cannot sign the user in to an account of its choosing.
    // Blocks for its requests.
    bool handle_auth_callback(const std::string& url);
    // True when the session holds an access token that is still valid
    // afterwards, refreshing it first when it is about to expire.
    bool ensure_valid_token();
    void set_on_auth_expired(std::function<void(const std::string& message)> callback);
    // Signs out locally: forgets the session and deletes the auth file.
    void logout();

    // Internal steps, public for tests.
    void _load_session();
    void _save_session();  // caller holds _lock; throws FileWriteError
    std::optional<Json> _get_user(const std::string& access_token);
    bool _exchange_code(const std::string& code);
    bool _refresh_token();

private:
    void run_challenge(const std::string& challenge, const std::function<void()>& on_success,
                       const std::function<void(const std::string&)>& on_error);
    // Replaces the session whole and saves it; caller does not hold _lock.
    void store_session(const std::string& access, const std::string& refresh, double lifetime_s, Json user);
    double now_s() const;
    double monotonic_now_s() const;
    void forget_pending(const std::string& challenge);
    void end_pending_sign_ins();

    AuthOptions options_;
    std::mutex _lock;
    std::mutex _refresh_lock;
    std::optional<Json> _session;  // guarded by _lock
    std::function<void(const std::string&)> _on_auth_expired;  // guarded by _lock
    // Sign-ins started here and not yet ended: challenge → monotonic
    // deadline. Guarded by _lock.
    std::map<std::string, double> _pending_sign_ins;
};

}  // namespace tesk::account
