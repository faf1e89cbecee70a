#pragma once
// An X selection (CLIPBOARD, or PRIMARY for applications that paste it)
// through GtkClipboard. What Tesk writes lives in Tesk and is handed out when
// another client asks for it: that request is the "has been read" notice, and
// at quit the clipboard manager is asked to take it over (the freedesktop
// SAVE_TARGETS convention). Any thread: the GTK work runs on the UI thread.

#include <gtk/gtk.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/linux/gtk/gtk_main_loop.h"
#include "platform/pasteboard.h"

namespace tesk::platform::linux_desktop {

// The target by which clipboard-history managers (Klipper, CopyQ and others)
// learn that a selection is not to be kept; its content is "secret".
inline constexpr const char* PASSWORD_MANAGER_HINT = "x-kde-passwordManagerHint";

class GtkPasteboard final : public Pasteboard {
  public:
    // `selection`: GDK_SELECTION_CLIPBOARD or GDK_SELECTION_PRIMARY.
    GtkPasteboard(std::shared_ptr<GtkMainLoop> main_loop, GdkAtom selection);

    ClipboardContent snapshot() override;
    bool restore(const ClipboardContent& content) override;
    void clear() override;
    bool write_text(const std::string& text, Transience transience = Transience::kept) override;
    void begin_counting_reads() override;
    bool wait_until_read(std::chrono::milliseconds timeout) override;
    bool hand_over_at_exit() override;

    // One answer from the selection's owner, awaited off the UI thread; the
    // GTK callbacks settle it. Internal to the implementation.
    struct Answer;

  private:
    // What GTK's callbacks share with us; it outlives a clipboard that still
    // points at it when we go. The content is touched on the UI thread only;
    // the flags under `lock`.
    struct Served {
        std::mutex lock;
        std::condition_variable read;
        ClipboardContent content;
        bool transient = false;
        bool owned = false;                 // we hold the selection with `content`
        bool counting_reads = false;        // since begin_counting_reads
        bool text_read_since_counting = false;
    };
    using Request = std::function<void(GtkClipboard*, std::shared_ptr<Answer>*)>;

    bool offer(const ClipboardContent& content, Transience transience);
    std::shared_ptr<Answer> ask(const Request& request, std::chrono::steady_clock::time_point deadline);

    static void on_get(GtkClipboard*, GtkSelectionData* data, guint info, gpointer served);
    static void on_clear(GtkClipboard*, gpointer served);
    static void on_targets(GtkClipboard*, GdkAtom* atoms, gint count, gpointer answer);
    static void on_text(GtkClipboard*, const gchar* text, gpointer answer);
    static void on_contents(GtkClipboard*, GtkSelectionData* data, gpointer answer);

    const std::shared_ptr<GtkMainLoop> main_loop_;
    const GdkAtom selection_;
    GtkClipboard* const clipboard_;
    Served* const served_;  // never freed: GTK may call back until the process ends
};

}  // namespace tesk::platform::linux_desktop
