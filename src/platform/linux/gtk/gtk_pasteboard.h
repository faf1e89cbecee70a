#pragma once
// An X selection (CLIPBOARD, or PRIMARY for applications that paste it)
// through GtkClipboard. What Tesk writes lives in Tesk and is handed out when
// another client asks for it: that request is the "has been read" notice.
// Any thread: the GTK work runs on the UI thread.

#include <gtk/gtk.h>

#include <condition_variable>
#include <memory>
#include <mutex>

#include "platform/linux/gtk/gtk_main_loop.h"
#include "platform/pasteboard.h"

namespace tesk::platform::linux_desktop {

class GtkPasteboard final : public Pasteboard {
  public:
    // `selection`: GDK_SELECTION_CLIPBOARD or GDK_SELECTION_PRIMARY.
    GtkPasteboard(std::shared_ptr<GtkMainLoop> main_loop, GdkAtom selection);

    std::optional<std::string> read_text() override;
    void clear() override;
    bool write_text(const std::string& text) override;
    bool wait_until_read(std::chrono::milliseconds timeout) override;

  private:
    // What GTK's callbacks share with us; it outlives a clipboard that still
    // points at it when we go.
    struct Served {
        std::mutex lock;
        std::condition_variable read;
        std::string text;
        std::uint64_t generation = 0;  // bumped by every write
        std::uint64_t read_generation = 0;
    };
    static void on_get(GtkClipboard*, GtkSelectionData* data, guint, gpointer served);
    static void on_clear(GtkClipboard*, gpointer served);

    const std::shared_ptr<GtkMainLoop> main_loop_;
    GtkClipboard* const clipboard_;
    Served* const served_;  // never freed: GTK may call back until the process ends
};

}  // namespace tesk::platform::linux_desktop
