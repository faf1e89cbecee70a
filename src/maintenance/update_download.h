#pragma once
// Fetching an update archive and its signature. The backend answers the
// archive address with a redirect to the file host; the redirect is recorded,
// not followed, and the file fetched from its target, so that only an address
// the backend hands out is ever downloaded. Any thread.

#include <cstdint>
#include <stdexcept>
#include <string>

#include "core/json_file.h"

namespace tesk::maintenance {

// Every failure of an update's download, check, unpacking or installation;
// what() is the message the install-failed alert shows.
class UpdateError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// An archive smaller than this is an error page or a truncated file.
inline constexpr std::uint64_t MIN_UPDATE_BYTES = 1000000;
// The largest archive accepted: it is held in memory for the signature check
// and the unpacking, so a host sending without end must not fill it.
inline constexpr std::size_t MAX_UPDATE_ARCHIVE_BYTES = std::size_t{512} * 1024 * 1024;
// An Ed25519 signature's length, and the most of a .sig file that is read.
inline constexpr std::size_t UPDATE_SIGNATURE_BYTES = 64;

struct UpdateDownloadTimeouts {
    double redirect_s = 30;   // asking the backend where the file is
    double download_s = 300;  // the whole file
};

// The Linux archive a check-update reply offers ("linux_archive_url"), or ""
// when it offers none (other platforms' clients share the reply).
std::string linux_archive_url(const Json& reply);

// The release archive behind `archive_url`, in memory, holding _net_lock for
// the whole body. The backend's redirect must lead to an https address (or,
// from a loopback http address, to another loopback one). Throws UpdateError
// when the redirect is refused, the archive is larger than
// `max_bytes` (the transfer stops there), too small or starts
// like text or HTML, and the network's errors.
std::string download_update_archive(const std::string& archive_url, const UpdateDownloadTimeouts& timeouts = {},
                                    std::size_t max_bytes = MAX_UPDATE_ARCHIVE_BYTES);

// The detached signature at `archive_url` + ".sig", fetched the same way.
// Throws UpdateError when it is not a signature's length; a longer one is not
// read past UPDATE_SIGNATURE_BYTES.
std::string download_update_signature(const std::string& archive_url, const UpdateDownloadTimeouts& timeouts = {});

// The archive checks on their own: size, then the text/HTML starts.
void check_update_archive_bytes(const std::string& bytes);

}  // namespace tesk::maintenance
