/*
 * Starts tesk as a child process and lets a test follow it from outside, through its output file,
 * its exit status and its windows. The constructors spawn the program and keep its pid, which the
 * destructor ends unless wait_exit() has already collected it. The waiting functions poll against
 * a steady-clock deadline and report a timeout by their return value instead of throwing.
 */
#include "tesk_process.h"

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "../audio/audio_test_support.h"
#include "core/json_file.h"
#include "x_session.h"

namespace tesk::testing {
namespace fs = std::filesystem;

TeskProcess::TeskProcess(const fs::path& output_dir, std::vector<std::string> arguments,
                         const char* name)
    : output_(output_dir / (std::string(name) + ".out")) {
    std::vector<std::string> args{
        (fs::path(std::getenv("TESK_BUILD_DIR")) / "src" / "tesk").string()};
    args.insert(args.end(), arguments.begin(), arguments.end());
    pid_ = spawn_program(args, "/dev/null", output_);
}

TeskProcess::TeskProcess(const Executable& executable, const fs::path& output_dir, const char* name)
    : output_(output_dir / (std::string(name) + ".out")) {
    pid_ = spawn_program({executable.path.string()}, "/dev/null", output_);
}

TeskProcess::~TeskProcess() {
    if (pid_ > 0) end_process(pid_);
}

std::string TeskProcess::output() const {
    return read_file(output_).value_or("");
}

bool TeskProcess::wait_for_output(const std::string& text, double timeout_s) const {
    return wait_for_file_text(output_, text, timeout_s);
}

bool wait_for_file_text(const fs::path& file, const std::string& text, double timeout_s) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
    while (std::chrono::steady_clock::now() < deadline) {
        // A file that can't be read yet counts as empty, so waiting may begin before the program
        // has created it.
        if (read_file(file).value_or("").find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

bool TeskProcess::running() {
    int status = 0;
    return pid_ > 0 && waitpid(pid_, &status, WNOHANG) == 0;
}

int TeskProcess::wait_exit(double timeout_s) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            // The pid is reaped and the system may reuse it, so it is forgotten here to keep the
            // destructor from ending a stranger.
            pid_ = -1;
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // SIGKILL can't be caught, so the blocking waitpid after it collects the child and leaves no
    // zombie.
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return -1;
}

std::string wait_for_window(const std::string& title, pid_t pid, double timeout_s) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
    while (std::chrono::steady_clock::now() < deadline) {
        // --all demands both the pid and the name, where xdotool would otherwise accept either.
        // The title is used as a regular expression, and the anchors keep "Tesk" from matching
        // "Tesk settings".
        std::istringstream ids(x_tool({"xdotool", "search", "--all", "--onlyvisible", "--pid",
                                       std::to_string(pid), "--name", "^" + title + "$"}));
        std::string id;
        // With no match the output is empty, the extraction fails and the loop tries again.
        if (ids >> id) return id;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return "";
}

fs::path screenshot(const std::string& window_id, const std::string& name) {
    const fs::path dir = fs::path(std::getenv("TESK_BUILD_DIR")) / "desktop-screenshots";
    fs::create_directories(dir);
    const fs::path png = dir / (name + ".png");
    // WebKit paints a moment after the page changes: a capture of one
    // colour only is a window not painted yet, taken again.
    for (int attempt = 0; attempt < 20; ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        x_tool({"import", "-window", window_id, png.string()});
        if (x_tool({"identify", "-format", "%k", png.string()}) != "1") break;
    }
    return png;
}

}  // namespace tesk::testing
