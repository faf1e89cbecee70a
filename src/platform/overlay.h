#pragma once
// The floating level meter: a borderless, non-activating window that never
// takes the focus and draws the shapes it is given. UI thread.

#include <vector>

namespace tesk::platform {

struct Rgba {
    double red = 0, green = 0, blue = 0, alpha = 1;
};

struct OverlayShape {
    double x = 0, y = 0, width = 0, height = 0;  // points, origin at the top left
    double corner_radius = 0;
    Rgba colour;
};

struct OverlayFrame {
    double width = 0, height = 0;
    std::vector<OverlayShape> shapes;  // drawn in order over a clear background
};

// The desktop's colour preference, which the overlay's picture follows.
enum class Appearance { light, dark };

class Overlay {
public:
    virtual ~Overlay() = default;

    // The desktop's light or dark preference right now; read for every frame,
    // so the overlay follows a change while it is shown.
    virtual Appearance appearance() const = 0;

    // The primary monitor and its work area (what panels leave free), in
    // screen coordinates with the origin at the top left.
    struct ScreenArea {
        double x = 0, y = 0, width = 0, height = 0;
    };
    struct Screen {
        ScreenArea monitor;
        ScreenArea work_area;
    };
    virtual Screen screen() const = 0;

    // Makes the (hidden) window with its top-left corner at (x, y).
    virtual void create(double x, double y, double width, double height) = 0;
    virtual void show() = 0;
    virtual void hide() = 0;
    virtual bool is_visible() const = 0;

    // Redraws the window with `frame`.
    virtual void draw(const OverlayFrame& frame) = 0;
};

}  // namespace tesk::platform
