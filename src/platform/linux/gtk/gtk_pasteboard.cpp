#include "platform/linux/gtk/gtk_pasteboard.h"

#include "platform/linux/gtk/gobject_holder.h"

namespace tesk::platform::linux_desktop {
namespace {

// The one target an emptied selection offers: no reader asks for it, so the
// selection holds no text.
constexpr guint NOTHING_ON_OFFER = 1;
GtkTargetEntry nothing_target{const_cast<gchar*>("TESK_NOTHING"), GTK_TARGET_SAME_APP, NOTHING_ON_OFFER};

}  // namespace

GtkPasteboard::GtkPasteboard(std::shared_ptr<GtkMainLoop> main_loop, GdkAtom selection)
    : main_loop_(std::move(main_loop)), clipboard_(gtk_clipboard_get(selection)), served_(new Served) {}

std::optional<std::string> GtkPasteboard::read_text() {
    return main_loop_->call_on_ui_thread([this]() -> std::optional<std::string> {
        // Runs a nested loop until the owner answers (our own text at once).
        GCharPtr text(gtk_clipboard_wait_for_text(clipboard_));
        if (!text) return std::nullopt;
        return std::string(text.get());
    });
}

void GtkPasteboard::clear() {
    main_loop_->call_on_ui_thread([this] {
        // Owning the selection with nothing on offer empties it for everyone;
        // gtk_clipboard_clear only gives up a selection we hold.
        gtk_clipboard_set_with_data(clipboard_, &nothing_target, 1, &GtkPasteboard::on_get, &GtkPasteboard::on_clear,
                                    served_);
        std::lock_guard lock(served_->lock);
        served_->text.clear();
        ++served_->generation;
    });
}

bool GtkPasteboard::write_text(const std::string& text) {
    return main_loop_->call_on_ui_thread([this, &text] {
        GtkTargetList* list = gtk_target_list_new(nullptr, 0);
        gtk_target_list_add_text_targets(list, 0);
        gint count = 0;
        GtkTargetEntry* targets = gtk_target_table_new_from_list(list, &count);
        gtk_target_list_unref(list);
        const bool owned = gtk_clipboard_set_with_data(clipboard_, targets, static_cast<guint>(count),
                                                       &GtkPasteboard::on_get, &GtkPasteboard::on_clear, served_);
        gtk_target_table_free(targets, count);
        if (!owned) return false;
        std::lock_guard lock(served_->lock);
        served_->text = text;
        ++served_->generation;
        return true;
    });
}

bool GtkPasteboard::wait_until_read(std::chrono::milliseconds timeout) {
    std::unique_lock lock(served_->lock);
    return served_->read.wait_for(lock, timeout,
                                  [this] { return served_->read_generation == served_->generation; });
}

void GtkPasteboard::on_get(GtkClipboard*, GtkSelectionData* data, guint info, gpointer served_pointer) {
    if (info == NOTHING_ON_OFFER) return;
    auto* served = static_cast<Served*>(served_pointer);
    std::lock_guard lock(served->lock);
    gtk_selection_data_set_text(data, served->text.c_str(), static_cast<gint>(served->text.size()));
    served->read_generation = served->generation;
    served->read.notify_all();
}

void GtkPasteboard::on_clear(GtkClipboard*, gpointer) {}

}  // namespace tesk::platform::linux_desktop
