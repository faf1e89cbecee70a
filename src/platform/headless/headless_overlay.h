#pragma once
// An overlay that remembers whether it is shown and the last frame drawn.
// UI thread, like the interface.

#include "platform/headless/headless_ui_thread.h"
#include "platform/overlay.h"

namespace tesk::platform {

class HeadlessOverlay final : public Overlay {
  public:
    // Set by make_headless_platform: every seam call checks its thread.
    std::shared_ptr<UiThreadCheck> ui_thread_check;

    Appearance appearance() const override { return appearance_; }
    void set_appearance(Appearance appearance) { appearance_ = appearance; }

    // A 1280×800 monitor with a 30-point top panel unless the test says otherwise.
    Screen screen() const override { return screen_; }
    void set_screen(Screen screen) { screen_ = screen; }

    void create(double x, double y, double width, double height) override {
        check_ui_thread(ui_thread_check, "create");
        x_ = x;
        y_ = y;
        width_ = width;
        height_ = height;
    }
    void show() override {
        check_ui_thread(ui_thread_check, "show");
        visible_ = true;
    }
    void hide() override {
        check_ui_thread(ui_thread_check, "hide");
        visible_ = false;
    }
    bool is_visible() const override { return visible_; }
    void draw(const OverlayFrame& frame) override {
        check_ui_thread(ui_thread_check, "draw");
        last_frame_ = frame;
        ++frames_drawn_;
    }

    const OverlayFrame& last_frame() const { return last_frame_; }
    int frames_drawn() const { return frames_drawn_; }
    double x() const { return x_; }
    double y() const { return y_; }
    double width() const { return width_; }
    double height() const { return height_; }

  private:
    Appearance appearance_ = Appearance::dark;  // a dark desktop unless the test says otherwise
    bool visible_ = false;
    Screen screen_{{0, 0, 1280, 800}, {0, 30, 1280, 770}};
    double x_ = 0, y_ = 0, width_ = 0, height_ = 0;
    OverlayFrame last_frame_;
    int frames_drawn_ = 0;
};

}  // namespace tesk::platform
