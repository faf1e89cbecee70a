#pragma once
// The request engine under send() and download_verified(): one exchange with
// redirects, the _net_lock policy, time-outs and the body streamed to a
// callback. Internal to the net module. Any thread.

#include <functional>
#include <string_view>

#include "net/http.h"

namespace tesk::net::detail {

struct TransferOptions {
    double timeout_s = 0;  // the whole exchange, redirects included; 0 for none
    double stall_timeout_s =
        0;  // fail when no byte moves for this long (whole seconds); 0 for none
    NetLock lock = NetLock::none;
    // Called once with the final answer's status and headers (body empty) when
    // the status is below 400, before any of its body. May throw to abort.
    std::function<void(const Response& head)> on_headers;
    // Receives the body of a final answer below 400 as it arrives; without it
    // the body is collected in Response::body. May throw to abort.
    std::function<void(std::string_view bytes)> on_body;
};

// ASCII comparison of header names.
bool equals_ignoring_case(std::string_view a, std::string_view b);

// Throws as send() does; an exception thrown by a callback is rethrown as is.
Response transfer(const Request& request, const TransferOptions& options);

}  // namespace tesk::net::detail
