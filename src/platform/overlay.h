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

class Overlay {
public:
    virtual ~Overlay() = default;

    // Places the window of the given size centred near the top of the screen.
    virtual void create(double width, double height) = 0;
    virtual void show() = 0;
    virtual void hide() = 0;
    virtual bool is_visible() const = 0;

    // Redraws the window with `frame`.
    virtual void draw(const OverlayFrame& frame) = 0;
};

}  // namespace tesk::platform
