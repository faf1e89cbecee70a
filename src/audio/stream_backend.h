#pragma once
// The recorder's one door to the audio library: open an input stream that
// delivers blocks of float samples on the library's audio thread, start it,
// stop it, close it, and list the devices. The sound server or PortAudio in
// the product, a scripted fake in tests. Any thread may call a backend; one stream object is
// driven by one thread at a time.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tesk::audio {

// Raised when a device cannot be opened, started, stopped or closed.
class AudioDeviceError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Status flags a block may arrive with; the values are PortAudio's.
enum StreamStatus : unsigned long {
    INPUT_UNDERFLOW = 0x1,
    INPUT_OVERFLOW = 0x2,
    OUTPUT_UNDERFLOW = 0x4,
    OUTPUT_OVERFLOW = 0x8,
    PRIMING_OUTPUT = 0x10,
};

// "input overflow", "input underflow, input overflow", …; unknown bits are
// named by their hex value so no flag is ever reported as nothing.
std::string describe_status(unsigned long status);

// Called on the audio thread once per block with `frames` mono samples.
// Must not throw; the backend swallows anything that escapes regardless.
using BlockCallback =
    std::function<void(const float* samples, size_t frames, unsigned long status)>;

class InputStream {
  public:
    virtual ~InputStream() = default;
    // Each raises AudioDeviceError on failure. stop() returns promptly even
    // when the source has stopped delivering data, and may follow a failed
    // start; close() releases the device. Destroying an unclosed stream closes it.
    virtual void start() = 0;
    virtual void stop() = 0;
    virtual void close() = 0;
};

struct StreamDevice {
    int index = 0;  // the library's global device index
    std::string name;
    int max_input_channels = 0;
};

class StreamBackend {
  public:
    virtual ~StreamBackend() = default;
    // Opens (does not start) a float32 input stream on `device`, or on the
    // default input device when absent. Raises AudioDeviceError.
    virtual std::unique_ptr<InputStream> open_input(std::optional<int> device, int sample_rate,
                                                    int channels, BlockCallback callback) = 0;
    // Every device in the library's order, input-capable or not.
    virtual std::vector<StreamDevice> devices() = 0;
    // Calls `notify` whenever input devices come or go, on the library's own
    // thread (which must not call back into the backend). Libraries whose
    // list is fixed never call it.
    virtual void on_devices_changed(std::function<void()> notify) { (void)notify; }
};

// The process-wide PortAudio backend. PortAudio is initialised on the first
// call and never terminated; its device list is fixed from then on, so the
// sound server must already be reachable (PULSE_SERVER set) by that time.
std::shared_ptr<StreamBackend> portaudio_backend();

// The sound server (PulseAudio, or PipeWire's PulseAudio service) when one
// answers, else null. A server that went away is connected to afresh.
std::shared_ptr<StreamBackend> sound_server_backend();

// What Tesk records from: the sound server's inputs when one answers, as the
// desktop names them, else PortAudio's devices.
std::shared_ptr<StreamBackend> default_backend();

}  // namespace tesk::audio
