#pragma once
// Paste and typing targets for the desktop tests: real X clients that show
// text, with what they show readable from a file.

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "../audio/audio_test_support.h"
#include "core/json_file.h"
#include "dictation_fixture.h"
#include "tesk_process.h"
#include "x_session.h"

namespace tesk::testing {

// An X client of the test's own, started and ended by pid, that receives
// pastes and shows text; `output` holds what it shows.
class TargetClient {
  public:
    TargetClient(const fs::path& dir, const std::string& title, const std::vector<std::string>& command)
        : output(dir / (title + ".txt")) {
        std::vector<std::string> args = command;
        for (auto& arg : args) {
            if (const auto at = arg.find("OUTPUT"); at != std::string::npos) arg.replace(at, 6, output.string());
        }
        pid_ = spawn_program(args, "/dev/null", dir / (title + ".log"));
        window = wait_for_window(title, pid_);
    }
    ~TargetClient() { end_process(pid_); }

    // A GTK text view that writes its text to `output` at every change.
    static std::vector<std::string> text_view(const std::string& title) {
        return {(fs::path(std::getenv("TESK_BUILD_DIR")) / "tests" / "desktop" / "desktop_text_window").string(),
                title, "OUTPUT"};
    }
    // The same GTK window with two entries, the first focused; text() holds
    // the first's text, a line feed and the second's.
    static std::vector<std::string> form(const std::string& title) {
        auto command = text_view(title);
        command.push_back("form");
        return command;
    }
    // The same GTK window with a password entry instead.
    static std::vector<std::string> password_entry(const std::string& title) {
        auto command = text_view(title);
        command.push_back("password");
        return command;
    }
    // The text view asking for the clipboard only 0.6 s after the paste key.
    static std::vector<std::string> slow_paste_view(const std::string& title) {
        auto command = text_view(title);
        command.push_back("slow-paste");
        return command;
    }
    // `command` reporting to the accessibility bus, as desktop applications
    // do outside the tests.
    static std::vector<std::string> accessible(std::vector<std::string> command) {
        command.insert(command.begin(), {"env", "-u", "NO_AT_BRIDGE"});
        return command;
    }
    // A shell in a terminal that copies every character it receives to `output`.
    static std::string copy_input() { return "stty -icanon; exec cat > 'OUTPUT'"; }

    bool focus() const { return !x_tool({"xdotool", "windowactivate", "--sync", window}).empty() || active(); }
    bool active() const { return x_tool({"xdotool", "getactivewindow"}).find(window) != std::string::npos; }

    std::string text() const { return read_file(output).value_or(""); }
    pid_t pid() const { return pid_; }

    // Waits until the text holds `wanted` (compared in lower case).
    bool wait_for_text(const std::string& wanted, double timeout_s = 120) const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
        while (std::chrono::steady_clock::now() < deadline) {
            if (lower(text()).find(lower(wanted)) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }

    fs::path output;
    std::string window;

  private:
        pid_t pid_ = -1;
};

}  // namespace tesk::testing
