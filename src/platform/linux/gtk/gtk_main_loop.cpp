#include "platform/linux/gtk/gtk_main_loop.h"

#include <cmath>

#include "core/logging.h"

namespace tesk::platform::linux_desktop {

void log_callback_failure(const char* where, std::exception_ptr error) {
    try {
        logging::log_exception(*logging::get("app"), spdlog::level::err, where, error);
    } catch (...) {
        // Logging itself failed; there is nowhere left to report it.
    }
}

struct GtkMainLoop::Timer {
    GtkMainLoop* loop;
    TimerId id;
    bool repeating;
    std::function<void()> fire;
};

GtkMainLoop::GtkMainLoop()
    : ui_thread_(std::this_thread::get_id()), loop_(g_main_loop_new(nullptr, FALSE)) {}

GtkMainLoop::~GtkMainLoop() {
    for (const auto& [id, source] : timers_) g_source_remove(source);
    g_main_loop_unref(loop_);
}

// Posted tasks go through one queue and are taken from its front one at a
// time, so they run in posting order whatever GLib does with sources of
// equal priority. A task may run a nested main loop (a modal dialog, a wait
// for the clipboard). The drain source may therefore recurse: inside that
// loop it goes on with the tasks queued behind the one that opened it, and
// tasks posted meanwhile queue after those, instead of overtaking them.
void GtkMainLoop::post(std::function<void()> task) {
    bool schedule = false;
    {
        std::lock_guard guard(posted_lock_);
        posted_.push_back(std::move(task));
        schedule = !std::exchange(drain_scheduled_, true);
    }
    if (!schedule) return;
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_can_recurse(source, TRUE);
    g_source_set_callback(source, &GtkMainLoop::run_posted, this, nullptr);
    g_source_attach(source, nullptr);  // the default context, which GTK runs
    g_source_unref(source);
}

gboolean GtkMainLoop::run_posted(gpointer data) {
    auto* self = static_cast<GtkMainLoop*>(data);
    // At most the tasks queued now: those they post wait for the next
    // dispatch, so a busy poster does not starve input and drawing.
    size_t count = 0;
    {
        std::lock_guard guard(self->posted_lock_);
        count = self->posted_.size();
    }
    for (size_t i = 0; i < count; ++i) {
        std::function<void()> task;
        {
            std::lock_guard guard(self->posted_lock_);
            if (self->posted_.empty()) break;  // a nested loop ran the rest
            task = std::move(self->posted_.front());
            self->posted_.pop_front();
        }
        try {
            task();
        } catch (...) {
            log_callback_failure("Posted task failed", std::current_exception());
        }
    }
    std::lock_guard guard(self->posted_lock_);
    if (!self->posted_.empty()) return G_SOURCE_CONTINUE;
    self->drain_scheduled_ = false;
    return G_SOURCE_REMOVE;
}

MainLoop::TimerId GtkMainLoop::add_timer(double interval_s, bool repeating,
                                         std::function<void()> fire) {
    const TimerId id = next_timer_id_++;
    auto* timer = new Timer{this, id, repeating, std::move(fire)};
    const auto interval_ms = static_cast<guint>(std::lround(std::max(0.0, interval_s) * 1000.0));
    timers_[id] = g_timeout_add_full(G_PRIORITY_DEFAULT, interval_ms, &GtkMainLoop::fire_timer,
                                     timer, &GtkMainLoop::drop_timer);
    return id;
}

gboolean GtkMainLoop::fire_timer(gpointer data) {
    auto* timer = static_cast<Timer*>(data);
    // A one-shot timer is forgotten before it fires, so that cancelling it
    // from inside its own callback finds nothing to remove.
    if (!timer->repeating) timer->loop->timers_.erase(timer->id);
    try {
        timer->fire();
    } catch (...) {
        log_callback_failure("Timer callback failed", std::current_exception());
    }
    if (!timer->repeating) return G_SOURCE_REMOVE;
    // The callback may have cancelled its own timer.
    return timer->loop->timers_.contains(timer->id) ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

void GtkMainLoop::drop_timer(gpointer data) {
    delete static_cast<Timer*>(data);
}

void GtkMainLoop::cancel_timer(TimerId id) {
    auto it = timers_.find(id);
    if (it == timers_.end()) return;
    const guint source = it->second;
    timers_.erase(it);
    // Also safe from inside the timer's own callback: GLib keeps the
    // callback's data alive until that dispatch returns.
    g_source_remove(source);
}

void GtkMainLoop::run() {
    g_main_loop_run(loop_);
}

// g_main_loop_quit is safe from any thread and wakes the context.
void GtkMainLoop::quit() {
    g_main_loop_quit(loop_);
}

bool GtkMainLoop::is_ui_thread() const {
    return std::this_thread::get_id() == ui_thread_;
}

}  // namespace tesk::platform::linux_desktop
