/*
 * Fetches a URL into a temporary file and renames it over the target only after size and digest
 * have been checked. download_verified validates the digest text, creates the directory and runs
 * one attempt, with a second for a resumable download answered by 416. Within an attempt, a
 * Session first accounts for the bytes already in the file, then takes the headers, then the body
 * chunks, keeping file, running digest and byte count in step. Verification comes before the last
 * report, and that before the commit, so a throw from either leaves the target as it was.
 */
#include "net/download.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <chrono>
#include <fstream>
#include <stdexcept>

#include "core/atomic_file.h"
#include "core/logging.h"
#include "net/part_file.h"
#include "net/sha256.h"
#include "net/transfer.h"

namespace tesk::net {
namespace {

using Clock = std::chrono::steady_clock;
using detail::PartFile;

// The whole text must be decimal digits: "1000" gives 1000, while an empty text, "12a", "-1" or a
// number beyond 64 bits gives nullopt.
std::optional<std::uint64_t> parse_number(std::string_view text) {
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

struct ContentRange {
    std::uint64_t first = 0;
    std::optional<std::uint64_t> total;
};

// "bytes 100-999/1000" or "bytes 100-999/*".
std::optional<ContentRange> parse_content_range(std::string_view text) {
    if (!text.starts_with("bytes ")) return std::nullopt;
    text.remove_prefix(6);
    const auto dash = text.find('-');
    const auto slash = text.find('/');
    if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) {
        return std::nullopt;
    }
    // For "100-999/1000" the dash is at 3 and the slash at 7, which gives first 100 and total
    // 1000. A total of "*" does not parse and so stays unknown, which is not an error.
    auto first = parse_number(text.substr(0, dash));
    if (!first) return std::nullopt;
    return ContentRange{*first, parse_number(text.substr(slash + 1))};
}

bool is_sha256_hex(std::string_view text) {
    if (text.size() != 64) return false;
    for (char c : text) {
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex) return false;
    }
    return true;
}

void hash_existing(const std::filesystem::path& path, Sha256& hash) {
    std::ifstream file(path, std::ios::binary);
    if (!file) throw FileWriteError("cannot read " + path.string());
    std::array<char, 1 << 16> buffer{};
    while (file) {
        file.read(buffer.data(), buffer.size());
        // The read that meets the end of the file comes up short and ends the loop, but gcount
        // still tells how many bytes it delivered, and those must be hashed too.
        hash.update(std::string_view(buffer.data(), static_cast<size_t>(file.gcount())));
    }
    if (file.bad()) throw FileWriteError("cannot read " + path.string());
}

// One attempt at the download: the file, the running digest and the reports.
class Session {
public:
    Session(const DownloadOptions& options, PartFile& file, std::string name)
        : options_(options), file_(file), name_(std::move(name)) {
        received_ = file_.size();
        if (received_ > 0 && options_.expected_size && received_ >= *options_.expected_size) {
            // Whole or overlong: the earlier attempt failed after its last byte.
            file_.truncate();
            received_ = 0;
        }
        // The digest has to cover the whole file, so the bytes of an earlier attempt are read back
        // from disk before new ones are added.
        if (received_ > 0) hash_existing(file_.path(), hash_);
        resumed_from_ = received_;
        total_ = options_.expected_size;
    }

    std::uint64_t resumed_from() const { return resumed_from_; }

    void on_headers(const Response& head) {
        if (head.status == 206) {
            const auto range = parse_content_range(head.header("Content-Range").value_or(""));
            // A 206 fits only when a range was asked for and the answer begins exactly where the
            // part ends: with 100 bytes on disk, "bytes 100-999/1000" passes. Another start would
            // leave a gap or repeat bytes.
            if (resumed_from_ == 0 || !range || range->first != resumed_from_) {
                throw NetError("Download server sent an unexpected range");
            }
            // The size comes from Content-Range here because the Content-Length of a partial
            // answer counts only the remainder, 900 in a 1000-byte file resumed at 100.
            if (range->total) check_announced(*range->total);
            return;
        }
        if (head.status != 200) {
            throw NetError(fmt::format("Unexpected answer to a download: HTTP {}", head.status));
        }
        if (received_ > 0) {  // the server ignored the range: start over
            // File, digest and count go back to zero together; a digest still holding the old
            // bytes would make a good file fail verification.
            file_.truncate();
            hash_ = Sha256();
            received_ = 0;
        }
        if (auto length = head.header("Content-Length")) {
            if (auto bytes = parse_number(*length)) check_announced(*bytes);
        }
    }

    void on_body(std::string_view bytes) {
        // Checked before the write, so surplus bytes do not reach the disk. With 1000 expected and
        // 990 received, a chunk of 10 bytes is accepted and one of 11 refused.
        if (options_.expected_size && received_ + bytes.size() > *options_.expected_size) {
            throw VerificationError(
                fmt::format("Download of {} is larger than the expected {} bytes", name_,
                            *options_.expected_size));
        }
        file_.append(bytes);
        hash_.update(bytes);
        received_ += bytes.size();
        report(false);
    }

    DownloadResult verify() {
        if (options_.expected_size && received_ != *options_.expected_size) {
            throw VerificationError(fmt::format("Download of {} has {} bytes, expected {}", name_,
                                                received_, *options_.expected_size));
        }
        // hex_digest restarts the hash, so verify can run only once per session; a second call
        // would get the digest of no bytes.
        DownloadResult result{received_, hash_.hex_digest()};
        if (options_.expected_sha256 && !same_digest(result.sha256, *options_.expected_sha256)) {
            throw VerificationError(fmt::format("Download of {} has SHA-256 {}, expected {}", name_,
                                                result.sha256, *options_.expected_sha256));
        }
        return result;
    }

    void report(bool last) {
        if (!options_.progress) return;
        const auto now = Clock::now();
        const auto interval = std::chrono::duration<double>(options_.progress_interval_s);
        // The first report goes out at once, later ones only when the interval has passed, and the
        // last one regardless.
        if (!last && reported_once_ && now - last_report_ < interval) return;
        reported_once_ = true;
        last_report_ = now;
        options_.progress(received_, last ? std::optional(received_) : total_);
    }

private:
    // A size announced by the server that contradicts the expected one fails
    // at once rather than after the whole transfer.
    void check_announced(std::uint64_t total) {
        if (options_.expected_size && total != *options_.expected_size) {
            throw VerificationError(fmt::format("Download of {} offers {} bytes, expected {}",
                                                name_, total, *options_.expected_size));
        }
        total_ = total;
    }

    const DownloadOptions& options_;
    PartFile& file_;
    std::string name_;
    Sha256 hash_;
    std::uint64_t received_ = 0;
    std::uint64_t resumed_from_ = 0;
    std::optional<std::uint64_t> total_;
    bool reported_once_ = false;
    Clock::time_point last_report_{};
};

DownloadResult attempt(const std::string& url, const std::filesystem::path& target,
                       const DownloadOptions& options) {
    const bool resumable = options.partial == PartialDownload::resume;
    // Declared before the session, which holds a reference to it. Unless kept or committed, the
    // file is deleted on every way out of this function.
    PartFile file =
        resumable ? PartFile::resumable(partial_path(target)) : PartFile::unique_beside(target);
    Session session(options, file, target.filename().string());

    Request request;
    request.url = url;
    request.headers = options.headers;
    if (session.resumed_from() > 0) {
        request.headers.emplace_back("Range", fmt::format("bytes={}-", session.resumed_from()));
    }
    detail::TransferOptions transfer;
    transfer.timeout_s = options.timeout_s;
    transfer.stall_timeout_s = options.stall_timeout_s;
    transfer.on_headers = [&](const Response& head) { session.on_headers(head); };
    transfer.on_body = [&](std::string_view bytes) { session.on_body(bytes); };
    try {
        detail::transfer(request, transfer);
    } catch (const TimeoutError&) {
        // Time-outs and lost connections keep the part for the next call, and so does a TlsError,
        // being a ConnectionError. Other exceptions pass through, and the destructor deletes the
        // file.
        if (resumable) file.keep();
        throw;
    } catch (const ConnectionError&) {
        if (resumable) file.keep();
        throw;
    }
    DownloadResult result = session.verify();
    session.report(true);
    file.commit(target);
    return result;
}

}  // namespace

std::filesystem::path partial_path(const std::filesystem::path& target) {
    // The suffix is added to the full name, so "model.bin" becomes "model.bin.part" and keeps its
    // own extension.
    return std::filesystem::path(target.string() + ".part");
}

DownloadResult download_verified(const std::string& url, const std::filesystem::path& target,
                                 const DownloadOptions& options) {
    // A malformed digest could not match any file, so it is refused before anything is
    // transferred.
    if (options.expected_sha256 && !is_sha256_hex(*options.expected_sha256)) {
        throw std::invalid_argument("expected_sha256 is not a SHA-256 digest");
    }
    std::error_code error;
    std::filesystem::create_directories(target.parent_path(), error);
    if (error)
        throw FileWriteError("cannot create " + target.parent_path().string() + ": " +
                             error.message());

    static const auto logger = logging::get("net");
    try {
        return attempt(url, target, options);
    } catch (const HttpError& failure) {
        // The kept part no longer fits the file on the server (it changed, or
        // the part is already whole): the attempt dropped it, so start afresh.
        if (failure.status() != 416 || options.partial != PartialDownload::resume) throw;
        logger->info("Restarting download of {}", target.filename().string());
        // The old part was unlinked while the first attempt unwound, so this one starts empty and
        // adds no Range header. A failure here, even another 416, goes to the caller.
        return attempt(url, target, options);
    }
}

}  // namespace tesk::net
