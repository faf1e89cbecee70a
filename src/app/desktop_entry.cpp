/*
 * Builds freedesktop entry files and writes them into the user's data and config folders. One path
 * registers an unpacked installation in the applications menu and as the handler of its links; the
 * other adds or removes the autostart entry. Both quote the executable's path with the same
 * helper. Registration compares before it writes, so repeating it with nothing changed leaves the
 * files alone.
 */
#include "app/desktop_entry.h"

#include <optional>
#include <sstream>
#include <vector>

#include "core/atomic_file.h"
#include "core/config.h"
#include "core/json_file.h"

namespace tesk {
namespace fs = std::filesystem;
namespace {

constexpr const char* URL_MIME_TYPE = "x-scheme-handler/tesk";
constexpr const char* DEFAULTS_SECTION = "[Default Applications]";

// An Exec argument: quoted with \ before the characters the desktop entry
// format reserves inside quotes, % doubled, then the string-value escape that
// turns each \ into \\.
std::string exec_argument(const std::string& path) {
    // For /opt/a$b% this pass gives "/opt/a\$b%%" and the next one "/opt/a\\$b%%", quotes
    // included.
    std::string quoted = "\"";
    for (char c : path) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        if (c == '%') quoted += '%';
        quoted += c;
    }
    quoted += '"';
    std::string escaped;
    // Must be a second pass, since it also doubles the backslashes added above: one backslash in
    // the path ends up as four.
    for (char c : quoted) {
        if (c == '\\') escaped += '\\';
        escaped += c;
    }
    return escaped;
}

// Adds "x-scheme-handler/tesk=tesk.desktop" to the defaults section of a
// mimeapps.list text; nullopt when the text already names a handler.
std::optional<std::string> with_url_handler(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> lines;
    bool in_defaults = false;
    // Index just after the last non-blank line of the defaults section; npos while no such section
    // was seen. With the header at 0, one entry at 1 and a blank line at 2 it is 2, so the handler
    // lands before the blank line.
    size_t defaults_end = std::string::npos;
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("[")) {
            in_defaults = line == DEFAULTS_SECTION;
            if (in_defaults) defaults_end = lines.size() + 1;
        } else if (in_defaults) {
            // Any handler counts, also the one added here earlier, so a second run changes
            // nothing.
            if (line.starts_with(std::string(URL_MIME_TYPE) + "=")) return std::nullopt;
            if (!line.empty()) defaults_end = lines.size() + 1;
        }
        lines.push_back(line);
    }
    const std::string handler = std::string(URL_MIME_TYPE) + "=tesk.desktop";
    if (defaults_end == std::string::npos) {
        // A blank line separates the new section from existing text; an empty file gets none.
        if (!lines.empty() && !lines.back().empty()) lines.emplace_back();
        lines.emplace_back(DEFAULTS_SECTION);
        lines.push_back(handler);
    } else {
        lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(defaults_end), handler);
    }
    std::string out;
    for (const auto& line : lines) out += line + "\n";
    return out;
}

}  // namespace

// The %u, which the launcher replaces with the link, is added outside exec_argument, which would
// double its percent sign.
std::string desktop_entry_text(const fs::path& executable, const fs::path& icon) {
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Tesk\n"
           "GenericName=Dictation\n"
           "Comment=Hold a key, speak, and your words are typed where the cursor is\n"
           "Exec=" + exec_argument(executable.string()) + " %u\n"
           "Icon=" + icon.string() + "\n"
           "Terminal=false\n"
           "Categories=Utility;Accessibility;\n"
           "MimeType=" + URL_MIME_TYPE + ";\n"
           "StartupNotify=true\n"
           "StartupWMClass=Tesk\n";
}

void set_start_at_login(bool enabled, const fs::path& executable) {
    const fs::path entry = config::paths().CONFIG_HOME / "autostart" / "tesk.desktop";
    if (!enabled) {
        // Removing an entry that does not exist is no error, so switching off twice is fine.
        fs::remove(entry);
        return;
    }
    // The command goes through env because an Exec line has no syntax of its own for setting a
    // variable.
    write_file_atomically(entry,
                          "[Desktop Entry]\n"
                          "Type=Application\n"
                          "Name=Tesk\n"
                          "Comment=Start Tesk at login, in the status area\n"
                          "Exec=env " + std::string(STARTED_AT_LOGIN_ENV) + "=1 " + exec_argument(executable.string()) +
                              "\n"
                              "Icon=tesk\n"
                              "Terminal=false\n"
                              "X-GNOME-Autostart-enabled=true\n",
                          0644);
}

bool register_self_managed_install(const fs::path& share_dir, const fs::path& executable) {
    std::error_code ec;
    // With the error code, a folder that cannot be examined counts as having no manifest instead
    // of throwing.
    if (!fs::is_regular_file(share_dir / INSTALL_MANIFEST, ec)) return false;
    // Two levels up: /opt/tesk/share/tesk gives /opt/tesk.
    const fs::path prefix = share_dir.parent_path().parent_path();
    const std::string entry = desktop_entry_text(executable, prefix / "share/icons/hicolor/256x256/apps/tesk.png");

    bool wrote = false;
    const fs::path entry_file = config::paths().DATA_HOME / "applications" / "tesk.desktop";
    if (read_file(entry_file) != entry) {
        write_file_atomically(entry_file, entry, 0644);
        wrote = true;
    }
    const fs::path mimeapps = config::paths().CONFIG_HOME / "mimeapps.list";
    // A missing list is treated as empty text and is created with just the section and the
    // handler.
    if (auto updated = with_url_handler(read_file(mimeapps).value_or(""))) {
        write_file_atomically(mimeapps, *updated, 0644);
        wrote = true;
    }
    return wrote;
}

}  // namespace tesk
