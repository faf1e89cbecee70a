#pragma once
// What is known about the application being dictated into when a recording
// ends. A plain value; an empty record means nothing is known.

#include <string>

namespace tesk::text {

struct AppContext {
    std::string bundle_id;     // application id (bundle identifier / WM_CLASS class)
    std::string app_name;      // its display name
    std::string window_title;  // title of its focused window, when readable
    std::string mode = "default";  // "code", "terminal", "slack", "notes", "default" or "upload"
    std::string file_info;     // file name and language parsed from the title

    bool operator==(const AppContext&) const = default;
};

}  // namespace tesk::text
