/*
 * Turns an application id, as a window reports it, into a name to show. Desktop entries are read
 * from a list of folders into memory and read again when a folder's modification time changes. A
 * look-up refreshes that list under the mutex, searches it from the strictest comparison to the
 * loosest, and falls back to tidying the id itself. The folder order matters throughout: an
 * earlier folder overrides a later one.
 */
#include "core/app_names.h"

#include <algorithm>
#include <fstream>
#include <functional>
#include <optional>
#include <set>

#include "core/config.h"

namespace tesk {
namespace fs = std::filesystem;
namespace {

// These helpers handle ASCII only, whatever the process locale; bytes of multi-byte characters
// pass through unchanged.
bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
char to_lower(char c) { return is_upper(c) ? static_cast<char>(c - 'A' + 'a') : c; }
char to_upper(char c) { return is_lower(c) ? static_cast<char>(c - 'a' + 'A') : c; }

bool same_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return to_lower(x) == to_lower(y); });
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
    return text;
}

// The escapes a desktop entry's string values may hold.
std::string unescape(std::string_view value) {
    std::string out;
    for (size_t i = 0; i < value.size(); ++i) {
        // A lone backslash at the end is kept, while an unknown escape loses its backslash and
        // keeps the character, which also turns a doubled backslash into one.
        if (value[i] != '\\' || i + 1 == value.size()) {
            out += value[i];
            continue;
        }
        switch (value[++i]) {
            case 's': out += ' '; break;
            case 'n': out += '\n'; break;
            case 't': out += '\t'; break;
            case 'r': out += '\r'; break;
            default: out += value[i]; break;
        }
    }
    return out;
}

// The locale keys to try for a localised value, best first: lang_COUNTRY@MODIFIER,
// lang_COUNTRY, lang@MODIFIER, lang.
std::vector<std::string> locale_keys(std::string_view locale) {
    std::string_view modifier;
    // The modifier is taken off before the encoding, since it follows it: "sr_RS.UTF-8@latin"
    // gives sr_RS@latin, sr_RS, sr@latin and sr. Cutting at the dot first would lose "latin".
    if (const size_t at = locale.find('@'); at != std::string_view::npos) {
        modifier = locale.substr(at + 1);
        locale = locale.substr(0, at);
    }
    if (const size_t dot = locale.find('.'); dot != std::string_view::npos) locale = locale.substr(0, dot);
    std::string_view lang = locale, country;
    if (const size_t underscore = locale.find('_'); underscore != std::string_view::npos) {
        lang = locale.substr(0, underscore);
        country = locale.substr(underscore + 1);
    }
    std::vector<std::string> keys;
    if (lang.empty()) return keys;
    const std::string with_country = std::string(lang) + "_" + std::string(country);
    if (!country.empty() && !modifier.empty()) keys.push_back(with_country + "@" + std::string(modifier));
    if (!country.empty()) keys.push_back(with_country);
    if (!modifier.empty()) keys.push_back(std::string(lang) + "@" + std::string(modifier));
    keys.push_back(std::string(lang));
    return keys;
}

// The [Desktop Entry] group of one file; nullopt for anything but a named
// application, and for an entry marked Hidden.
std::optional<ApplicationNames::Entry> read_entry(const fs::path& file, const std::vector<std::string>& keys) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    ApplicationNames::Entry entry;
    std::string type;
    size_t best_localised = keys.size();  // index into keys of the Name[…] taken; keys.size(): none
    std::string plain_name;
    bool hidden = false;  // the entry counts as deleted
    bool in_group = false;
    for (std::string raw; std::getline(in, raw);) {
        const std::string_view line = trim(raw);
        if (line.empty() || line.front() == '#') continue;
        if (line.front() == '[') {
            // Other groups, such as those for desktop actions, have Name keys of their own that
            // must not replace the application's.
            in_group = line == "[Desktop Entry]";
            continue;
        }
        if (!in_group) continue;
        const size_t equals = line.find('=');
        if (equals == std::string_view::npos) continue;
        const std::string_view key = trim(line.substr(0, equals));
        // Trimming comes before unescaping, so a space written as "\s" at either end of the value
        // survives.
        const std::string value = unescape(trim(line.substr(equals + 1)));
        if (key == "Type") {
            type = value;
        } else if (key == "Name") {
            plain_name = value;
        } else if (key.starts_with("Name[") && key.ends_with("]")) {
            // The 6 is "Name[" plus the closing bracket: for "Name[de]", 8 - 6 leaves the two
            // characters "de".
            const std::string_view locale = key.substr(5, key.size() - 6);
            // Searches only keys better than the one already taken, so the order of lines in the
            // file does not matter: after Name[sr_RS], a later Name[sr] is ignored.
            for (size_t i = 0; i < best_localised; ++i) {
                if (keys[i] == locale) {
                    best_localised = i;
                    entry.name = value;
                    break;
                }
            }
        } else if (key == "StartupWMClass") {
            entry.wm_class = value;
        } else if (key == "Hidden") {
            hidden = value == "true";
        }
    }
    if (hidden || type != "Application") return std::nullopt;
    if (best_localised == keys.size()) entry.name = plain_name;
    if (entry.name.empty()) return std::nullopt;
    return entry;
}

// An unreadable or absent folder gets the minimum time, so its later appearance shows up as a
// change.
fs::file_time_type folder_time(const fs::path& dir) {
    std::error_code ec;
    const auto time = fs::last_write_time(dir, ec);
    return ec ? fs::file_time_type::min() : time;
}

}  // namespace

std::vector<fs::path> application_dirs_from_environment() {
    // The user's own folder comes first so that its entries override the system's.
    std::vector<fs::path> dirs = {config::paths().DATA_HOME / "applications"};
    std::string data_dirs = config::process_env("XDG_DATA_DIRS").value_or("");
    if (data_dirs.empty()) data_dirs = "/usr/local/share:/usr/share";
    std::string_view rest = data_dirs;
    while (!rest.empty()) {
        const size_t colon = rest.find(':');
        const std::string_view dir = rest.substr(0, colon);
        // The XDG rule: relative entries are invalid.
        if (!dir.empty() && dir.front() == '/') dirs.push_back(fs::path(dir) / "applications");
        // Needed to end the loop: npos + 1 wraps to 0, and removing nothing would repeat the last
        // entry forever.
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return dirs;
}

std::string message_locale_from_environment() {
    for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const std::string value = config::process_env(variable).value_or("");
        if (value.empty()) continue;
        // The first variable that is not empty decides, even when it means no translation:
        // LC_ALL=C gives "" although LANG names a language.
        return value == "C" || value.starts_with("C.") || value == "POSIX" ? "" : value;
    }
    return "";
}

std::string readable_app_id(std::string_view app_id) {
    // Reverse-domain ids ("org.gnome.TextEditor") name the application last.
    if (std::count(app_id.begin(), app_id.end(), '.') >= 2 && app_id.find(' ') == std::string_view::npos) {
        app_id = app_id.substr(app_id.rfind('.') + 1);
    }
    std::string spaced;
    for (size_t i = 0; i < app_id.size(); ++i) {
        const char c = app_id[i];
        if (c == '-' || c == '_' || c == ' ') {
            // A run of separators becomes one space, and leading ones vanish.
            if (!spaced.empty() && spaced.back() != ' ') spaced += ' ';
            continue;
        }
        // Breaks only where a capital follows a small letter: "TextEditor" becomes "Text Editor",
        // but "VLCPlayer" stays whole. It looks at the original id because `spaced` may already
        // hold a capitalised letter.
        if (i > 0 && is_upper(c) && is_lower(app_id[i - 1])) spaced += ' ';
        spaced += spaced.empty() || spaced.back() == ' ' ? to_upper(c) : c;
    }
    while (!spaced.empty() && spaced.back() == ' ') spaced.pop_back();
    return spaced;
}

ApplicationNames::ApplicationNames(std::vector<fs::path> dirs, std::string locale)
    : dirs_(std::move(dirs)), locale_(std::move(locale)) {}

// The caller must hold mutex_. Rebuilding clears entries_, so pointers from an earlier find do not
// survive it.
void ApplicationNames::refresh_if_changed() {
    std::vector<fs::file_time_type> times;
    for (const auto& dir : dirs_) times.push_back(folder_time(dir));
    // read_ forces the first scan even when there are no folders, where both lists of times would
    // be empty and equal. The times are taken before reading, so a folder changed during the scan
    // differs at the next call.
    if (read_ && times == seen_times_) return;
    seen_times_ = std::move(times);
    read_ = true;
    entries_.clear();
    const std::vector<std::string> keys = locale_keys(locale_);
    std::set<std::string> seen_ids;
    for (const auto& dir : dirs_) {
        std::error_code ec;
        std::vector<fs::path> files;
        // A missing folder sets `ec` and simply yields no files; an error on the way ends the scan
        // of that folder with what was found so far.
        for (fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
             !ec && it != end; it.increment(ec)) {
            if (it->path().extension() == ".desktop") files.push_back(it->path());
        }
        std::sort(files.begin(), files.end());  // a fixed order where two entries claim one class
        for (const auto& file : files) {
            // The desktop file id: the path under the folder, "/" as "-", without ".desktop".
            std::string id = file.lexically_relative(dir).replace_extension().string();
            // A file at kde/foo.desktop under the folder has the id "kde-foo".
            std::replace(id.begin(), id.end(), '/', '-');
            // An earlier folder's entry of the same id hides the later ones, a Hidden one included.
            if (!seen_ids.insert(id).second) continue;
            if (auto entry = read_entry(file, keys)) {
                entry->desktop_id = id;
                entries_.push_back(std::move(*entry));
            }
        }
    }
}

const ApplicationNames::Entry* ApplicationNames::find(std::string_view app_id) const {
    const std::function<bool(const Entry&)> ways[] = {
        [&](const Entry& e) { return e.desktop_id == app_id; },
        [&](const Entry& e) { return e.wm_class == app_id; },
        [&](const Entry& e) { return same_ignoring_case(e.desktop_id, app_id); },
        [&](const Entry& e) { return same_ignoring_case(e.wm_class, app_id); },
    };
    // Each way is tried on every entry before the next one, so an exact window class beats a
    // desktop id that matches only without regard to case. Within one way, the entry read first
    // wins.
    for (const auto& matches : ways) {
        for (const auto& entry : entries_) {
            if (matches(entry)) return &entry;
        }
    }
    return nullptr;
}

std::string ApplicationNames::name_for(std::string_view app_id) {
    // An empty id must stop here, because it would equal the empty wm_class of an entry that has
    // no StartupWMClass.
    if (app_id.empty()) return "";
    {
        std::lock_guard guard(mutex_);
        refresh_if_changed();
        // The name is copied into the result while the lock is still held, since another thread's
        // refresh could free the entry afterwards.
        if (const Entry* entry = find(app_id)) return entry->name;
    }
    return readable_app_id(app_id);
}

}  // namespace tesk
