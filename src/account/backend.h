#pragma once
// Requests to the backend service: its authentication API under "/auth/v1/"
// and its functions under "/functions/v1/", each with the headers it needs.
// Any thread; every call blocks its thread for one request, opened under
// _net_lock. Failures are the exceptions of net/errors.h (an HttpError for a
// status of 400 or above); a reply that is not JSON throws BackendReplyError.

#include <optional>
#include <stdexcept>
#include <string>

#include "core/json_file.h"
#include "net/http.h"

namespace tesk::account {

class BackendReplyError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct Backend {
    std::string base_url;  // without a trailing slash; paths are appended to it
    std::string anon_key;  // the public client key

    // SUPABASE_URL and SUPABASE_ANON_KEY as configured.
    static Backend from_config();
};

// Which token goes into "Authorization: Bearer …".
enum class Bearer { none, client_key, user_token };

struct BackendCall {
    std::string method = "GET";
    std::string path;                // "/auth/v1/user", with its query if any
    std::optional<Json> body;        // sent as JSON with Content-Type when present
    bool send_apikey = true;         // the "apikey" header with the client key
    Bearer bearer = Bearer::client_key;
    std::string user_token;          // for Bearer::user_token
    std::string user_agent;          // empty: no User-Agent header
    double timeout_s = net::URLOPEN_TIMEOUT_S;
    net::NetLock hold = net::NetLock::until_headers;
};

// Makes the call; the answer's body as text.
std::string call_text(const Backend& backend, const BackendCall& call);

// Makes the call and parses the answer's body as JSON.
Json call_json(const Backend& backend, const BackendCall& call);

// The calls of sign-in.
Json create_challenge(const Backend& backend, const std::string& challenge);
Json poll_challenge(const Backend& backend, const std::string& challenge);
Json exchange_code(const Backend& backend, const std::string& code);
Json refresh_tokens(const Backend& backend, const std::string& refresh_token);
Json fetch_user(const Backend& backend, const std::string& access_token);

}  // namespace tesk::account
