/*
 * Drives the overlay from a repeating host timer. Showing either display sets the mode, presents
 * the view and restarts the timer; each tick then advances that mode's data, asks for a redraw and
 * finally runs the optional callback.
 */
#include "audio/waveform_window.h"

#include <algorithm>

#include "core/logging.h"

namespace tesk::audio {

WaveformWindow::WaveformWindow(std::shared_ptr<WaveformHost> host, RmsSource rms_source,
                               TickCallback on_tick)
    : _host(std::move(host)), _rms_source(std::move(rms_source)), _on_tick(std::move(on_tick)) {}

WaveformWindow::~WaveformWindow() {
    // The timer's callback holds a bare this pointer, so it must be cancelled before the object
    // goes.
    _stop_timer();
}

void WaveformWindow::show() {
    _levels.fill(0.0);
    _view.mode = OverlayMode::Recording;
    _host->present(_view);
    _start_timer();
}

void WaveformWindow::show_processing() {
    _proc_tick = 0;
    _view.mode = OverlayMode::Processing;
    _host->present(_view);
    _start_timer();
}

void WaveformWindow::hide() {
    _stop_timer();
    _host->remove();
}

void WaveformWindow::_start_timer() {
    // Switching displays arrives here with a timer running; overwriting its id would leave it
    // ticking with no way to cancel it.
    _stop_timer();
    _timer = _host->start_timer(TICK_INTERVAL_S, [this] { _do_tick(); });
}

void WaveformWindow::_stop_timer() {
    if (!_timer) return;
    _host->cancel_timer(*_timer);
    _timer.reset();
}

void WaveformWindow::_do_tick() {
    if (_view.mode == OverlayMode::Processing) {
        _view.proc_tick = ++_proc_tick;
    } else {
        const double level = map_level(_rms_source ? _rms_source() : 0.0);
        std::shift_left(_levels.begin(), _levels.end(), 1);
        _levels.back() = level;
        // Smoothing works on a copy, since smoothing the history itself would blur older levels
        // again at every tick.
        Levels smoothed = _levels;
        smooth_levels(smoothed);
        _view.levels = smoothed;
    }
    _host->redraw(_view);
    if (!_on_tick) return;
    try {
        _on_tick();
    } catch (...) {
        // The tick arrives from the toolkit's timer; nothing may unwind into it.
        logging::log_exception(*logging::get("overlay"), spdlog::level::err,
                               "Overlay tick callback failed");
    }
}

}  // namespace tesk::audio
