/*
 * Carries XWayland's display from inside a compositor's session to the test process by way of a
 * small file. The shell command writes the file within the session; the waiting side polls for it,
 * then exports its two lines into this process's environment.
 */
#include "wayland/xwayland_display.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "audio/audio_test_support.h"

namespace tesk::testing {
namespace fs = std::filesystem;

std::string XWaylandDisplay::report_command() const {
    // Written under a second name and then renamed, so the poll on `file_` can't pick up the
    // display line before the authority line is there.
    const std::string partial = file_.string() + ".tmp";
    return "(echo \"$DISPLAY\"; echo \"$XAUTHORITY\") > " + partial + " && mv " + partial + " " + file_.string() +
           " && exec sleep 1000000";
}

void XWaylandDisplay::wait_and_export(pid_t compositor, const fs::path& socket, const std::function<bool()>& answers,
                                      const std::string& name, const fs::path& log) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!fs::exists(socket) || !answers() || !fs::exists(file_)) {
        if (!is_running(compositor) || std::chrono::steady_clock::now() > deadline) {
            end_process(compositor);
            throw std::runtime_error(name + " did not start; see " + log.string());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::ifstream lines(file_);
    std::string display, authority;
    std::getline(lines, display);
    std::getline(lines, authority);
    setenv("DISPLAY", display.c_str(), 1);
    // An empty second line means the session had no authority file; this process's own XAUTHORITY
    // then stays as it was.
    if (!authority.empty()) setenv("XAUTHORITY", authority.c_str(), 1);
}

}  // namespace tesk::testing
