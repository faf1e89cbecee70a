#pragma once
// Captures what the module's loggers write, for tests that check a log line.

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "core/json_file.h"
#include "core/logging.h"
#include "support/temp_home.h"

namespace tesk::testing {

class LogCapture {
  public:
    LogCapture() : dir_(make_temp_dir("tesk-log")) { logging::install_log_writers(dir_); }
    ~LogCapture() { logging::remove_log_writers(); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::string text() const { return read_file(dir_ / "app.log").value_or(""); }
    bool contains(const std::string& needle) const {
        return text().find(needle) != std::string::npos;
    }

  private:
    std::filesystem::path dir_;
};

// Polls `condition` every few milliseconds until it holds or `timeout` passes.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace tesk::testing
