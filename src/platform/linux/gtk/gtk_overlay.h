#pragma once
// The level meter's window: undecorated, kept above, out of the task bar
// and never given the focus (a notification-type window that refuses it),
// drawn with cairo. Without a compositor there is no transparency, so the
// pill's rounded outline is cut with a shape mask; clicks go through it.
// UI thread.

#include <gtk/gtk.h>

#include <functional>

#include "platform/overlay.h"

namespace tesk::platform::linux_desktop {

class GtkOverlay final : public Overlay {
  public:
    // `window_kind` unmanaged: an override-redirect window that no window
    // manager places or focuses, for Wayland compositors, which focus every
    // new XWayland toplevel whatever its hints say.
    enum class WindowKind { managed, unmanaged };
    explicit GtkOverlay(std::function<Appearance()> appearance, WindowKind window_kind = WindowKind::managed)
        : appearance_(std::move(appearance)), window_kind_(window_kind) {}
    GtkOverlay(const GtkOverlay&) = delete;
    GtkOverlay& operator=(const GtkOverlay&) = delete;

    Appearance appearance() const override { return appearance_(); }
    Screen screen() const override;
    void create(double x, double y, double width, double height) override;
    void show() override;
    void hide() override;
    bool is_visible() const override;
    void draw(const OverlayFrame& frame) override;

  private:
    static gboolean on_draw(GtkWidget*, cairo_t* cairo, gpointer self);
    static void on_realize(GtkWidget*, gpointer self);
    void apply_shape();

    std::function<Appearance()> appearance_;
    const WindowKind window_kind_;
    GtkWidget* window_ = nullptr;  // made once, kept for the process
    OverlayFrame frame_;
    double shaped_radius_ = -1;  // the corner radius the shape mask was cut for
    bool composited_ = false;
};

}  // namespace tesk::platform::linux_desktop
