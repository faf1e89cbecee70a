/*
 * Sends the crash text left in the log folder to the backend and empties the log once the send has
 * succeeded. The entry point builds a CrashUpload from the configuration and hands it to the
 * upload routine, which takes its folder, marker and send function from that struct alone. The
 * modification times of log and marker decide whether there is anything new. The steps must stay
 * in the order read, send, truncate, renew the marker, since an exception at any step skips the
 * rest.
 */
#include "maintenance/crash_reports.h"

#include <sys/utsname.h>

#include <fstream>
#include <sstream>

#include "account/backend.h"
#include "core/config.h"
#include "core/utf8_text.h"
#include "core/version.h"

namespace tesk::maintenance {
namespace fs = std::filesystem;
namespace {

// A time that cannot be read counts as the earliest possible. Without a marker, then, an existing
// log counts as new, while a log whose own time is unreadable is never newer than the marker.
fs::file_time_type modified(const fs::path& path) {
    std::error_code ec;
    const auto time = fs::last_write_time(path, ec);
    return ec ? fs::file_time_type::min() : time;
}

// Throwing on a file that cannot be opened ends the upload before the log is emptied.
std::string read_whole(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("Cannot read " + path.string());
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) throw std::runtime_error("Cannot read " + path.string());
    return text.str();
}

// The last `count` characters, with bytes that are not UTF-8 (a crash can
// cut a line anywhere) replaced so that the report is valid JSON text.
std::string tail_as_text(std::string_view text, size_t count) {
    const size_t length = utf8_length(text);
    // Counts characters, not bytes: with 50010 characters and a count of 50000, the first 10 are
    // dropped.
    if (length > count) text.remove_prefix(utf8_prefix(text, length - count).size());
    std::string clean;
    clean.reserve(text.size());
    for (size_t pos = 0; pos < text.size();) {
        // The loop relies on the decoded size being at least 1 for invalid bytes too; otherwise it
        // would not advance.
        const Utf8Char c = utf8_decode_at(text, pos);
        clean.append(c.valid ? text.substr(pos, c.size) : std::string_view("\xEF\xBF\xBD"));
        pos += c.size;
    }
    return clean;
}

bool blank(std::string_view text) { return strip_unicode_space(text).empty(); }

}  // namespace

std::string os_version(const fs::path& os_release) {
    std::ifstream in(os_release);
    for (std::string line; std::getline(in, line);) {
        if (!line.starts_with("PRETTY_NAME=")) continue;
        std::string value = line.substr(12);
        // The prefix is 12 characters long, and one matching pair of quotes is removed. The size
        // test keeps a lone quote from being taken for both ends of a pair.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        if (!value.empty()) return value;
    }
    utsname system{};
    if (uname(&system) == 0) return std::string(system.sysname) + " " + system.release;
    return "Linux";
}

void _upload_crash_reports(const CrashUpload& upload, spdlog::logger& logger) {
    try {
        const auto last = modified(upload.marker);
        Json reports = Json::array();
        const fs::path crash_log = upload.log_dir / "crash.log";
        std::error_code ec;
        // On an error file_size returns the largest value, which passes the "> 0" test, so the
        // error code has to be checked after it.
        if (fs::exists(crash_log, ec) && fs::file_size(crash_log, ec) > 0 && !ec && modified(crash_log) > last) {
            const std::string text = read_whole(crash_log);
            if (!blank(text)) {
                reports.push_back(Json{{"report_type", "faulthandler"},
                                       {"content", tail_as_text(text, CRASH_LOG_TAIL_CHARS)},
                                       {"os_version", upload.os_version}});
            }
        }
        // A log holding only white space ends here too, with log and marker untouched.
        if (reports.empty()) return;
        const std::string reply = upload.send(reports);
        logger.info("Uploaded {} crash report(s): {}", reports.size(), reply);
        // Emptied only once the backend has the text: a failed upload offers
        // it again at the next start. The handler keeps the file open for
        // appending, so later crash text starts again at its beginning.
        fs::resize_file(crash_log, 0);
        // Opening with trunc creates the marker or renews its time; nothing is written into it, as
        // only the time is read.
        std::ofstream marker(upload.marker, std::ios::trunc);
        if (!marker) throw std::runtime_error("Cannot write " + upload.marker.string());
    } catch (const std::exception& error) {
        logger.warn("Crash report upload failed: {}", error.what());
    }
}

CrashUpload crash_upload_to(const account::Backend& backend) {
    CrashUpload upload;
    upload.log_dir = config::paths().LOG_DIR;
    upload.marker = config::paths().APP_SUPPORT_DIR / ".crash_uploaded";
    upload.os_version = os_version();
    // The backend is captured by copy because the function outlives the argument, which is a
    // temporary in the call below.
    upload.send = [backend](const Json& reports) {
        account::BackendCall call;
        call.method = "POST";
        call.path = "/functions/v1/report-crash";
        call.body = reports;
        call.send_apikey = false;
        call.user_agent = std::string("Tesk/") + VERSION;
        call.timeout_s = 15;
        call.hold = net::NetLock::until_body_read;
        return account::call_text(backend, call);
    };
    return upload;
}

void upload_crash_reports_of_previous_run() {
    _upload_crash_reports(crash_upload_to(account::Backend::from_config()), *logging::get("app"));
}

}  // namespace tesk::maintenance
