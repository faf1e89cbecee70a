/*
 * Gives callers the blocking request functions, which pack time-out and lock choice into transfer
 * options and leave the exchange to detail::transfer, along with the process-wide lock, header
 * lookup and HttpError.
 */
#include "net/http.h"

#include <fmt/format.h>

#include "net/curl_handle.h"
#include "net/transfer.h"

namespace tesk::net {
namespace {

std::string http_error_message(int status, const std::string& reason) {
    if (reason.empty()) return fmt::format("HTTP Error {}", status);
    return fmt::format("HTTP Error {}: {}", status, reason);
}

}  // namespace

// The base class is initialised first, so the message is built before reason is moved from. Status
// 404 with "Not Found" gives "HTTP Error 404: Not Found", and without a reason just "HTTP Error
// 404".
HttpError::HttpError(int status, std::string reason, std::string body)
    : NetError(http_error_message(status, reason)),
      status_(status),
      reason_(std::move(reason)),
      body_(std::move(body)) {}

std::optional<std::string> Response::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (detail::equals_ignoring_case(key, name)) return value;
    }
    return std::nullopt;
}

std::mutex& _net_lock() {
    static std::mutex lock;
    return lock;
}

void init() {
    detail::ensure_curl_initialised();
}

Response send(const Request& request, double timeout_s, NetLock lock) {
    detail::TransferOptions options;
    options.timeout_s = timeout_s;
    options.lock = lock;
    return detail::transfer(request, options);
}

Response _urlopen(const Request& request, double timeout_s, NetLock hold) {
    return send(request, timeout_s, hold);
}

}  // namespace tesk::net
