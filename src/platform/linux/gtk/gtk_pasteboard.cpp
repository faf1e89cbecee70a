/*
 * Offers content on an X selection and reads back what another client has put there. Work that
 * touches GTK runs on the UI thread: `offer`, `clear` and `hand_over_at_exit` go through
 * `call_on_ui_thread`, while `ask` posts a request and waits for a callback to settle an `Answer`.
 * `snapshot` makes one such request for the target names, then one per type it keeps, all against
 * a single deadline. Outgoing content sits in `served_`, where `on_get` hands it out and notes
 * text reads, and `on_clear` records the loss of the selection. Counting reads has an order:
 * write, then `begin_counting_reads`, then `wait_until_read`, because each new offer switches
 * counting off.
 */
#include "platform/linux/gtk/gtk_pasteboard.h"

#include <optional>
#include <thread>

#include "core/logging.h"
#include "platform/linux/gtk/gobject_holder.h"

namespace tesk::platform::linux_desktop {
namespace {

// Our own `info` numbers for what on_get serves; GTK uses small numbers of
// its own on the same selection (SAVE_TARGETS is 4), which on_get ignores.
constexpr guint NOTHING_ON_OFFER = 100;
constexpr guint TEXT_INFO = 101;
constexpr guint HINT_INFO = 102;
// Must stay above the other numbers, since `on_get` takes any value from here up as an item index.
constexpr guint FIRST_ITEM_INFO = 200;  // + the item's index in the served content

// The one target an emptied selection offers: no reader asks for it, so the
// selection holds no text.
GtkTargetEntry nothing_target{const_cast<gchar*>("TESK_NOTHING"), GTK_TARGET_SAME_APP, NOTHING_ON_OFFER};

constexpr std::string_view HINT_CONTENT = "secret";

std::shared_ptr<spdlog::logger> logger() {
    return logging::get("paster");
}

}  // namespace

// Shared between the waiting caller and the pending GTK callback, so a callback that comes after
// the deadline still has a live object to write to. Fields are written under `lock`; `done` goes
// last and tells the waiter that the rest is complete.
struct GtkPasteboard::Answer {
    std::mutex lock;
    std::condition_variable arrived;
    bool done = false;
    std::optional<std::string> bytes;  // the data asked for; nullopt when the owner refused
    std::vector<std::string> targets;  // for a request of the targets
};

namespace {

// Settles the answer a GTK callback was given (a heap shared_ptr that the
// callback now owns) with what `fill` puts in.
template <typename Fill>
void settle(gpointer pointer, const char* where, Fill fill) {
    // Frees the heap-allocated shared_ptr on every path; the Answer itself lives on while the
    // waiter holds its own reference.
    std::unique_ptr<std::shared_ptr<GtkPasteboard::Answer>> owner(
        static_cast<std::shared_ptr<GtkPasteboard::Answer>*>(pointer));
    auto& answer = **owner;
    try {
        std::lock_guard lock(answer.lock);
        fill(answer);
    } catch (...) {
        log_callback_failure(where, std::current_exception());
    }
    {
        // Reached even when `fill` threw, so the waiter wakes with an empty answer instead of
        // sitting out its deadline. The lock taken in the try block is already released here; the
        // mutex is not recursive.
        std::lock_guard lock(answer.lock);
        answer.done = true;
    }
    answer.arrived.notify_all();
}

}  // namespace

GtkPasteboard::GtkPasteboard(std::shared_ptr<GtkMainLoop> main_loop, GdkAtom selection)
    : main_loop_(std::move(main_loop)),
      selection_(selection),
      clipboard_(gtk_clipboard_get(selection)),
      served_(new Served) {}

// Returns the settled answer, or nullptr when the deadline passed first. A null result means only
// that nothing came in time; a refusal by the owner is a settled answer without bytes.
std::shared_ptr<GtkPasteboard::Answer> GtkPasteboard::ask(const Request& request,
                                                          std::chrono::steady_clock::time_point deadline) {
    auto answer = std::make_shared<Answer>();
    // Captures `request` and `answer` by value because the posted call may run after this function
    // has timed out and returned.
    auto start = [this, request, answer] { request(clipboard_, new std::shared_ptr<Answer>(answer)); };
    const auto done = [&answer] {
        std::lock_guard lock(answer->lock);
        return answer->done;
    };
    if (main_loop_->is_ui_thread()) {
        // Nobody else turns the loop while we wait on it.
        start();
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            // The iteration must not block, or a silent owner could hold the loop past the
            // deadline. When nothing was dispatched, the 1 ms sleep keeps the wait from spinning.
            if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    } else {
        main_loop_->post(start);
        std::unique_lock lock(answer->lock);
        answer->arrived.wait_until(lock, deadline, [&answer] { return answer->done; });
    }
    // Takes the lock again, which works because the `unique_lock` above ended with its block.
    return done() ? answer : nullptr;
}

ClipboardContent GtkPasteboard::snapshot() {
    // One deadline covers the target list and all the types together, so many slow types cannot
    // multiply the wait.
    const auto deadline = std::chrono::steady_clock::now() + CLIPBOARD_SNAPSHOT_TIMEOUT;
    const auto offered = ask(
        [](GtkClipboard* clipboard, std::shared_ptr<Answer>* answer) {
            gtk_clipboard_request_targets(clipboard, &GtkPasteboard::on_targets, answer);
        },
        deadline);
    if (!offered) {
        logger()->warn("The clipboard's owner did not answer within {} ms; its content is not kept",
                       CLIPBOARD_SNAPSHOT_TIMEOUT.count());
        return {};
    }
    ClipboardContent content;
    for (const std::string& type : choose_kept_types(offered->targets)) {
        const auto answer = ask(
            [type](GtkClipboard* clipboard, std::shared_ptr<Answer>* pending) {
                if (type == TEXT_MIME_TYPE) {
                    gtk_clipboard_request_text(clipboard, &GtkPasteboard::on_text, pending);
                } else {
                    gtk_clipboard_request_contents(clipboard, gdk_atom_intern(type.c_str(), FALSE),
                                                   &GtkPasteboard::on_contents, pending);
                }
            },
            deadline);
        if (!answer) {
            logger()->warn("The clipboard's {} did not arrive within {} ms; it is not kept", type,
                           CLIPBOARD_SNAPSHOT_TIMEOUT.count());
            // The shared deadline is used up, so asking for the remaining types would only time
            // out as well. What was collected so far is still returned.
            break;
        }
        // The owner answered but refused this type; the others may still be available.
        if (!answer->bytes) continue;
        // Read before the bytes are moved away, since the log line below needs the size.
        const std::size_t size = answer->bytes->size();
        if (!add_within_limit(content, {type, std::move(*answer->bytes)})) {
            logger()->info("The clipboard's {} ({} bytes) is past the {} bytes kept; it is not kept", type, size,
                           MAX_KEPT_CLIPBOARD_BYTES);
        }
    }
    return content;
}

bool GtkPasteboard::offer(const ClipboardContent& content, Transience transience) {
    return main_loop_->call_on_ui_thread([this, &content, transience] {
        GtkTargetList* list = gtk_target_list_new(nullptr, 0);
        // The `info` number carries the item's index. With text at index 0 and an image at index
        // 1, the text targets all get 101 and the image gets 201; the text's slot 200 is simply
        // left unused. `on_get` subtracts 200 to find the item again.
        for (std::size_t i = 0; i < content.items.size(); ++i) {
            const std::string& type = content.items[i].mime_type;
            if (type == TEXT_MIME_TYPE) {
                gtk_target_list_add_text_targets(list, TEXT_INFO);
            } else {
                gtk_target_list_add(list, gdk_atom_intern(type.c_str(), FALSE), 0,
                                    FIRST_ITEM_INFO + static_cast<guint>(i));
            }
        }
        if (transience == Transience::transient) {
            gtk_target_list_add(list, gdk_atom_intern_static_string(PASSWORD_MANAGER_HINT), 0, HINT_INFO);
        }
        gint count = 0;
        GtkTargetEntry* targets = gtk_target_table_new_from_list(list, &count);
        gtk_target_list_unref(list);
        // on_get reads the content on this thread only, never while we are here.
        served_->content = content;
        // Called without holding `served_->lock`: replacing our own offer can run `on_clear` at
        // once, and that takes the same mutex.
        const bool owned = gtk_clipboard_set_with_data(clipboard_, targets, static_cast<guint>(count),
                                                       &GtkPasteboard::on_get, &GtkPasteboard::on_clear, served_);
        // What the user copied or had before outlives Tesk through the
        // clipboard manager; a transcript on its way into a paste does not.
        // (GTK does nothing here for the primary selection.)
        if (owned && transience == Transience::kept) gtk_clipboard_set_can_store(clipboard_, targets, count);
        gtk_target_table_free(targets, count);
        {
            // Set after the call above, so that an `on_clear` for the previous offer cannot
            // overwrite the new state. Counting is reset too, so reads of the old content do not
            // pass for reads of this one.
            std::lock_guard lock(served_->lock);
            served_->owned = owned;
            served_->transient = transience == Transience::transient;
            served_->counting_reads = false;
            served_->text_read_since_counting = false;
        }
        return owned;
    });
}

bool GtkPasteboard::restore(const ClipboardContent& content) {
    // Empty content would give an offer with no targets, so it goes through `clear`, which takes
    // the selection with a placeholder target.
    if (content.empty()) {
        clear();
        return true;
    }
    return offer(content, Transience::kept);
}

void GtkPasteboard::clear() {
    main_loop_->call_on_ui_thread([this] {
        // Owning the selection with nothing on offer empties it for everyone;
        // gtk_clipboard_clear only gives up a selection we hold.
        served_->content = {};
        const bool owned = gtk_clipboard_set_with_data(clipboard_, &nothing_target, 1, &GtkPasteboard::on_get,
                                                       &GtkPasteboard::on_clear, served_);
        // Locked only after the selection is taken, as in `offer`, because `on_clear` may run
        // during that call.
        std::lock_guard lock(served_->lock);
        served_->owned = owned;
        served_->transient = false;
        served_->counting_reads = false;
    });
}

bool GtkPasteboard::write_text(const std::string& text, Transience transience) {
    return offer(ClipboardContent{{{std::string(TEXT_MIME_TYPE), text}}}, transience);
}

void GtkPasteboard::begin_counting_reads() {
    std::lock_guard lock(served_->lock);
    // Reads served before this point, for example by a clipboard manager that fetches each new
    // selection, are left out.
    served_->counting_reads = true;
    served_->text_read_since_counting = false;
}

bool GtkPasteboard::wait_until_read(std::chrono::milliseconds timeout) {
    std::unique_lock lock(served_->lock);
    // Returns true at once if the text was already read since counting began, and false on
    // timeout. Call it off the UI thread: `on_get` runs there, so blocking that thread would hold
    // up the very read being awaited.
    return served_->read.wait_for(lock, timeout, [this] { return served_->text_read_since_counting; });
}

bool GtkPasteboard::hand_over_at_exit() {
    return main_loop_->call_on_ui_thread([this] {
        {
            // The lock is dropped before `gtk_clipboard_store`, which runs the loop and so may
            // enter `on_get` and `on_clear`, both of which take it.
            std::lock_guard lock(served_->lock);
            if (!served_->owned || served_->transient || served_->content.empty()) return false;
        }
        if (selection_ != GDK_SELECTION_CLIPBOARD) return false;
        if (!gdk_display_supports_clipboard_persistence(gdk_display_get_default())) return false;
        // Asks the manager to read every target and take the selection over;
        // runs the loop until it answers, at most ten seconds (GTK's bound).
        gtk_clipboard_store(clipboard_);
        std::lock_guard lock(served_->lock);
        // A manager that takes over becomes the new owner, which triggers `on_clear` and resets
        // `owned`. Still owning the selection therefore means the handover did not happen.
        return !served_->owned;
    });
}

void GtkPasteboard::on_get(GtkClipboard*, GtkSelectionData* data, guint info, gpointer served_pointer) {
    try {
        auto* served = static_cast<Served*>(served_pointer);
        const ClipboardContent& content = served->content;
        // An `info` that matches no branch leaves `data` unset, which the requester sees as a
        // refusal.
        if (info == TEXT_INFO) {
            const std::string text = content.text().value_or("");
            gtk_selection_data_set_text(data, text.c_str(), static_cast<gint>(text.size()));
            {
                std::lock_guard lock(served->lock);
                // Only text requests count as a read; fetching the hint or another item does not
                // wake `wait_until_read`.
                if (served->counting_reads) served->text_read_since_counting = true;
            }
            served->read.notify_all();
        } else if (info == HINT_INFO) {
            gtk_selection_data_set(data, gtk_selection_data_get_target(data), 8,
                                   reinterpret_cast<const guchar*>(HINT_CONTENT.data()),
                                   static_cast<gint>(HINT_CONTENT.size()));
        } else if (info >= FIRST_ITEM_INFO && info - FIRST_ITEM_INFO < content.items.size()) {
            const std::string& bytes = content.items[info - FIRST_ITEM_INFO].bytes;
            gtk_selection_data_set(data, gtk_selection_data_get_target(data), 8,
                                   reinterpret_cast<const guchar*>(bytes.data()), static_cast<gint>(bytes.size()));
        }
    } catch (...) {
        log_callback_failure("Serving the clipboard failed", std::current_exception());
    }
}

void GtkPasteboard::on_clear(GtkClipboard*, gpointer served_pointer) {
    // Another client took the selection (or we are replacing our own offer,
    // which sets `owned` again right after).
    auto* served = static_cast<Served*>(served_pointer);
    std::lock_guard lock(served->lock);
    served->owned = false;
}

void GtkPasteboard::on_targets(GtkClipboard*, GdkAtom* atoms, gint count, gpointer answer) {
    settle(answer, "Reading the clipboard's targets failed", [atoms, count](Answer& settled) {
        // With a count of zero or less the loop does not run, and the request settles with no
        // targets.
        for (gint i = 0; i < count; ++i) {
            GCharPtr name(gdk_atom_name(atoms[i]));
            if (name) settled.targets.emplace_back(name.get());
        }
    });
}

void GtkPasteboard::on_text(GtkClipboard*, const gchar* text, gpointer answer) {
    settle(answer, "Reading the clipboard's text failed", [text](Answer& settled) {
        if (text) settled.bytes = std::string(text);
    });
}

void GtkPasteboard::on_contents(GtkClipboard*, GtkSelectionData* data, gpointer answer) {
    settle(answer, "Reading the clipboard failed", [data](Answer& settled) {
        const gint length = data ? gtk_selection_data_get_length(data) : -1;
        // A negative length means the owner gave no data, so `bytes` stays nullopt and `snapshot`
        // skips the type. A length of zero is a real, empty answer.
        if (length < 0) return;
        const guchar* bytes = gtk_selection_data_get_data(data);
        settled.bytes = std::string(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length));
    });
}

}  // namespace tesk::platform::linux_desktop
