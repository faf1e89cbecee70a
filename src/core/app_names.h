#pragma once
// The names users know applications by. The desktop identifies a running
// application by an id (the window's WM_CLASS class on X11, the app_id on
// Wayland); its desktop entry in an applications folder holds the name the
// menus show. Any thread.

#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tesk {

// The applications folders in the order the XDG base directory rules give
// them precedence: $XDG_DATA_HOME/applications (default
// ~/.local/share/applications), then "applications" under each entry of
// $XDG_DATA_DIRS (default /usr/local/share:/usr/share).
std::vector<std::filesystem::path> application_dirs_from_environment();

// The message locale of the process environment (LC_ALL, LC_MESSAGES, then
// LANG); "" for none, "C" or "POSIX".
std::string message_locale_from_environment();

// An id made readable when no desktop entry names it: the last part of a
// reverse-domain id, "-" and "_" as spaces, words split where a lower-case
// letter meets an upper-case one, each word capitalised ("Gnome-terminal" →
// "Gnome Terminal", "org.gnome.TextEditor" → "Text Editor"). "" for "".
std::string readable_app_id(std::string_view app_id);

class ApplicationNames {
public:
    // `dirs`: applications folders, most important first. `locale`: a POSIX
    // locale name ("de_DE.UTF-8@euro") choosing among localised names.
    explicit ApplicationNames(std::vector<std::filesystem::path> dirs, std::string locale = "");

    // The Name of the desktop entry that belongs to `app_id`: the entry whose
    // desktop file id is `app_id`, else one whose StartupWMClass is `app_id`,
    // else the same two compared without regard to ASCII case. Without one,
    // readable_app_id(app_id). An entry marked Hidden counts as absent and
    // hides the entries of the same id in later folders. The folders are
    // read again when one of them has changed.
    std::string name_for(std::string_view app_id);

    struct Entry {
        std::string desktop_id;  // "org.gnome.Terminal" for org.gnome.Terminal.desktop
        std::string name;        // the Name for the locale, else the plain Name
        std::string wm_class;    // StartupWMClass, "" when absent
    };

private:
    void refresh_if_changed();  // caller holds mutex_
    const Entry* find(std::string_view app_id) const;

    const std::vector<std::filesystem::path> dirs_;
    const std::string locale_;
    std::mutex mutex_;
    std::vector<Entry> entries_;  // guarded by mutex_; one per desktop id, the most important folder's
    std::vector<std::filesystem::file_time_type> seen_times_;  // guarded by mutex_; per folder, when read
    bool read_ = false;  // guarded by mutex_
};

}  // namespace tesk
