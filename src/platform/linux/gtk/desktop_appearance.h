#pragma once
// The desktop's light or dark preference: the settings portal's
// color-scheme where a portal runs (GNOME 42+, KDE), else GTK's own
// prefer-dark setting or a dark theme name (GTK_THEME=Adwaita:dark
// included). GTK is told the answer, so that WebKitGTK gives the page the
// same prefers-color-scheme. UI thread, after gtk_init.

#include "platform/overlay.h"

namespace tesk::platform::linux_desktop {

class DesktopAppearance {
  public:
    // Reads the preference once and follows GTK's later changes.
    DesktopAppearance();
    Appearance current() const { return current_; }

  private:
    void refresh();

    Appearance current_ = Appearance::light;
};

}  // namespace tesk::platform::linux_desktop
