#pragma once
// Microphone capture for dictation: one mono 16 kHz float input stream that
// stays open between recordings as a keep-warm monitor (level metering only)
// and is promoted to recording by flipping a flag. Every public operation may
// be called from any thread; the audio callback runs on the library's thread.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/audio_buffer.h"
#include "audio/stream_backend.h"
#include "core/config.h"

namespace tesk::audio {

struct RecorderOptions;

// One entry of list_input_devices: the backend's global index and the name.
struct InputDevice {
    int id = 0;
    std::string name;
    bool operator==(const InputDevice&) const = default;
};

// Closed: no stream, not monitoring. Recording: stream open, blocks stored.
// Monitoring: stream open, metering only. Paused: no stream, but monitoring is
// wanted (reopened by resume_monitor or a recycle).
enum class RecorderState { Closed, Recording, Monitoring, Paused };

class Recorder {
  public:
    static constexpr int SAMPLE_RATE = config::SAMPLE_RATE;
    static constexpr int CHANNELS = config::CHANNELS;
    static constexpr double MONITOR_RECYCLE_INTERVAL = 300.0;
    static constexpr double _CALLBACK_DRAIN_SECS = 0.12;
    static constexpr double MAX_GAIN = 5.0;
    static constexpr double CLOSER_WAIT_SECS = 2.0;
    static constexpr double RECYCLE_LOCK_WAIT_SECS = 1.0;
    static constexpr size_t PARKED_STREAM_RING = 8;
    // A stream that delivers no block for this long is taken for dead (its
    // device was removed); working devices deliver every few milliseconds.
    static constexpr double STREAM_STALL_SECS = 1.0;

    Recorder();
    explicit Recorder(RecorderOptions options);
    // Cancels the recycle timer and closes the stream (within the closer wait).
    ~Recorder();
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    // Begins a recording: promotes a running monitor stream (no device
    // operation) or opens a fresh stream. Raises AudioDeviceError when no
    // stream can be opened, leaving the recorder Closed.
    void start();
    // Ends the recording and returns every block stored since start, in
    // order (empty when none arrived). The stream keeps running as monitor;
    // one that had stopped delivering sets last_error() and is replaced.
    AudioBuffer stop();
    // Appends to `recording`, which holds the first samples of the recording
    // in progress, the samples captured since; nothing once stop() has taken
    // them. For following a recording while it is made.
    void append_recorded(AudioBuffer& recording) const;

    // RMS of the most recent block after gain; never reset.
    double get_latest_rms() const;
    // The device for the next stream open (absent: the default input). A
    // running monitor stream is reopened on it at once; a recording keeps its
    // stream, and stop() moves the monitor stream over to the new device.
    // Open failures are logged and leave the recorder Paused.
    void set_device(std::optional<int> device);
    // Clamps to [0, MAX_GAIN]; applies from the next block. Raises
    // std::invalid_argument for NaN, which would silently poison the audio.
    void set_gain(double gain);
    double gain() const;
    // The last problem reported by or inside the audio callback since start:
    // "Audio device issue: …" for status flags.
    std::optional<std::string> last_error() const;

    // Input-capable devices in the backend's order with its global indices
    // (null backend: the default one).
    static std::vector<InputDevice> list_input_devices(
        const std::shared_ptr<StreamBackend>& backend = nullptr);
    // Calls `notify` when input devices come or go, on the audio library's
    // thread, which must not call back into the recorder (post instead).
    static void on_input_devices_changed(std::function<void()> notify,
                                         const std::shared_ptr<StreamBackend>& backend = nullptr);

    // Opens a monitor stream (level metering only). Failures are logged and
    // leave the recorder Paused. During a recording it changes nothing: the
    // recording's stream meters already and becomes the monitor at stop().
    void start_monitor();
    // Closes the stream and leaves monitor mode (Closed). During a recording
    // it changes nothing: the recording goes on with its stream.
    void stop_monitor();
    // Closes the monitor stream but stays in monitor mode; nothing but the
    // timer changes during a recording.
    void pause_monitor();
    // Reopens the monitor stream if one was paused.
    void resume_monitor();
    // Cancels the pending recycle, if any.
    void _stop_recycle_timer();

    RecorderState state() const;

  private:
    struct Impl;
    std::shared_ptr<Impl> _impl;  // shared with the recycle timer's thread
};

// Timing of the recorder. The defaults are the product's; tests shorten them.
struct RecorderOptions {
    // Seconds between silent close-and-reopen cycles of an idle monitor stream.
    double monitor_recycle_interval_s = Recorder::MONITOR_RECYCLE_INTERVAL;
    // Seconds waited after a flag change so that a callback already in flight finishes.
    double callback_drain_s = Recorder::_CALLBACK_DRAIN_SECS;
    // Seconds a close waits for its closer thread before parking the stream.
    double closer_wait_s = Recorder::CLOSER_WAIT_SECS;
    // Seconds a recycle waits for the stream lock before skipping this round.
    double recycle_lock_wait_s = Recorder::RECYCLE_LOCK_WAIT_SECS;
    // Seconds without a block after which a stream counts as dead.
    double stall_s = Recorder::STREAM_STALL_SECS;
    // Where streams come from; null means the default backend (the sound
    // server, else PortAudio).
    std::shared_ptr<StreamBackend> backend;
};

}  // namespace tesk::audio
