#pragma once
// The real tesk executable started as a user would, in the test's fresh home
// and X session, with its output in a file. Ended by pid when it goes.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace tesk::testing {

class TeskProcess {
  public:
    // Starts build/src/tesk with `arguments` in the current environment.
    explicit TeskProcess(const std::filesystem::path& output_dir,
                         std::vector<std::string> arguments = {}, const char* name = "tesk");
    // Starts another tesk executable (an installed one) without arguments.
    struct Executable {
        std::filesystem::path path;
    };
    TeskProcess(const Executable& executable, const std::filesystem::path& output_dir, const char* name);
    ~TeskProcess();
    TeskProcess(const TeskProcess&) = delete;
    TeskProcess& operator=(const TeskProcess&) = delete;

    pid_t pid() const { return pid_; }
    std::string output() const;
    bool wait_for_output(const std::string& text, double timeout_s = 30) const;
    bool running();

    // Waits for the process to end; its exit status, or -1 when it did not
    // end in time (it is then killed) or died of a signal.
    int wait_exit(double timeout_s = 20);

  private:
    std::filesystem::path output_;
    pid_t pid_ = -1;
};

// The id of the first mapped window whose name is exactly `title` and whose
// process is `pid`, waiting up to `timeout_s`; "" when none appears.
std::string wait_for_window(const std::string& title, pid_t pid, double timeout_s = 30);

// Waits up to `timeout_s` until `file` holds `text` (a log line, say).
bool wait_for_file_text(const std::filesystem::path& file, const std::string& text, double timeout_s = 30);

// The PNG of a window, under the build folder's desktop-screenshots.
std::filesystem::path screenshot(const std::string& window_id, const std::string& name);

}  // namespace tesk::testing
