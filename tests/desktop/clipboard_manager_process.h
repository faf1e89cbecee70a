#pragma once
// The clipboard-manager stand-in (clipboard_manager.cpp) run by a test on
// its X display, started and ended by pid, with what it did readable as lines.

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../audio/audio_test_support.h"
#include "core/json_file.h"

namespace tesk::testing {

class ClipboardManagerProcess {
  public:
    // Starts it and waits until it owns CLIPBOARD_MANAGER; ready() says
    // whether it came up.
    explicit ClipboardManagerProcess(const std::filesystem::path& dir) : report_(dir / "clipboard-manager.txt") {
        std::filesystem::remove(report_);
        pid_ = spawn_program({(std::filesystem::path(std::getenv("TESK_BUILD_DIR")) / "tests" / "desktop" /
                               "desktop_clipboard_manager")
                                  .string(),
                              report_.string()},
                             "/dev/null", dir / "clipboard-manager.log");
        ready_ = wait_for_line("ready", 10);
    }
    ~ClipboardManagerProcess() { end_process(pid_); }
    ClipboardManagerProcess(const ClipboardManagerProcess&) = delete;
    ClipboardManagerProcess& operator=(const ClipboardManagerProcess&) = delete;

    bool ready() const { return ready_; }

    // Its report: "seen\t<hint>\t<text>", "saved\t<target>\t<bytes>", "stored".
    std::vector<std::string> lines() const {
        std::vector<std::string> found;
        std::istringstream text(read_file(report_).value_or(""));
        for (std::string line; std::getline(text, line);) found.push_back(line);
        return found;
    }
    std::string report() const { return read_file(report_).value_or(""); }

    // Waits until a line starts with `prefix`.
    bool wait_for_line(const std::string& prefix, double timeout_s) const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
        while (std::chrono::steady_clock::now() < deadline) {
            for (const auto& line : lines()) {
                if (line.starts_with(prefix)) return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

  private:
    std::filesystem::path report_;
    pid_t pid_ = -1;
    bool ready_ = false;
};

}  // namespace tesk::testing
