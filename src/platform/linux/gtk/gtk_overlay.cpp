/*
 * Shows a small borderless window that paints a list of rounded shapes, the first of which is the
 * background. create() sets the window up without showing it, draw() stores the newest frame in
 * frame_ and requests a repaint, and on_draw() paints from that copy when GTK asks. Whether the
 * screen is composited is settled in create() and steers both painting and shaping: without a
 * compositor the background is opaque and apply_shape() cuts the window to its outline. Pointer
 * input passes through the window, and it never asks for keyboard focus.
 */
#include "platform/linux/gtk/gtk_overlay.h"

#include <cmath>

#include "platform/linux/gtk/gtk_main_loop.h"

namespace tesk::platform::linux_desktop {
namespace {

void rounded_rectangle(cairo_t* cairo, double x, double y, double width, double height,
                       double radius) {
    // The radius is held to half the shorter side so that the corner arcs cannot overlap: a 100 by
    // 20 shape with radius 30 gets 10, which makes fully round ends. A negative radius becomes 0.
    radius = std::max(0.0, std::min({radius, width / 2, height / 2}));
    // Without a new sub-path, cairo would draw a line from any earlier current point to the first
    // arc. It adds the straight edges between the four arcs by itself.
    cairo_new_sub_path(cairo);
    cairo_arc(cairo, x + width - radius, y + radius, radius, -M_PI / 2, 0);
    cairo_arc(cairo, x + width - radius, y + height - radius, radius, 0, M_PI / 2);
    cairo_arc(cairo, x + radius, y + height - radius, radius, M_PI / 2, M_PI);
    cairo_arc(cairo, x + radius, y + radius, radius, M_PI, 3 * M_PI / 2);
    cairo_close_path(cairo);
}

}  // namespace

Overlay::Screen GtkOverlay::screen() const {
    GdkDisplay* display = gdk_display_get_default();
    GdkMonitor* monitor = display ? gdk_display_get_primary_monitor(display) : nullptr;
    // Some displays, such as Wayland ones, name no primary monitor; the first one then stands in.
    // With no monitor at all, a default Screen is returned.
    if (!monitor && display) monitor = gdk_display_get_monitor(display, 0);
    if (!monitor) return {};
    GdkRectangle geometry{}, work_area{};
    gdk_monitor_get_geometry(monitor, &geometry);
    gdk_monitor_get_workarea(monitor, &work_area);
    auto area = [](const GdkRectangle& r) {
        return ScreenArea{static_cast<double>(r.x), static_cast<double>(r.y),
                          static_cast<double>(r.width), static_cast<double>(r.height)};
    };
    return {area(geometry), area(work_area)};
}

void GtkOverlay::create(double x, double y, double width, double height) {
    if (window_) return;  // made once and reused, as the overlay keeps its place
    // A popup window bypasses the window manager. A toplevel is managed by it, and the hints below
    // ask it for no frame, no focus, no taskbar entry and a place above other windows.
    window_ = gtk_window_new(window_kind_ == WindowKind::unmanaged ? GTK_WINDOW_POPUP : GTK_WINDOW_TOPLEVEL);
    GtkWindow* window = GTK_WINDOW(window_);
    gtk_window_set_title(window, "Tesk level");
    gtk_window_set_decorated(window, FALSE);
    gtk_window_set_resizable(window, FALSE);
    gtk_window_set_type_hint(window, GDK_WINDOW_TYPE_HINT_NOTIFICATION);
    gtk_window_set_accept_focus(window, FALSE);
    gtk_window_set_focus_on_map(window, FALSE);
    gtk_window_set_skip_taskbar_hint(window, TRUE);
    gtk_window_set_skip_pager_hint(window, TRUE);
    gtk_window_set_keep_above(window, TRUE);
    // Tells GTK that on_draw() paints the background, so the theme does not fill it first.
    gtk_widget_set_app_paintable(window_, TRUE);
    const int w = static_cast<int>(std::lround(width)), h = static_cast<int>(std::lround(height));
    gtk_widget_set_size_request(window_, w, h);
    gtk_window_set_default_size(window, w, h);
    gtk_window_move(window, static_cast<int>(std::lround(x)), static_cast<int>(std::lround(y)));
    GdkScreen* screen = gtk_widget_get_screen(window_);
    GdkVisual* rgba = gdk_screen_get_rgba_visual(screen);
    composited_ = rgba && gdk_screen_is_composited(screen);
    // The visual has to be set before the window is realized, as it is fixed from then on. Without
    // it the alpha channel would be lost.
    if (composited_) gtk_widget_set_visual(window_, rgba);
    // Overwrites the size of a frame stored before the window existed but keeps its shapes, so
    // they can appear on the first show.
    frame_.width = width;
    frame_.height = height;
    g_signal_connect(window_, "draw", G_CALLBACK(&GtkOverlay::on_draw), this);
    g_signal_connect(window_, "realize", G_CALLBACK(&GtkOverlay::on_realize), this);
}

void GtkOverlay::on_realize(GtkWidget* window, gpointer data) {
    try {
        // Clicks fall through to the window below: the pill is only a meter.
        cairo_region_t* nothing = cairo_region_create();
        // The region is empty on purpose. Passing null instead would remove the input shape and
        // let the window catch clicks again.
        gtk_widget_input_shape_combine_region(window, nothing);
        cairo_region_destroy(nothing);
        // draw() may have stored a frame while the window was unrealized, when apply_shape()
        // returns early, so the mask is made up for here.
        static_cast<GtkOverlay*>(data)->apply_shape();
    } catch (...) {
        log_callback_failure("Overlay set-up failed", std::current_exception());
    }
}

// Without a compositor the corners outside the pill would show as black
// squares: cut them away with a one-bit mask of the background shape.
void GtkOverlay::apply_shape() {
    if (composited_ || !window_ || !gtk_widget_get_realized(window_) || frame_.shapes.empty())
        return;
    const OverlayShape& pill = frame_.shapes.front();
    // draw() comes here for each frame, so the radius of the last mask is remembered and the mask
    // is rebuilt just when it changes.
    if (pill.corner_radius == shaped_radius_) return;
    const int w = static_cast<int>(std::lround(frame_.width)),
              h = static_cast<int>(std::lround(frame_.height));
    // A new image surface starts out clear, so the region made from it covers just the pixels
    // filled below.
    cairo_surface_t* mask = cairo_image_surface_create(CAIRO_FORMAT_A1, w, h);
    cairo_t* cairo = cairo_create(mask);
    rounded_rectangle(cairo, pill.x, pill.y, pill.width, pill.height, pill.corner_radius);
    cairo_fill(cairo);
    cairo_destroy(cairo);
    cairo_region_t* region = gdk_cairo_region_create_from_surface(mask);
    gtk_widget_shape_combine_region(window_, region);
    cairo_region_destroy(region);
    cairo_surface_destroy(mask);
    shaped_radius_ = pill.corner_radius;
}

void GtkOverlay::show() {
    if (!window_) return;
    gtk_widget_show(window_);
    gtk_window_set_keep_above(GTK_WINDOW(window_), TRUE);
}

void GtkOverlay::hide() {
    if (window_) gtk_widget_hide(window_);
}

bool GtkOverlay::is_visible() const {
    return window_ && gtk_widget_get_visible(window_);
}

void GtkOverlay::draw(const OverlayFrame& frame) {
    // Stored even before create(), so that the first paint has something to show.
    frame_ = frame;
    if (!window_) return;
    apply_shape();
    // This requests a paint and does not do it at once. If several frames arrive before GTK
    // paints, the last one is what appears.
    gtk_widget_queue_draw(window_);
}

gboolean GtkOverlay::on_draw(GtkWidget*, cairo_t* cairo, gpointer data) {
    auto* self = static_cast<GtkOverlay*>(data);
    try {
        // SOURCE replaces the old pixels with transparent ones; under OVER, painting a fully
        // transparent colour would change nothing. OVER is then restored so that later shapes
        // blend onto earlier ones.
        cairo_set_operator(cairo, CAIRO_OPERATOR_SOURCE);
        cairo_set_source_rgba(cairo, 0, 0, 0, 0);
        cairo_paint(cairo);
        cairo_set_operator(cairo, CAIRO_OPERATOR_OVER);
        bool background = true;
        for (const auto& shape : self->frame_.shapes) {
            // Without a compositor nothing shows through: a see-through pill
            // would only darken towards black, so it is drawn opaque.
            const double alpha = background && !self->composited_ ? 1.0 : shape.colour.alpha;
            background = false;
            cairo_set_source_rgba(cairo, shape.colour.red, shape.colour.green, shape.colour.blue,
                                  alpha);
            rounded_rectangle(cairo, shape.x, shape.y, shape.width, shape.height,
                              shape.corner_radius);
            cairo_fill(cairo);
        }
    } catch (...) {
        log_callback_failure("Overlay drawing failed", std::current_exception());
    }
    // TRUE stops the signal here, so GTK's default drawing does not follow, even after a failure.
    return TRUE;
}

}  // namespace tesk::platform::linux_desktop
