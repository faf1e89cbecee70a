#pragma once
// The level overlay's behaviour: the level history, the recording and
// processing displays, and the 30 Hz tick that animates them. The window and
// the timer belong to the desktop layer behind WaveformHost. UI thread only.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "audio/waveform_model.h"

namespace tesk::audio {

// What the overlay needs of its platform. Every call comes on the UI thread.
class WaveformHost {
  public:
    virtual ~WaveformHost() = default;
    // Starts a repeating UI-thread timer; returns an id for cancel_timer.
    virtual uint64_t start_timer(double interval_s, std::function<void()> tick) = 0;
    virtual void cancel_timer(uint64_t timer_id) = 0;
    // Brings the pill to the front without activating the application.
    virtual void present(const WaveformViewState& view) = 0;
    // Takes the pill off the screen.
    virtual void remove() = 0;
    // The view changed and needs drawing.
    virtual void redraw(const WaveformViewState& view) = 0;
};

class WaveformWindow {
  public:
    using RmsSource = std::function<double()>;
    using TickCallback = std::function<void()>;

    // Shows nothing yet. Both callables are optional.
    explicit WaveformWindow(std::shared_ptr<WaveformHost> host, RmsSource rms_source = {},
                            TickCallback on_tick = {});
    ~WaveformWindow();  // stops the timer
    WaveformWindow(const WaveformWindow&) = delete;
    WaveformWindow& operator=(const WaveformWindow&) = delete;

    // Recording display: history cleared, timer (re)started.
    void show();
    // Processing display: animation restarted from tick 0, timer (re)started.
    void show_processing();
    // Stops the timer and takes the pill off the screen.
    void hide();

    // One animation step; the timer calls it 30 times a second. A failing
    // tick callback is logged and does not stop the animation.
    void _do_tick();
    void _start_timer();
    void _stop_timer();

    const Levels& levels() const { return _levels; }  // unsmoothed history
    const WaveformViewState& view() const { return _view; }
    bool timer_running() const { return _timer.has_value(); }

  private:
    std::shared_ptr<WaveformHost> _host;
    RmsSource _rms_source;
    TickCallback _on_tick;
    Levels _levels{};
    WaveformViewState _view;
    std::optional<uint64_t> _timer;
    long _proc_tick = 0;
};

}  // namespace tesk::audio
