#pragma once
// Alerts as GtkMessageDialog and the save and open panels as
// GtkFileChooserNative, which goes through the desktop's file-chooser portal
// where one runs. Modal over the main window. UI thread.

#include <gtk/gtk.h>

#include <functional>

#include "platform/dialogs.h"

namespace tesk::platform::linux_desktop {

class GtkDialogs final : public Dialogs {
  public:
    // `parent` gives the window the dialogs stay in front of (may return null).
    explicit GtkDialogs(std::function<GtkWindow*()> parent) : parent_(std::move(parent)) {}

    int run_alert(const Alert& alert) override;
    std::optional<std::filesystem::path> save_panel(
        const std::string& suggested_name,
        const std::vector<std::string>& allowed_extensions) override;
    std::optional<std::filesystem::path> open_panel(
        const std::string& title, const std::vector<std::string>& allowed_extensions) override;

  private:
    GtkWindow* visible_parent() const;

    std::function<GtkWindow*()> parent_;
};

}  // namespace tesk::platform::linux_desktop
