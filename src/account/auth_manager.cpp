/*
 * Keeps one session in memory and mirrors it to the auth file. A session arrives from that file at
 * construction, from a polled browser challenge, or from a callback link, and the latter two end
 * in store_session(). A link is taken only while a challenge started here is pending, which ties
 * the two sign-in paths together through _pending_sign_ins. ensure_valid_token() renews the
 * session shortly before it expires. Requests run without _lock held, so readers of the session
 * never wait for the network.
 */
#include "account/auth_manager.h"

#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <thread>

#include "account/callback_url.h"
#include "account/challenge_id.h"
#include "core/atomic_file.h"
#include "core/config.h"
#include "core/logging.h"
#include "core/threads.h"
#include "core/trace.h"
#include "net/errors.h"

namespace tesk::account {
namespace {

// Failures the flows turn into a false result or a message still leave their
// trace on standard error for whoever debugs a sign-in.
void print_trace() { std::fprintf(stderr, "%s\n", describe_exception(std::current_exception()).c_str()); }

// A missing key and a value of another type both give an empty string, so callers need just one
// test for "not there".
std::string string_member(const Json& object, const char* key) {
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// "expires_in" as a number of seconds, DEFAULT_TOKEN_LIFETIME when absent;
// throws for anything that is not a whole number.
double lifetime_of(const Json& expires_in) {
    if (expires_in.is_null()) return DEFAULT_TOKEN_LIFETIME;
    if (expires_in.is_number_integer()) return static_cast<double>(expires_in.get<int64_t>());
    if (expires_in.is_number_float()) return expires_in.get<double>();
    if (expires_in.is_string()) {
        const std::string text = expires_in.get<std::string>();
        int64_t value = 0;
        // The whole text must be digits with an optional minus: "3600" gives 3600, while "3600s"
        // stops before the end and "" does not parse, so both reach the throw.
        auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (error == std::errc() && end == text.data() + text.size()) return static_cast<double>(value);
    }
    throw std::invalid_argument("expires_in is not a whole number of seconds");
}

Json member_or_null(const Json& object, const char* key) {
    auto it = object.find(key);
    return it == object.end() ? Json() : *it;
}

}  // namespace

// The defaults must be filled in before _load_session(), which reads options_.auth_file.
AuthManager::AuthManager(AuthOptions options) : options_(std::move(options)) {
    if (options_.website_url.empty()) options_.website_url = config::resolved().WEBSITE_URL;
    if (options_.auth_file.empty()) options_.auth_file = config::paths().APP_SUPPORT_DIR / "auth.json";
    _load_session();
}

// Used for sign-in deadlines, which a change of the system clock must not shorten or stretch.
double AuthManager::monotonic_now_s() const {
    if (options_.monotonic_s) return options_.monotonic_s();
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Used for expires_at, which is saved to disk and must still mean the same moment after a restart;
// a steady clock's reading would not.
double AuthManager::now_s() const {
    if (options_.wall_clock_s) return options_.wall_clock_s();
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

bool AuthManager::is_authenticated() { return !access_token().empty(); }

std::string AuthManager::access_token() {
    std::lock_guard guard(_lock);
    return _session ? string_member(*_session, "access_token") : std::string();
}

std::string AuthManager::user_email() {
    std::lock_guard guard(_lock);
    if (!_session) return "";
    auto user = _session->find("user");
    return user != _session->end() && user->is_object() ? string_member(*user, "email") : std::string();
}

Json AuthManager::get_auth_state() {
    std::lock_guard guard(_lock);
    Json email = "";
    if (_session) {
        auto user = _session->find("user");
        if (user != _session->end() && user->is_object()) {
            auto field = user->find("email");
            if (field != user->end()) email = *field;
        }
    }
    // Reads _session directly because is_authenticated() would lock _lock again, and std::mutex is
    // not recursive. Staying under one lock also makes both fields describe the same session.
    const bool authenticated = _session && !string_member(*_session, "access_token").empty();
    return Json{{"authenticated", authenticated}, {"email", email}};
}

void AuthManager::set_on_auth_expired(std::function<void(const std::string&)> callback) {
    std::lock_guard guard(_lock);
    _on_auth_expired = std::move(callback);
}

// ---- the session file -------------------------------------------------------

void AuthManager::_load_session() {
    // The file is read before _lock is taken, so the lock covers only the swap.
    auto session = read_json_object(options_.auth_file);
    std::lock_guard guard(_lock);
    _session = std::move(session);
}

void AuthManager::_save_session() {
    write_private_file(options_.auth_file, to_state_file_form(_session.value_or(Json::object())));
}

// Turns the lifetime into an absolute time: 3600 seconds stored at 1000 gives 4600, and
// ensure_valid_token() refreshes from 4540 on. An exception from the save reaches the caller.
void AuthManager::store_session(const std::string& access, const std::string& refresh, double lifetime_s,
                                Json user) {
    std::lock_guard guard(_lock);
    // The new session replaces the old one even when it cannot be saved.
    _session = Json{{"access_token", access},
                    {"refresh_token", refresh},
                    {"expires_at", now_s() + lifetime_s},
                    {"user", std::move(user)}};
    _save_session();
}

void AuthManager::logout() {
    {
        std::lock_guard guard(_lock);
        _session.reset();
    }
    // With an error_code, remove() reports a failure there instead of throwing; a file that does
    // not exist is no error at all.
    std::error_code ignored;
    std::filesystem::remove(options_.auth_file, ignored);
}

// ---- sign-in through a challenge -------------------------------------------------

void AuthManager::start_challenge_auth(std::function<void()> on_success,
                                       std::function<void(const std::string&)> on_error) {
    const std::string challenge = new_challenge_id();
    {
        // Registered before the thread starts, so the sign-in counts as pending as soon as
        // start_challenge_auth() returns.
        std::lock_guard guard(_lock);
        _pending_sign_ins[challenge] = monotonic_now_s() + options_.challenge_timeout_s;
    }
    // The captured shared pointer keeps the manager alive until the flow ends. shared_from_this()
    // requires that a shared_ptr already owns the manager.
    _safe_thread("auth_challenge", [self = shared_from_this(), challenge, on_success = std::move(on_success),
                                    on_error = std::move(on_error)] {
        // However the flow ends, its sign-in stops waiting for a link: before
        // the outcome is reported, so that no link is taken after it.
        struct Ended {
            AuthManager& manager;
            const std::string& challenge;
            // Covers exits that report nothing. After a reported outcome the entry is already
            // gone, and erasing an absent key does nothing.
            ~Ended() { manager.forget_pending(challenge); }
        } ended{*self, challenge};
        const auto succeeded = [&] {
            self->forget_pending(challenge);
            if (on_success) on_success();
        };
        const auto failed = [&](const std::string& message) {
            self->forget_pending(challenge);
            if (on_error) on_error(message);
        };
        self->run_challenge(challenge, succeeded, failed);
    });
}

void AuthManager::forget_pending(const std::string& challenge) {
    std::lock_guard guard(_lock);
    _pending_sign_ins.erase(challenge);
}

// One link answers a sign-in: later links find none pending.
void AuthManager::end_pending_sign_ins() {
    std::lock_guard guard(_lock);
    _pending_sign_ins.clear();
}

bool AuthManager::sign_in_pending() {
    const double now = monotonic_now_s();
    std::lock_guard guard(_lock);
    // Entries past their deadline are skipped, not erased. With a limit of 300, a sign-in started
    // at 100 is pending at 399 and no longer at 400.
    for (const auto& [challenge, deadline] : _pending_sign_ins) {
        if (now < deadline) return true;
    }
    return false;
}

// Runs on the thread made by start_challenge_auth(): registers the challenge with the backend,
// opens the login page, then polls until the backend gives an answer or time runs out.
void AuthManager::run_challenge(const std::string& challenge, const std::function<void()>& on_success,
                                const std::function<void(const std::string&)>& on_error) {
    auto report = [&](const std::string& message) {
        if (on_error) on_error(message);
    };
    auto monotonic = [this] { return monotonic_now_s(); };
    auto pause = [this](double seconds) {
        if (options_.sleep_s) return options_.sleep_s(seconds);
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    };
    try {
        const Json created = create_challenge(options_.backend, challenge);
        // The backend must have accepted the challenge before the browser opens a page that refers
        // to it.
        if (string_member(created, "status") != "pending") return report("Failed to create auth challenge");
        if (options_.open_browser) {
            options_.open_browser(options_.website_url + "/auth/login?desktop=true&challenge=" + challenge);
        }
        // Counted from after the page is opened, so the time spent creating the challenge is not
        // taken from the user's. With the defaults, 300 seconds and a 2 second pause allow at most
        // 150 polls.
        const double deadline = monotonic() + options_.challenge_timeout_s;
        while (monotonic() < deadline) {
            // The pause comes before the request so that the continue statements below also wait,
            // instead of polling in a tight loop while the network is down.
            pause(options_.poll_interval_s);
            Json reply;
            // These three network failures are treated as passing and polling goes on. Any other
            // exception reaches the outer handler and ends the flow.
            try {
                reply = poll_challenge(options_.backend, challenge);
            } catch (const net::HttpError&) {
                continue;
            } catch (const net::TimeoutError&) {
                continue;
            } catch (const net::ConnectionError&) {
                continue;
            }
            if (string_member(reply, "status") == "completed") {
                const std::string access = string_member(reply, "access_token");
                if (access.empty()) return report("No tokens in challenge response");
                const std::string refresh = string_member(reply, "refresh_token");
                const double lifetime = lifetime_of(member_or_null(reply, "expires_in"));
                // Everything that can still be refused, the lifetime and the user record, is
                // obtained before store_session(), so a failure here leaves the previous session
                // in place.
                auto user = _get_user(access);
                if (!user) return report("Failed to fetch user info");
                store_session(access, refresh, lifetime, std::move(*user));
                if (on_success) on_success();
                return;
            }
            // Only these two errors end the wait; any other reply that is not "completed" means
            // another poll until the deadline.
            const std::string error = string_member(reply, "error");
            if (error == "Challenge expired" || error == "Challenge not found") return report("Auth challenge expired");
        }
        report("Auth timed out \u2014 please try again");
    } catch (const std::exception& e) {
        // Must be called inside a handler, since it describes std::current_exception().
        print_trace();
        report(e.what());
    }
}

std::optional<Json> AuthManager::_get_user(const std::string& access_token) {
    try {
        Json user = fetch_user(options_.backend, access_token);
        // Thrown into the handler just below, so a malformed record is traced and turned into
        // nullopt like a failed request.
        if (!user.is_object()) throw BackendReplyError("The user record is not an object");
        return user;
    } catch (...) {
        print_trace();
        return std::nullopt;
    }
}

// ---- sign-in from a link ---------------------------------------------------

bool AuthManager::handle_auth_callback(const std::string& url) {
    // Checked before the link is even parsed, so an unexpected link causes no request and no
    // change to the session.
    if (!sign_in_pending()) {
        logging::get("auth")->warn("Refused a sign-in link: no sign-in was started here");
        return false;
    }
    try {
        const UrlParameters parameters = callback_parameters(url);
        auto value = [&](const char* name) {
            auto it = parameters.find(name);
            return it == parameters.end() ? std::string() : it->second;
        };
        const std::string access = value("access_token");
        const std::string refresh = value("refresh_token");
        // A link carries either the tokens themselves or a code to exchange for them; the access
        // token wins when both are present.
        if (access.empty()) {
            const std::string code = value("code");
            if (code.empty() || !_exchange_code(code)) return false;
            // Ended only after a session was stored, so a link that fails leaves the sign-in open
            // for another one.
            end_pending_sign_ins();
            return true;
        }
        auto user = _get_user(access);
        if (!user) return false;
        const std::string expires_in = value("expires_in");
        // Link parameters are text, so "7200" goes in as a JSON string and becomes 7200.0. The
        // empty case is handled here because lifetime_of() would throw for "".
        const double lifetime = expires_in.empty() ? DEFAULT_TOKEN_LIFETIME : lifetime_of(Json(expires_in));
        store_session(access, refresh, lifetime, std::move(*user));
        end_pending_sign_ins();
        return true;
    } catch (...) {
        print_trace();
        return false;
    }
}

// Stricter than the other sign-in paths: the refresh token is required too. The user comes from
// the reply without a further request, and an absent one is stored as {}, which makes user_email()
// empty.
bool AuthManager::_exchange_code(const std::string& code) {
    try {
        const Json reply = exchange_code(options_.backend, code);
        const std::string access = string_member(reply, "access_token");
        const std::string refresh = string_member(reply, "refresh_token");
        if (access.empty() || refresh.empty()) throw BackendReplyError("The code exchange gave no tokens");
        Json user = member_or_null(reply, "user");
        if (user.is_null()) user = Json::object();
        store_session(access, refresh, lifetime_of(member_or_null(reply, "expires_in")), std::move(user));
        return true;
    } catch (...) {
        print_trace();
        return false;
    }
}

// ---- keeping the token fresh ---------------------------------------------------

bool AuthManager::ensure_valid_token() {
    {
        std::lock_guard guard(_lock);
        if (!_session) return false;
    }
    // Threads that need a refresh queue here. The session is read again afterwards, so those that
    // waited see the new expires_at and return without a second request.
    std::lock_guard refresh_guard(_refresh_lock);
    double expires_at = 0;
    {
        std::lock_guard guard(_lock);
        if (!_session) return false;
        auto field = _session->find("expires_at");
        // A missing or non-numeric expires_at leaves 0, which counts as long expired and leads to
        // a refresh.
        if (field != _session->end() && field->is_number()) expires_at = field->get<double>();
    }
    // With expires_at 10000 the token is good at 9939, and at 9940 it is refreshed.
    if (now_s() < expires_at - TOKEN_REFRESH_BUFFER) return true;
    return _refresh_token();
}

// Copies the refresh token under _lock, makes the request unlocked, then locks again to merge the
// reply into the session and save it.
bool AuthManager::_refresh_token() {
    std::string refresh;
    {
        std::lock_guard guard(_lock);
        if (_session) refresh = string_member(*_session, "refresh_token");
    }
    if (refresh.empty()) return false;
    try {
        const Json reply = refresh_tokens(options_.backend, refresh);
        const std::string access = string_member(reply, "access_token");
        if (access.empty()) throw BackendReplyError("The refresh gave no access token");
        const double lifetime = lifetime_of(member_or_null(reply, "expires_in"));
        std::lock_guard guard(_lock);
        if (!_session) _session = Json::object();
        Json& session = *_session;
        session["access_token"] = access;
        const std::string new_refresh = string_member(reply, "refresh_token");
        // A reply without a new refresh token keeps the old one, which the next refresh will need.
        if (!new_refresh.empty()) session["refresh_token"] = new_refresh;
        session["expires_at"] = now_s() + lifetime;
        const Json user = member_or_null(reply, "user");
        // Likewise, an absent or empty user record does not wipe the stored one.
        if (user.is_object() && !user.empty()) session["user"] = user;
        _save_session();
        return true;
    } catch (const net::HttpError& e) {
        // With these statuses the backend has refused the refresh token, so the user must sign in
        // again. Other failures return false without this notice, and a later call can try again.
        if (e.status() == 400 || e.status() == 401 || e.status() == 403) {
            logging::get("auth")->warn("Token refresh returned {} \u2014 session expired", e.status());
            std::function<void(const std::string&)> expired;
            {
                std::lock_guard guard(_lock);
                // Copied out so that the callback runs without _lock and may call methods such as
                // get_auth_state(). _refresh_lock is still held when ensure_valid_token() led
                // here, so the callback must not call that method itself.
                expired = _on_auth_expired;
            }
            if (expired) {
                try {
                    // An exception from the callback is dropped, so the caller still gets a plain
                    // false.
                    expired("Session expired \u2014 please log in again");
                } catch (...) {
                }
            }
            return false;
        }
        print_trace();
        return false;
    } catch (...) {
        print_trace();
        return false;
    }
}

}  // namespace tesk::account
