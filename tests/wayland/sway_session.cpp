/*
 * Writes a Sway configuration into a temporary runtime folder, starts Sway headless on it and lets
 * tests question it through swaymsg. The constructor learns the XWayland display and the IPC
 * socket from files that appear in that folder, and exports them only once both are there. The
 * queries build on each other: wait_for_focus polls focused_app, which searches the tree that
 * message fetches.
 */
#include "wayland/sway_session.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <thread>

#include "audio/audio_test_support.h"
#include "support/temp_home.h"

namespace tesk::testing {
namespace fs = std::filesystem;

namespace {

// A file that is missing or cannot be opened reads as an empty string, which the constructor's
// wait loop relies on.
std::string read_text(const fs::path& file) {
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The focused node of a swaymsg tree, depth first.
const Json* focused_node(const Json& node) {
    // The node itself is tested before its children, so a focused workspace without windows is a
    // valid result, though it has no app_id.
    if (node.value("focused", false)) return &node;
    // Sway lists floating windows apart from tiled ones, so both lists are searched.
    for (const char* children : {"nodes", "floating_nodes"}) {
        if (!node.contains(children)) continue;
        for (const auto& child : node[children]) {
            if (const Json* found = focused_node(child)) return found;
        }
    }
    return nullptr;
}

}  // namespace

bool sway_available(std::string& why_not) {
    if (geteuid() == 0) {
        why_not = "Sway does not run as root; run through tests/wayland/as_test_user.sh";
    } else if (!fs::exists("/usr/bin/sway") || !fs::exists("/usr/bin/Xwayland")) {
        why_not = "sway or xwayland is not installed";
    } else if (!fs::exists("/usr/bin/wtype") || !fs::exists("/usr/bin/wl-copy")) {
        why_not = "wtype or wl-clipboard is not installed";
    } else {
        return true;
    }
    return false;
}

SwaySession::SwaySession(const std::vector<std::string>& config_lines) : dir_(make_temp_dir("tesk-sway")) {
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::replace);  // a runtime folder must be private
    const fs::path display_file = dir_ / "display";
    {
        // The inner block closes the stream, so the configuration is flushed to disk before Sway
        // is started.
        std::ofstream config(dir_ / "config");
        // The display number goes to a .tmp file that is then renamed, so the wait loop sees
        // either no file or a complete one.
        config << "xwayland force\n"
               << "output HEADLESS-1 resolution 1280x800\n"
               // XWayland's display number is known only inside the session.
               << "exec sh -c 'echo \"$DISPLAY\" > " << display_file.string() << ".tmp && mv "
               << display_file.string() << ".tmp " << display_file.string() << "'\n";
        for (const auto& line : config_lines) config << line << "\n";
    }
    setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
    setenv("WLR_BACKENDS", "headless", 1);
    setenv("WLR_LIBINPUT_NO_DEVICES", "1", 1);
    unsetenv("WAYLAND_DISPLAY");
    unsetenv("DISPLAY");
    sway_ = spawn_program({"sway", "-c", (dir_ / "config").string()}, "/dev/null", dir_ / "sway.log");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::string display;
    fs::path socket;
    // Both are needed: the display file shows that XWayland has a number, the socket that swaymsg
    // can connect. Sway's exit or 30 seconds without both ends the wait with Sway's log in the
    // exception.
    while (display.empty() || socket.empty()) {
        if (!is_running(sway_) || std::chrono::steady_clock::now() > deadline) {
            end_process(sway_);
            throw std::runtime_error("Sway did not start: " + log());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        display = read_text(display_file);
        while (!display.empty() && display.back() == '\n') display.pop_back();
        for (const auto& entry : fs::directory_iterator(dir_)) {
            if (entry.path().filename().string().starts_with("sway-ipc.")) socket = entry.path();
        }
    }
    // Sway takes the first free name from wayland-1 upwards, and this runtime folder is new.
    setenv("WAYLAND_DISPLAY", "wayland-1", 1);
    setenv("DISPLAY", display.c_str(), 1);
    setenv("SWAYSOCK", socket.c_str(), 1);
    setenv("XDG_SESSION_TYPE", "wayland", 1);
    setenv("XDG_CURRENT_DESKTOP", "sway", 1);
}

SwaySession::~SwaySession() {
    end_process(sway_);
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
}

// Gives a null Json when swaymsg fails and a discarded one, not an exception, when the reply does
// not parse. Callers that need the answer must check its type, as focused_app does. Every call
// reuses the same reply file.
Json SwaySession::message(const std::vector<std::string>& arguments) const {
    std::vector<std::string> command{"swaymsg", "-r"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    const fs::path reply = dir_ / "swaymsg.json";
    if (run_program(command, reply) != 0) return nullptr;
    return Json::parse(read_text(reply), nullptr, false);
}

std::string SwaySession::focused_app() const {
    const Json tree = message({"-t", "get_tree"});
    const Json* focused = tree.is_object() ? focused_node(tree) : nullptr;
    if (!focused) return "";
    // Native Wayland windows carry a string app_id, such as "foot". For XWayland windows it is
    // null, so the X11 class is used instead.
    if (focused->contains("app_id") && (*focused)["app_id"].is_string()) return (*focused)["app_id"];
    if (focused->contains("window_properties")) return (*focused)["window_properties"].value("class", "");
    return "";
}

// Checks about every 100 ms for an exact match. With a timeout of 0 the deadline has already
// passed, so it returns false without asking Sway.
bool SwaySession::wait_for_focus(const std::string& app_id, double timeout_s) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
    while (std::chrono::steady_clock::now() < deadline) {
        if (focused_app() == app_id) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

std::string SwaySession::log() const { return read_text(dir_ / "sway.log"); }

}  // namespace tesk::testing
