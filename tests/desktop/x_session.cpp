/*
 * Runs a private X server with openbox on it and wraps the command-line tools the tests use to
 * inspect and drive it. The XSession constructor starts Xvfb, points this process's environment at
 * it, then starts openbox, each step relying on the one before. The helpers go through x_tool(),
 * which finds the display through that environment, so they need a live session. stop_all() ends
 * both processes and removes the session's directory.
 */
#include "x_session.h"

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <stdexcept>
#include <thread>

#include "../audio/audio_test_support.h"
#include "core/json_file.h"
#include "support/temp_home.h"

namespace tesk::testing {
namespace fs = std::filesystem;

namespace {

// openbox's own rc.xml without the keybind that takes Alt+Space.
fs::path write_openbox_config(const fs::path& dir) {
    std::string rc = read_file("/etc/xdg/openbox/rc.xml").value_or("");
    // [\s\S] also matches line breaks, which a dot would not, and the lazy *? stops at the first
    // closing tag, so the keybinds after this one survive.
    rc = std::regex_replace(rc, std::regex(R"(<keybind key="A-space">[\s\S]*?</keybind>)"), "");
    const fs::path path = dir / "rc.xml";
    std::ofstream(path) << rc;
    return path;
}

}  // namespace

std::string x_tool(const std::vector<std::string>& args) {
    const fs::path out = make_temp_dir("tesk-xtool") / "out.txt";
    const int status = run_program(args, out);
    std::string text = read_file(out).value_or("");
    std::error_code ignored;
    fs::remove_all(out.parent_path(), ignored);
    // A failed tool and one that printed nothing both give "", so callers can't tell them apart.
    return status == 0 ? text : "";
}

bool wait_for_x_output(const std::vector<std::string>& args, const std::string& text,
                       double timeout_s) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
    while (std::chrono::steady_clock::now() < deadline) {
        if (x_tool(args).find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

bool copy_with_xclip(const fs::path& dir, const std::string& type, const std::string& bytes) {
    const fs::path file = dir / "copied-with-xclip";
    std::ofstream(file, std::ios::binary) << bytes;
    x_tool({"xclip", "-selection", "clipboard", "-t", type, "-i", file.string()});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Reading the selection back until it equals `bytes` proves that xclip owns the clipboard
    // before the test pastes.
    while (x_tool({"xclip", "-o", "-selection", "clipboard", "-t", type}) != bytes) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

void close_window(const std::string& window_id) { x_tool({"wmctrl", "-i", "-c", window_id}); }

bool wait_until_window_gone(const std::string& window_id, double timeout_s) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
    while (std::chrono::steady_clock::now() < deadline) {
        // An unmapped window counts as gone too, as does one xwininfo no longer finds, since
        // x_tool() then returns "".
        if (x_tool({"xwininfo", "-id", window_id}).find("IsViewable") == std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

XSession::XSession() : dir_(make_temp_dir("tesk-x")) {
    try {
        // -displayfd: the server picks a free display and writes its number.
        const fs::path number_file = dir_ / "display";
        // exec replaces the shell with Xvfb, so server_ is the server's own pid and ending it
        // leaves no orphan. Descriptor 3 is the number file.
        server_ = spawn_program({"sh", "-c",
                                 "exec Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>\"" +
                                     number_file.string() + "\""},
                                "/dev/null", dir_ / "xvfb.log");
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        std::string number;
        // The newline marks the number as complete: "12" might still be growing, while "12\n"
        // gives display ":12".
        while ((number = read_file(number_file).value_or("")).find('\n') == std::string::npos) {
            // Checking the process too reports a server that died at once without sitting out the
            // 15 seconds.
            if (!is_running(server_) || std::chrono::steady_clock::now() > deadline) {
                throw std::runtime_error("Xvfb did not start: " +
                                         read_file(dir_ / "xvfb.log").value_or(""));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        display_ = ":" + number.substr(0, number.find('\n'));
        // Set before openbox is spawned, because children inherit the environment as it is when
        // they start.
        setenv("DISPLAY", display_.c_str(), 1);
        unsetenv("WAYLAND_DISPLAY");
        setenv("XDG_SESSION_TYPE", "x11", 1);
        window_manager_ =
            spawn_program({"openbox", "--config-file", write_openbox_config(dir_).string()},
                          "/dev/null", dir_ / "openbox.log");
        // The window manager is up once it has named itself on the root window.
        if (!wait_for_x_output({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}, "window id", 15)) {
            throw std::runtime_error("openbox did not start: " +
                                     read_file(dir_ / "openbox.log").value_or(""));
        }
    } catch (...) {
        // A constructor that throws gets no destructor call, so whatever was already started must
        // be ended here.
        stop_all();
        throw;
    }
}

XSession::~XSession() {
    stop_all();
}

void XSession::stop_all() {
    // The window manager goes first, while the server it is connected to still runs.
    end_process(window_manager_);
    end_process(server_);
    window_manager_ = server_ = -1;
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
}

}  // namespace tesk::testing
