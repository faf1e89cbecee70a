#pragma once
// Loggers and log files. One logger per module, "tesk." + module, all children
// of the package logger "tesk" at debug level. Every record reaches app.log
// once; records of "tesk.hotkey" also reach hotkey.log. Any thread.

#include <spdlog/logger.h>

#include <exception>
#include <filesystem>
#include <memory>
#include <string_view>

namespace tesk::logging {

inline constexpr size_t LOG_MAX_BYTES = 2097152;  // rotate before a record would reach this
inline constexpr int LOG_BACKUP_COUNT = 3;        // app.log.1 … app.log.3

// The logger "tesk." + module ("tesk" for an empty module). Records logged
// before install_log_writers go nowhere.
std::shared_ptr<spdlog::logger> get(std::string_view module);

// Opens app.log and hotkey.log in `log_dir` (which must exist) as the one
// rotating writer of each; a second call replaces the writers. Throws
// spdlog::spdlog_ex when a file cannot be opened.
void install_log_writers(const std::filesystem::path& log_dir,
                         size_t max_bytes = LOG_MAX_BYTES, int backup_count = LOG_BACKUP_COUNT);

// Closes the log files (tests, and the end of the process).
void remove_log_writers();

// Logs `message` with the exception's trace appended on the following lines.
void log_exception(spdlog::logger& logger, spdlog::level::level_enum level,
                   std::string_view message, std::exception_ptr error = std::current_exception());

}  // namespace tesk::logging
