/*
 * Runs a throwaway PulseAudio server through its command-line tools and plays WAV files into it.
 * The constructor writes a startup script, points PULSE_SERVER at a private socket, starts the
 * daemon and polls until it answers; later calls reach the same daemon through that variable. The
 * pid members hold what is running, -1 meaning nothing, and stop_all clears them for both the
 * destructor and a failed constructor. Call unplug before plug_back, which overwrites keep_alive_
 * without ending an earlier player.
 */
#include "virtual_microphone.h"

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "audio_test_support.h"
#include "core/json_file.h"
#include "support/temp_home.h"

namespace tesk::testing {
namespace fs = std::filesystem;

VirtualMicrophone::VirtualMicrophone() : dir_(make_temp_dir("tesk-vmic")) {
    const fs::path socket = dir_ / "pulse.sock";
    // The temporary stream closes at the end of this statement, so the script is complete on disk
    // before the daemon reads it.
    std::ofstream(dir_ / "vmic.pa")
        << "load-module module-native-protocol-unix auth-anonymous=1 socket=" << socket.string()
        << "\nload-module module-null-sink sink_name=vspk rate=16000 channels=1\n"
           "set-default-sink vspk\nset-default-source vspk.monitor\n";
    setenv("PULSE_SERVER", ("unix:" + socket.string()).c_str(), 1);
    try {
        daemon_ = spawn_program({"pulseaudio", "-n", "-F", (dir_ / "vmic.pa").string(),
                                 "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
                                 "--log-target=file:" + (dir_ / "pulse.log").string()});
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (run_program({"pactl", "info"}) != 0) {
            const bool exited = !is_running(daemon_);
            // Forgetting the pid keeps stop_all from ending an unrelated process that has since
            // been given the same number.
            if (exited) daemon_ = -1;  // already reaped
            if (exited || std::chrono::steady_clock::now() > deadline) {
                throw std::runtime_error("PulseAudio did not come up: " +
                                         read_file(dir_ / "pulse.log").value_or(""));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        // Without a stream keeping the sink busy and a first read, the
        // source's first block comes up to two seconds late.
        start_keep_alive();
    } catch (...) {
        // The destructor does not run for an object whose constructor throws, so the cleanup has
        // to happen here.
        stop_all();
        throw;
    }
}

void VirtualMicrophone::start_keep_alive() {
    keep_alive_ = spawn_program({"pacat", "--playback", "-d", "vspk", "--raw", "--format=s16le", "--rate=16000",
                                 "--channels=1", "--latency-msec=20"},
                                "/dev/zero");
    // parec records until timeout ends it after 1.5 s, so a non-zero status is the normal outcome
    // and is not checked.
    run_program({"timeout", "1.5", "parec", "-d", "vspk.monitor"});
}

void VirtualMicrophone::unplug() {
    if (run_program({"pactl", "unload-module", "module-null-sink"}) != 0)
        throw std::runtime_error("pactl could not unload the virtual microphone's sink");
    end_process(keep_alive_);  // its sink is gone
    keep_alive_ = -1;
}

void VirtualMicrophone::plug_back() {
    // Name, rate and channels must match the startup script, since play() finds the sink by its
    // name.
    if (run_program({"pactl", "load-module", "module-null-sink", "sink_name=vspk", "rate=16000", "channels=1"}) != 0 ||
        run_program({"pactl", "set-default-sink", "vspk"}) != 0 ||
        run_program({"pactl", "set-default-source", "vspk.monitor"}) != 0)
        throw std::runtime_error("pactl could not load the virtual microphone's sink again");
    start_keep_alive();
}

VirtualMicrophone::~VirtualMicrophone() {
    stop_all();
}

// Ends the players before the daemon they are connected to, and deletes the directory last because
// it holds the daemon's socket and log.
void VirtualMicrophone::stop_all() {
    end_process(second_keep_alive_);
    second_keep_alive_ = -1;
    end_process(keep_alive_);
    end_process(daemon_);
    keep_alive_ = daemon_ = -1;
    // With an error code, remove_all reports a failed deletion instead of throwing out of the
    // destructor.
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
}

void VirtualMicrophone::add_second_microphone(const std::string& description) {
    // A sink's monitor is not listed as a microphone; a source remapped from
    // it is, as a real second input would be.
    if (run_program({"pactl", "load-module", "module-null-sink", "sink_name=vspk2", "rate=16000", "channels=1"}) != 0 ||
        run_program({"pactl", "load-module", "module-remap-source", "master=vspk2.monitor", "source_name=vmic2",
                     "source_properties=device.description=" + description}) != 0)
        throw std::runtime_error("pactl could not add a second microphone");
    second_keep_alive_ = spawn_program({"pacat", "--playback", "-d", "vspk2", "--raw", "--format=s16le",
                                        "--rate=16000", "--channels=1", "--latency-msec=20"},
                                       "/dev/zero");
    run_program({"timeout", "1.5", "parec", "-d", "vmic2"});
}

void VirtualMicrophone::play(const fs::path& wav, const std::string& sink) const {
    if (run_program({"paplay", "-d", sink, wav.string()}) != 0) {
        throw std::runtime_error("paplay failed for " + wav.string());
    }
}

}  // namespace tesk::testing
