#pragma once
// The level overlay's arithmetic and its picture as data: how a microphone
// RMS becomes a bar, how the history is smoothed, the processing wave, and
// the pill's geometry and colours for a drawing layer to fill in. Pure
// functions; any thread.

#include <array>

namespace tesk::audio {

inline constexpr int BAR_COUNT = 16;                     // bars, and length of the level history
inline constexpr double WIN_WIDTH = 64;                  // points
inline constexpr double WIN_HEIGHT = 16;                 // points
inline constexpr double CORNER_RADIUS = WIN_HEIGHT / 2;  // of the pill
inline constexpr double BAR_WIDTH = 1.5;
inline constexpr double BAR_GAP = 1.0;
inline constexpr double BAR_MIN_H = 1.5;             // bar height at level 0
inline constexpr double BAR_MAX_H = 9;               // bar height at level 1
inline constexpr double TICK_INTERVAL_S = 1.0 / 30;  // animation timer period
inline constexpr double MENU_BAR_GAP = 6;            // between the top panel and the pill

// Oldest first: index 0 is the leftmost bar.
using Levels = std::array<double, BAR_COUNT>;

enum class OverlayMode { Recording, Processing };
enum class Appearance { Light, Dark };

// min((raw × 6)^0.6, 1): an RMS of 1/6 or more is full height, quiet input is lifted.
double map_level(double raw_rms);

// One left-to-right pass of s[i] = 0.6 s[i] + 0.2 (s[i−1] + s[i+1]) over
// indices 1…14, in place (the left neighbour is already smoothed); the two
// ends stay as they are.
void smooth_levels(Levels& levels);

// The travelling wave shown while a recording is processed, in [0.08, 0.7].
double processing_level(int bar, long proc_tick);

// BAR_MIN_H at level 0 up to BAR_MAX_H at level 1.
double bar_height(double level);

struct Rgba {
    double r = 0, g = 0, b = 0, a = 0;
    bool operator==(const Rgba&) const = default;
};

// In view coordinates with the origin at the bottom left.
struct RoundedRect {
    double x = 0, y = 0, width = 0, height = 0, radius = 0;
    bool operator==(const RoundedRect&) const = default;
};

struct FilledShape {
    RoundedRect rect;
    Rgba colour;
};

// What the view draws from (the view's three fields).
struct WaveformViewState {
    Levels levels{};  // smoothed levels of the recording display
    OverlayMode mode = OverlayMode::Recording;
    long proc_tick = 0;
};

// Background pill first, then one shape per bar, left to right.
struct WaveformFrame {
    FilledShape background;
    std::array<FilledShape, BAR_COUNT> bars;
};

Rgba background_colour(Appearance appearance);
Rgba bar_colour(OverlayMode mode, Appearance appearance, double level);
// Bar i of a view of the given size, centred vertically and growing both ways.
RoundedRect bar_rect(int bar, double level, double view_width, double view_height);
WaveformFrame draw_waveform(const WaveformViewState& view, Appearance appearance,
                            double view_width = WIN_WIDTH, double view_height = WIN_HEIGHT);

// Screen rectangles in top-left-origin coordinates, as X11 and GTK use them.
struct ScreenArea {
    double x = 0, y = 0, width = 0, height = 0;
};
struct ScreenPoint {
    double x = 0, y = 0;
    bool operator==(const ScreenPoint&) const = default;
};

// Top-left corner of the pill: centred on the monitor, MENU_BAR_GAP below
// the top of its work area (the area left free by top panels).
ScreenPoint overlay_origin(const ScreenArea& monitor, const ScreenArea& work_area);

}  // namespace tesk::audio
