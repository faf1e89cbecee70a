/*
 * Runs a separate dbus-daemon for a test. The constructor writes a configuration into the given
 * directory, starts the daemon on it and returns once its socket exists; the destructor ends the
 * process.
 */
#include "fakes/private_bus.h"

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "audio/audio_test_support.h"

namespace tesk::testing {
namespace fs = std::filesystem;

PrivateBus::PrivateBus(const fs::path& dir, const std::vector<std::string>& activatable) {
    const fs::path services = dir / "services";
    fs::create_directories(services);
    for (const auto& name : activatable) {
        // The configuration names this directory as its one service directory, so a service can be
        // activated when its file is copied here. A missing file makes copy_file throw before the
        // daemon starts.
        fs::copy_file("/usr/share/dbus-1/services/" + name + ".service", services / (name + ".service"));
    }
    const fs::path socket = dir / "bus";
    const fs::path config = dir / "bus.conf";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the daemon reads it.
    std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n<busconfig>\n"
                             "  <type>session</type>\n  <listen>unix:path="
                          << socket.string() << "</listen>\n  <auth>EXTERNAL</auth>\n"
                          << "  <servicedir>" << services.string() << "</servicedir>\n"
                          << "  <policy context=\"default\">\n    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                             "    <allow eavesdrop=\"true\"/>\n    <allow own=\"*\"/>\n  </policy>\n</busconfig>\n";
    // With --nofork the daemon keeps the pid that was spawned, which is_running and end_process
    // depend on.
    daemon_ = spawn_program({"dbus-daemon", "--nofork", "--nopidfile", "--config-file=" + config.string()},
                            "/dev/null", dir / "bus.log");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Looks every 10 ms for at most 10 seconds, and stops early if the daemon has exited.
    while (!fs::exists(socket)) {
        if (!is_running(daemon_) || std::chrono::steady_clock::now() > deadline) {
            // A throwing constructor gets no destructor call, so the process must be ended here.
            end_process(daemon_);
            throw std::runtime_error("dbus-daemon did not start");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    address_ = "unix:path=" + socket.string();
}

PrivateBus::~PrivateBus() { end_process(daemon_); }

}  // namespace tesk::testing
