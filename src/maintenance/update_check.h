#pragma once
// Which version is current, asked of the backend, and how versions compare.
// Any thread.

#include <filesystem>
#include <vector>

#include "account/backend.h"
#include "core/json_file.h"

namespace tesk::maintenance {

// A version as its dot-separated numbers; anything that does not parse (a
// piece that is not a number, an empty piece, a value that is not text)
// counts as (0).
std::vector<long long> parse_version(const Json& version);

// Whether `candidate` is newer than `current`: piece by piece, and a version
// that is the start of a longer one is older (1.14 < 1.14.0 < 1.14.10).
bool is_newer(const Json& candidate, const std::string& current);

// The backend's "/functions/v1/check-update" reply. Throws the network's
// errors, or BackendReplyError when the answer is not JSON.
Json fetch_update_reply(const account::Backend& backend);

// Whether the distribution's package manager looks after this installation
// (under /usr, or a file dpkg lists as its own); Tesk never replaces such one.
bool is_package_managed(const std::filesystem::path& executable,
                        const std::filesystem::path& dpkg_info = "/var/lib/dpkg/info");

}  // namespace tesk::maintenance
