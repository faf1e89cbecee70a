/*
 * Finds or fetches the directory of a named speech model. ensure_model maps the name to a
 * repository through a fixed table and returns at once when the directory already holds the
 * required files. Otherwise it lists the repository, checks that listing and downloads what is
 * absent, one file after another. Byte counts from the downloads pass through one ProgressMeter to
 * the caller's callback. Network failures and listing errors both leave as ModelStoreError naming
 * the model and the host.
 */
#include "speech/model_store.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <vector>

#include "core/config.h"
#include "core/json_file.h"
#include "core/logging.h"
#include "net/download.h"
#include "net/errors.h"
#include "net/http.h"
#include "net/url.h"
#include "speech/model_listing.h"

namespace tesk::speech {
namespace {

namespace fs = std::filesystem;

const std::shared_ptr<spdlog::logger>& logger() {
    // Looked up on the first call, not during static initialisation, and kept from then on.
    static const auto instance = logging::get("transcriber");
    return instance;
}

// The converted models faster-whisper downloads for these names.
const std::map<std::string, std::string, std::less<>>& repositories() {
    // The transparent comparator lets model_repository search with a string_view without building
    // a string.
    static const std::map<std::string, std::string, std::less<>> table{
        {"tiny.en", "Systran/faster-whisper-tiny.en"},
        {"tiny", "Systran/faster-whisper-tiny"},
        {"base.en", "Systran/faster-whisper-base.en"},
        {"base", "Systran/faster-whisper-base"},
        {"small.en", "Systran/faster-whisper-small.en"},
        {"small", "Systran/faster-whisper-small"},
        {"medium.en", "Systran/faster-whisper-medium.en"},
        {"medium", "Systran/faster-whisper-medium"},
        {"large-v3", "Systran/faster-whisper-large-v3"},
        {"turbo", "mobiuslabsgmbh/faster-whisper-large-v3-turbo"},
    };
    return table;
}

std::string expected_names() {
    std::string names;
    for (const auto& name : config::VALID_MODELS()) names += (names.empty() ? "" : ", ") + name;
    return names;
}

// The files to fetch for `repository`, in WANTED_FILES order.
std::vector<RemoteFile> list_files(const std::string& host, const std::string& repository) {
    net::Request request;
    request.url = net::join_url(host, "api/models/" + repository + "/tree/main");
    const auto response = net::send(request, MODEL_LISTING_TIMEOUT_S, net::NetLock::none);
    return parse_model_listing(response.body);
}

bool lists(const std::vector<RemoteFile>& files, std::string_view name) {
    return std::any_of(files.begin(), files.end(),
                       [&](const RemoteFile& f) { return f.name == name; });
}

// Throws at the first gap, before any file is downloaded. preprocessor_config.json is not demanded
// here, though it is fetched when listed.
void require_model_files(const std::vector<RemoteFile>& files, const std::string& repository) {
    for (std::string_view name : {"model.bin", "config.json", "tokenizer.json"}) {
        if (!lists(files, name)) {
            throw ModelStoreError(fmt::format("Model repository {} has no {}", repository, name));
        }
    }
    // Either vocabulary format will do; when both are listed, both are fetched.
    if (!lists(files, "vocabulary.txt") && !lists(files, "vocabulary.json")) {
        throw ModelStoreError(
            fmt::format("Model repository {} has no vocabulary file", repository));
    }
}

// Turns byte counts across all files into whole-percent reports.
class ProgressMeter {
  public:
    ProgressMeter(std::string name, std::uint64_t total, const FetchProgress& report)
        : name_(std::move(name)), total_(total), report_(report) {}

    void update(std::uint64_t done_in_file) {
        // A total of 0, as when no file is left to fetch, would divide by zero below.
        if (!report_ || total_ == 0) return;
        // Integer division rounds down: with 50 MB finished, 25 MB of the current file and a total
        // of 200 MB, this gives 37.
        const auto percent = static_cast<int>((finished_ + done_in_file) * 100 / total_);
        if (percent == last_percent_) return;
        last_percent_ = percent;
        // Adding half a megabyte rounds to the nearest one: 1,500,000 bytes show as 2 MB,
        // 1,499,999 as 1 MB.
        report_(fmt::format("{} \u2014 {}% of {} MB", name_, percent, (total_ + 500000) / 1000000));
    }
    // Call once a file is complete, before the next one reports, since update counts from the
    // start of the current file.
    void file_done(std::uint64_t size) { finished_ += size; }

  private:
    std::string name_;
    std::uint64_t total_;
    const FetchProgress& report_;
    std::uint64_t finished_ = 0;
    // Below every real percentage, so that 0% is reported too.
    int last_percent_ = -1;
};

void download_missing(const std::string& name, const std::string& host,
                      const std::string& repository, const fs::path& directory,
                      const FetchProgress& progress) {
    auto files = list_files(host, repository);
    require_model_files(files, repository);
    // Must follow require_model_files, which needs the full listing: files already on disk would
    // otherwise count as missing from the repository. Presence by name is enough to skip a file.
    std::erase_if(files,
                  [&](const RemoteFile& f) { return fs::is_regular_file(directory / f.name); });

    // Covers only the files still to fetch, so the percentage describes this call's work and not
    // the whole model.
    std::uint64_t total = 0;
    for (const auto& file : files) total += file.size;
    ProgressMeter meter(name, total, progress);
    for (const auto& file : files) {
        const auto url = net::join_url(host, repository + "/resolve/main/" + file.name);
        logger()->info("Downloading {} of model {} ({} bytes) from {}", file.name, name, file.size,
                       net::loggable_url(url));
        net::DownloadOptions options;
        options.expected_size = file.size;
        options.expected_sha256 = file.sha256;
        options.partial = net::PartialDownload::resume;
        options.progress_interval_s = 0.25;
        // The callback's own total is ignored because the meter already holds the sum over all
        // files.
        options.progress = [&](std::uint64_t received, std::optional<std::uint64_t>) {
            meter.update(received);
        };
        net::download_verified(url, directory / file.name, options);
        meter.file_done(file.size);
    }
}

// What went wrong, in words the user can act on; the technical message is logged.
std::string plain_cause(const net::NetError& failure) {
    if (dynamic_cast<const net::ConnectionError*>(&failure)) {
        return "the model host could not be reached. Check the internet connection and try again.";
    }
    if (dynamic_cast<const net::TimeoutError*>(&failure)) {
        return "the model host did not answer in time. Try again later.";
    }
    if (const auto* refused = dynamic_cast<const net::HttpError*>(&failure)) {
        if (refused->status() == 404) return "the model host does not have it (HTTP 404).";
        return fmt::format("the model host refused the download (HTTP {}). Try again later.", refused->status());
    }
    // Other kinds of network error keep their own message.
    return failure.what();
}

}  // namespace

std::optional<std::string> model_repository(std::string_view name) {
    // A name must be both in the configured set and in the table; one found in only one of them
    // yields nullopt.
    if (!config::VALID_MODELS().contains(std::string(name))) return std::nullopt;
    const auto it = repositories().find(name);
    if (it == repositories().end()) return std::nullopt;
    return it->second;
}

// Asks for the same files as require_model_files, so a repository that passes that check can
// satisfy this one. Keep the two in step.
bool is_complete_model(const fs::path& directory) {
    auto has = [&](const char* name) { return fs::is_regular_file(directory / name); };
    return has("model.bin") && has("config.json") && has("tokenizer.json") &&
           (has("vocabulary.txt") || has("vocabulary.json"));
}

fs::path ensure_model(const std::string& name, const FetchProgress& progress) {
    // The name may come straight from the page's settings: it is checked
    // against the fixed table before it becomes part of any path.
    const auto repository = model_repository(name);
    if (!repository) {
        throw ModelStoreError(
            fmt::format("Unknown model \"{}\": expected one of {}", name, expected_names()));
    }
    const auto directory = config::paths().MODELS_DIR / name;
    // A complete model needs no network. A partly filled directory goes on, and only its absent
    // files are fetched.
    if (is_complete_model(directory)) return directory;

    const auto host = config::resolved().MODEL_HOST_URL;
    try {
        download_missing(name, host, *repository, directory, progress);
    } catch (const net::NetError& failure) {
        logger()->warn("Download of model {} failed: {}", name, failure.what());
        // The handler below does not catch this throw, since handlers of one try block do not
        // cover each other; the prefix is added once.
        throw ModelStoreError(fmt::format("Could not download model {} from {}: {}", name,
                                          net::loggable_url(host), plain_cause(failure)));
    } catch (const ModelStoreError& failure) {
        // Listing errors raised inside download_missing know nothing of the host, so the model and
        // host are put in front here. Exceptions of other types pass through unchanged.
        throw ModelStoreError(fmt::format("Could not download model {} from {}: {}", name,
                                          net::loggable_url(host), failure.what()));
    }
    logger()->info("Model {} is complete in {}", name, directory.string());
    return directory;
}

}  // namespace tesk::speech
