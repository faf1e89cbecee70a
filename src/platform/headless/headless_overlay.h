#pragma once
// An overlay that remembers whether it is shown and the last frame drawn.
// UI thread, like the interface.

#include "platform/overlay.h"

namespace tesk::platform {

class HeadlessOverlay final : public Overlay {
public:
    void create(double width, double height) override {
        width_ = width;
        height_ = height;
    }
    void show() override { visible_ = true; }
    void hide() override { visible_ = false; }
    bool is_visible() const override { return visible_; }
    void draw(const OverlayFrame& frame) override {
        last_frame_ = frame;
        ++frames_drawn_;
    }

    const OverlayFrame& last_frame() const { return last_frame_; }
    int frames_drawn() const { return frames_drawn_; }
    double width() const { return width_; }
    double height() const { return height_; }

private:
    bool visible_ = false;
    double width_ = 0, height_ = 0;
    OverlayFrame last_frame_;
    int frames_drawn_ = 0;
};

}  // namespace tesk::platform
