/*
 * Computes everything the overlay shows without touching a window or keeping state. A raw RMS is
 * mapped to a level from 0 to 1, and the history of levels is smoothed by the caller's request.
 * Drawing then takes either those levels or the processing wave and gives each bar a rectangle and
 * a colour.
 */
#include "audio/waveform_model.h"

#include <algorithm>
#include <cmath>

namespace tesk::audio {

double map_level(double raw_rms) {
    // A negative or NaN level source would make pow() return NaN; treat it as silence.
    if (!(raw_rms > 0.0)) return 0.0;
    // An RMS of 0.01 becomes 0.06 and then about 0.18, so quiet speech still shows.
    return std::min(std::pow(raw_rms * 6.0, 0.6), 1.0);
}

void smooth_levels(Levels& s) {
    for (int i = 1; i < BAR_COUNT - 1; ++i) s[i] = s[i] * 0.6 + (s[i - 1] + s[i + 1]) * 0.2;
}

double processing_level(int bar, long proc_tick) {
    const double phase = static_cast<double>(proc_tick) * 0.08;
    const double i = bar;
    const double level = 0.25 + 0.25 * std::sin(0.3 * i + phase) +
                         0.15 * std::cos(0.15 * i + 0.7 * phase) +
                         0.1 * std::sin(0.5 * i + 1.3 * phase);
    // The sum can swing from -0.25 to 0.75, so the clamp keeps every bar visible.
    return std::clamp(level, 0.08, 0.7);
}

double bar_height(double level) {
    return BAR_MIN_H + level * (BAR_MAX_H - BAR_MIN_H);
}

Rgba background_colour(Appearance appearance) {
    return appearance == Appearance::Dark ? Rgba{0.08, 0.08, 0.08, 0.92}
                                          : Rgba{0.95, 0.95, 0.95, 0.88};
}

Rgba bar_colour(OverlayMode mode, Appearance appearance, double level) {
    const double ink = appearance == Appearance::Dark ? 1.0 : 0.0;
    if (mode == OverlayMode::Processing) return {ink, ink, ink, 0.2 + level * 0.7};
    // Recording bars have just two opacities, switched at this level, while processing bars fade
    // continuously.
    const bool loud = level > 0.15;
    if (appearance == Appearance::Dark) return {ink, ink, ink, loud ? 0.9 : 0.25};
    return {ink, ink, ink, loud ? 0.8 : 0.2};
}

RoundedRect bar_rect(int bar, double level, double view_width, double view_height) {
    constexpr double pitch = BAR_WIDTH + BAR_GAP;
    // The last bar has no gap after it: 16 * 2.5 - 1 = 39, which leaves 12.5 on each side of a
    // 64-point view.
    constexpr double total = BAR_COUNT * pitch - BAR_GAP;
    const double x_offset = (view_width - total) / 2;
    const double h = bar_height(level);
    return {x_offset + bar * pitch, view_height / 2 - h / 2, BAR_WIDTH, h, BAR_WIDTH / 2};
}

WaveformFrame draw_waveform(const WaveformViewState& view, Appearance appearance, double view_width,
                            double view_height) {
    WaveformFrame frame;
    frame.background = {{0, 0, view_width, view_height, CORNER_RADIUS},
                        background_colour(appearance)};
    for (int i = 0; i < BAR_COUNT; ++i) {
        const double level = view.mode == OverlayMode::Processing
                                 ? processing_level(i, view.proc_tick)
                                 : view.levels[i];
        frame.bars[i] = {bar_rect(i, level, view_width, view_height),
                         bar_colour(view.mode, appearance, level)};
    }
    return frame;
}

ScreenPoint overlay_origin(const ScreenArea& monitor, const ScreenArea& work_area) {
    // Only the top edge comes from the work area, so a side panel doesn't shift the pill off the
    // monitor's centre.
    return {monitor.x + (monitor.width - WIN_WIDTH) / 2, work_area.y + MENU_BAR_GAP};
}

}  // namespace tesk::audio
