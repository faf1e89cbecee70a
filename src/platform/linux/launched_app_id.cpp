#include "platform/linux/launched_app_id.h"

#include <fstream>
#include <sstream>
#include <vector>

namespace tesk::platform::linux_desktop {
namespace {

constexpr std::string_view UNIT_PREFIX = "app-";

bool ends_with(std::string_view text, std::string_view end) {
    return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// systemd's escaping of a unit name: "\xNN" for a byte that may not stand
// there as it is. A malformed escape stays as it is written.
std::string unescape_unit_name(std::string_view escaped) {
    std::string out;
    for (size_t i = 0; i < escaped.size(); ++i) {
        if (escaped[i] == '\\' && i + 3 < escaped.size() && escaped[i + 1] == 'x') {
            const int high = hex_digit(escaped[i + 2]);
            const int low = hex_digit(escaped[i + 3]);
            if (high >= 0 && low >= 0) {
                out += static_cast<char>(high * 16 + low);
                i += 3;
                continue;
            }
        }
        out += escaped[i];
    }
    return out;
}

std::vector<std::string_view> split_dashes(std::string_view text) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    while (true) {
        const size_t dash = text.find('-', start);
        parts.push_back(text.substr(start, dash - start));
        if (dash == std::string_view::npos) return parts;
        start = dash + 1;
    }
}

// The app id in one unit's name, "" when it is no application unit.
// Units are read innermost first, so a service inside an application's
// slice ("app-org.gnome.Terminal.slice/gnome-terminal-server.service") is
// named by the slice.
std::string app_id_from_unit(std::string_view unit) {
    if (unit.substr(0, UNIT_PREFIX.size()) != UNIT_PREFIX) return "";
    std::string_view rest = unit.substr(UNIT_PREFIX.size());
    std::vector<std::string_view> parts;
    if (ends_with(rest, ".scope")) {
        // [launcher-]id-random: the random part is required.
        parts = split_dashes(rest.substr(0, rest.size() - std::string_view(".scope").size()));
        if (parts.size() < 2 || parts.size() > 3) return "";
        parts.pop_back();
    } else if (ends_with(rest, ".service")) {
        rest = rest.substr(0, rest.size() - std::string_view(".service").size());
        rest = rest.substr(0, rest.find('@'));
        parts = split_dashes(rest);
        if (parts.size() > 2) return "";
    } else if (ends_with(rest, ".slice")) {
        // A slice named after one application, its services inside.
        parts = split_dashes(rest.substr(0, rest.size() - std::string_view(".slice").size()));
        if (parts.size() != 1) return "";
    } else {
        return "";
    }
    const std::string_view id = parts.back();
    return id.empty() ? "" : unescape_unit_name(id);
}

}  // namespace

std::string app_id_from_cgroup(std::string_view cgroup) {
    // One line per hierarchy, "id:controllers:path"; the innermost
    // application unit of any of them names the application.
    size_t line_start = 0;
    while (line_start < cgroup.size()) {
        size_t line_end = cgroup.find('\n', line_start);
        if (line_end == std::string_view::npos) line_end = cgroup.size();
        const std::string_view line = cgroup.substr(line_start, line_end - line_start);
        line_start = line_end + 1;
        const size_t first_colon = line.find(':');
        const size_t second_colon = first_colon == std::string_view::npos ? first_colon : line.find(':', first_colon + 1);
        if (second_colon == std::string_view::npos) continue;
        std::string_view path = line.substr(second_colon + 1);
        while (!path.empty()) {
            const size_t slash = path.rfind('/');
            const std::string_view unit = path.substr(slash == std::string_view::npos ? 0 : slash + 1);
            if (std::string id = app_id_from_unit(unit); !id.empty()) return id;
            if (slash == std::string_view::npos) break;
            path = path.substr(0, slash);
        }
    }
    return "";
}

std::string launched_app_id(int pid) {
    if (pid <= 0) return "";
    std::ifstream file("/proc/" + std::to_string(pid) + "/cgroup");
    if (!file) return "";
    std::ostringstream text;
    text << file.rdbuf();
    return app_id_from_cgroup(text.str());
}

}  // namespace tesk::platform::linux_desktop
