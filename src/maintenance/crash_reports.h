#pragma once
// The crash evidence of earlier runs, sent to the backend once at start: the
// text the fatal-signal handler wrote into "crash.log" since the last
// successful upload. Linux keeps no per-application diagnostic reports, so
// that is the one kind of report. Runs on its own thread; nothing of it
// reaches the user.

#include <filesystem>
#include <functional>
#include <string>

#include "account/backend.h"
#include "core/json_file.h"
#include "core/logging.h"

namespace tesk::maintenance {

constexpr size_t CRASH_LOG_TAIL_CHARS = 50000;

struct CrashUpload {
    std::filesystem::path log_dir;  // holds "crash.log"
    std::filesystem::path marker;   // ".crash_uploaded": its time is the last upload's
    std::string os_version;
    // Sends the array of reports; returns the reply's text, throws on failure.
    std::function<std::string(const Json& reports)> send;
};

// Uploads what is new; once the backend has taken it, truncates "crash.log"
// and renews the marker. Failures are logged as "Crash report upload
// failed: …" and leave both as they were, so the next start offers the same
// text again. Run it only while holding the single-instance lock: the
// instance that holds it is the one whose crash log this is.
void _upload_crash_reports(const CrashUpload& upload, spdlog::logger& logger);

// The system's name for itself: PRETTY_NAME of /etc/os-release (such as
// "Debian GNU/Linux 12 (bookworm)"), else the kernel's name and release.
std::string os_version(const std::filesystem::path& os_release = "/etc/os-release");

// The upload as the application makes it: the backend's
// "/functions/v1/report-crash", the logs and the marker in Tesk's folders.
CrashUpload crash_upload_to(const account::Backend& backend);

// At start, to the configured backend, logging to "tesk.app".
void upload_crash_reports_of_previous_run();

}  // namespace tesk::maintenance
