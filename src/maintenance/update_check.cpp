/*
 * Orders dotted version numbers, fetches the backend's reply about updates and recognises an
 * executable that dpkg owns. is_newer sends both sides through parse_version, so malformed text
 * becomes {0} and is never newer than anything. The functions share no state.
 */
#include "maintenance/update_check.h"

#include <charconv>
#include <fstream>

#include "core/version.h"

namespace tesk::maintenance {
namespace fs = std::filesystem;

std::vector<long long> parse_version(const Json& version) {
    if (!version.is_string()) return {0};
    const std::string text = version.get<std::string>();
    std::vector<long long> pieces;
    size_t start = 0;
    for (;;) {
        const size_t dot = text.find('.', start);
        // Without a further dot the count is too large and substr cuts it at the end; after a
        // trailing dot, as in "1.14.", the piece is empty and the whole version becomes {0}.
        const std::string_view piece = std::string_view(text).substr(start, dot - start);
        long long value = 0;
        const auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
        // from_chars stops at the first character that does not fit, so the end check catches
        // "14-rc1"; overflow sets error.
        if (piece.empty() || error != std::errc() || end != piece.data() + piece.size() || value < 0) return {0};
        pieces.push_back(value);
        if (dot == std::string::npos) return pieces;
        start = dot + 1;
    }
}

bool is_newer(const Json& candidate, const std::string& current) {
    // Lexicographic order makes a prefix the smaller sequence.
    return parse_version(candidate) > parse_version(current);
}

Json fetch_update_reply(const account::Backend& backend) {
    account::BackendCall call;
    call.path = "/functions/v1/check-update";
    call.send_apikey = false;
    call.user_agent = std::string("Tesk/") + VERSION;
    call.timeout_s = 10;
    call.hold = net::NetLock::until_body_read;
    return account::call_json(backend, call);
}

bool is_package_managed(const fs::path& executable, const fs::path& dpkg_info) {
    const std::string path = executable.lexically_normal().string();
    if (path.starts_with("/usr/")) return true;
    std::error_code ec;
    // A missing dpkg folder sets ec, which skips the loop and answers false.
    for (auto it = fs::directory_iterator(dpkg_info, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        if (it->path().extension() != ".list") continue;
        std::ifstream list(it->path());
        for (std::string line; std::getline(list, line);) {
            if (line == path) return true;
        }
    }
    return false;
}

}  // namespace tesk::maintenance
