#include "maintenance/update_download.h"

#include <array>
#include <optional>

#include <fmt/format.h>

#include "core/logging.h"
#include "net/http.h"
#include "net/url.h"

namespace tesk::maintenance {
namespace {

auto logger() {
    static auto instance = logging::get("maintenance");
    return instance;
}

// What an error page or a JSON error answer begins with.
constexpr std::array<std::string_view, 5> TEXT_STARTS = {"<!DO", "<htm", "<HTM", "{\n  ", "{\"er"};

// The address `url` redirects to. An error status is not an answer with a
// redirect; neither is one without Location. The file comes from there, so it
// is held to the rule of followed redirects: https, never down from https.
std::string redirect_target(const std::string& url, double timeout_s) {
    net::Request request;
    request.url = url;
    request.headers = {{"User-Agent", "Tesk"}};
    request.redirects = net::Redirects::refuse;
    std::string target;
    try {
        target = net::send(request, timeout_s, net::NetLock::until_body_read).redirect_url;
    } catch (const net::HttpError&) {
        // An error status carries no redirect; the message below says so.
    }
    if (target.empty()) throw UpdateError("Download server did not return a redirect URL");
    if (!net::redirect_allowed(url, target)) {
        throw UpdateError("Download server redirected to an address that is not secure: " +
                          net::loggable_url(target));
    }
    return target;
}

// The body behind the redirect of `url`, stopped once it would pass
// `max_bytes`: nullopt then.
std::optional<std::string> fetch_from_redirect(const std::string& url, const UpdateDownloadTimeouts& timeouts,
                                               std::size_t max_bytes) {
    const std::string target = redirect_target(url, timeouts.redirect_s);
    net::Request request;
    request.url = target;
    request.headers = {{"User-Agent", "Tesk"}};
    request.max_body_bytes = max_bytes;
    try {
        return net::send(request, timeouts.download_s, net::NetLock::until_body_read).body;
    } catch (const net::BodyTooLargeError& error) {
        logger()->warn("{}", error.what());
        return std::nullopt;
    }
}

}  // namespace

std::string linux_archive_url(const Json& reply) {
    const auto it = reply.find("linux_archive_url");
    return it != reply.end() && it->is_string() ? it->get<std::string>() : "";
}

void check_update_archive_bytes(const std::string& bytes) {
    if (bytes.size() < MIN_UPDATE_BYTES) {
        throw UpdateError(fmt::format("Download too small ({} bytes), likely not an update archive", bytes.size()));
    }
    const std::string_view start = std::string_view(bytes).substr(0, 4);
    for (const std::string_view text : TEXT_STARTS) {
        if (start == text) throw UpdateError("Downloaded file is not a valid update archive (appears to be text/HTML)");
    }
}

std::string download_update_archive(const std::string& archive_url, const UpdateDownloadTimeouts& timeouts,
                                    std::size_t max_bytes) {
    logger()->info("Downloading update archive from CDN...");
    auto bytes = fetch_from_redirect(archive_url, timeouts, max_bytes);
    if (!bytes) {
        throw UpdateError(fmt::format("Download too large (over {} bytes), likely not an update archive", max_bytes));
    }
    check_update_archive_bytes(*bytes);
    return std::move(*bytes);
}

std::string download_update_signature(const std::string& archive_url, const UpdateDownloadTimeouts& timeouts) {
    auto signature = fetch_from_redirect(archive_url + ".sig", timeouts, UPDATE_SIGNATURE_BYTES);
    if (!signature || signature->size() != UPDATE_SIGNATURE_BYTES)
        throw UpdateError("The update's signature is not a valid signature");
    return std::move(*signature);
}

}  // namespace tesk::maintenance
