#pragma once
// Downloads of model and data files: the body is streamed to a temporary file
// beside the target, checked against the expected size and SHA-256 when they
// are known, and renamed into place only when complete and verified, so a
// file at the target path is always whole. Never takes _net_lock: a long
// download must not hold up other requests. Any thread; two downloads of the
// same target must not run at once.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "net/http.h"

namespace tesk::net {

// (bytes of the file so far, total bytes when known). Runs on the
// downloading thread; throwing from it cancels the download.
using DownloadProgress =
    std::function<void(std::uint64_t received, std::optional<std::uint64_t> total)>;

enum class PartialDownload {
    discard,  // a failed download leaves nothing behind
    resume,   // a broken transfer leaves "<target name>.part", which the next call continues
};

inline constexpr double DOWNLOAD_STALL_TIMEOUT_S = 60.0;

struct DownloadOptions {
    std::optional<std::uint64_t> expected_size;  // bytes; checked when given
    std::optional<std::string> expected_sha256;  // hexadecimal, either case; checked when given
    DownloadProgress progress;                   // absent: no reports
    double progress_interval_s = 0.1;            // at most one report per interval, plus the last
    // Connecting, or no byte arriving, for this long fails with TimeoutError
    // (whole seconds, at least one).
    double stall_timeout_s = DOWNLOAD_STALL_TIMEOUT_S;
    double timeout_s = 0;  // the whole download; 0 for no limit
    PartialDownload partial = PartialDownload::discard;
    Headers headers;  // sent with the request (User-Agent…); dropped as send() drops them
};

struct DownloadResult {
    std::uint64_t size = 0;
    std::string sha256;  // lower-case hexadecimal of the file as written
};

// Downloads `url` (built from a base URL of config::resolved(), never from
// the user's Settings) to `target`, creating its directory, replacing an existing
// file only on success. Throws HttpError, TimeoutError, ConnectionError,
// TlsError or NetError as send() does; VerificationError when the file is not
// the expected one; FileWriteError (core/atomic_file.h) when the file cannot
// be written. On any failure the target is untouched and no temporary file
// remains, except the ".part" file of a resumable download that broke off.
DownloadResult download_verified(const std::string& url, const std::filesystem::path& target,
                                 const DownloadOptions& options = {});

// The name under which a resumable download of `target` keeps its bytes.
std::filesystem::path partial_path(const std::filesystem::path& target);

}  // namespace tesk::net
