/*
 * Turns a BackendCall into one HTTP request and its answer into text or JSON. The sign-in
 * functions further down only describe their call, the POST ones through post(), and pass it to
 * call_json, which parses what call_text fetched. Nothing is remembered between calls: tokens come
 * in as arguments and go out in the returned JSON, so keeping them is up to the caller.
 */
#include "account/backend.h"

#include "core/config.h"
#include "net/url.h"

namespace tesk::account {

Backend Backend::from_config() {
    const auto& values = config::resolved();
    return {values.SUPABASE_URL, values.SUPABASE_ANON_KEY};
}

// The finished URL is checked before a header or body is filled in, so a refused call throws
// without anything having been sent.
std::string call_text(const Backend& backend, const BackendCall& call) {
    net::Request request;
    request.method = call.method;
    request.url = backend.base_url + call.path;
    // Keys and tokens travel only encrypted, or to this machine.
    if (!net::is_secure_or_loopback(request.url)) {
        throw net::NetError("Refusing to send credentials to " + net::loggable_url(request.url) +
                            ": the backend address must use https");
    }
    // Independent of the bearer choice: a call with Bearer::none still carries the client key
    // here, just no Authorization header.
    if (call.send_apikey) request.headers.emplace_back("apikey", backend.anon_key);
    if (call.bearer == Bearer::client_key) request.headers.emplace_back("Authorization", "Bearer " + backend.anon_key);
    if (call.bearer == Bearer::user_token) request.headers.emplace_back("Authorization", "Bearer " + call.user_token);
    if (call.body) {
        request.headers.emplace_back("Content-Type", "application/json");
        request.body = call.body->dump();
    }
    if (!call.user_agent.empty()) request.headers.emplace_back("User-Agent", call.user_agent);
    return net::_urlopen(request, call.timeout_s, call.hold).body;
}

Json call_json(const Backend& backend, const BackendCall& call) {
    // Kept outside the try, so network and HTTP status errors reach the caller unchanged and only
    // a parse failure becomes BackendReplyError.
    const std::string body = call_text(backend, call);
    try {
        return Json::parse(body);
    } catch (const Json::parse_error&) {
        throw BackendReplyError("The server's answer is not JSON");
    }
}

namespace {

// Leaves send_apikey at its default of true and replaces the default timeout with 15 seconds.
BackendCall post(std::string path, Json body, Bearer bearer) {
    BackendCall call;
    call.method = "POST";
    call.path = std::move(path);
    call.body = std::move(body);
    call.bearer = bearer;
    call.timeout_s = 15;
    return call;
}

}  // namespace

Json create_challenge(const Backend& backend, const std::string& challenge) {
    return call_json(backend, post("/functions/v1/auth-challenge", Json{{"challenge", challenge}}, Bearer::client_key));
}

Json poll_challenge(const Backend& backend, const std::string& challenge) {
    // The defaults of BackendCall do the rest: a GET without a body, with the client key as both
    // apikey and bearer.
    BackendCall call;
    call.path = net::with_query("/functions/v1/auth-challenge", {{"challenge", challenge}});
    return call_json(backend, call);
}

Json exchange_code(const Backend& backend, const std::string& code) {
    return call_json(backend, post("/auth/v1/token?grant_type=pkce", Json{{"auth_code", code}, {"code_verifier", ""}},
                                   Bearer::none));
}

Json refresh_tokens(const Backend& backend, const std::string& refresh_token) {
    return call_json(backend, post("/auth/v1/token?grant_type=refresh_token", Json{{"refresh_token", refresh_token}},
                                   Bearer::none));
}

Json fetch_user(const Backend& backend, const std::string& access_token) {
    BackendCall call;
    call.path = "/auth/v1/user";
    // The user's token takes the client key's place in Authorization, while the client key still
    // goes out as apikey.
    call.bearer = Bearer::user_token;
    call.user_token = access_token;
    return call_json(backend, call);
}

}  // namespace tesk::account
