#pragma once
// A private PulseAudio daemon whose default source is the monitor of a
// 16 kHz mono null sink: whatever is played into the sink is what the
// microphone hears. Owned by one test process; everything it starts is ended
// by pid when it goes.

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace tesk::testing {

class VirtualMicrophone {
  public:
    // Starts the daemon on a socket in a fresh directory, exports
    // PULSE_SERVER (so it must exist before PortAudio initialises), starts
    // the keep-alive stream and warms the source up. Throws std::runtime_error
    // when a step fails; what was started is ended again.
    VirtualMicrophone();
    ~VirtualMicrophone();
    VirtualMicrophone(const VirtualMicrophone&) = delete;
    VirtualMicrophone& operator=(const VirtualMicrophone&) = delete;

    // "Speaks into the microphone": plays a WAV file into the sink and
    // returns once it has been played.
    void play(const std::filesystem::path& wav, const std::string& sink = "vspk") const;

    // Plugs in a second microphone named `description` (not the default
    // one): whatever is played with play(wav, "vspk2") is what it hears.
    void add_second_microphone(const std::string& description);

    // "Pulls the microphone out": unloads the sink whose monitor is the
    // source, as unplugging a USB microphone removes its source.
    void unplug();
    // Plugs it back in: the same sink and default source, kept busy again.
    void plug_back();

  private:
    void start_keep_alive();
    void stop_all();

    std::filesystem::path dir_;
    pid_t daemon_ = -1;
    pid_t keep_alive_ = -1;
    pid_t second_keep_alive_ = -1;
};

}  // namespace tesk::testing
