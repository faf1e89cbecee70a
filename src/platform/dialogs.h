#pragma once
// Modal dialogs: alerts with buttons and the save and open panels. UI thread.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tesk::platform {

struct Alert {
    enum class Style { informational, warning, critical };
    Style style = Style::informational;
    std::string message;           // the bold first line
    std::string informative_text;  // the explanation under it
    std::vector<std::string> buttons;  // first is the default; none means a single "OK"
};

class Dialogs {
public:
    virtual ~Dialogs() = default;

    // Shows the alert until the user answers. Returns the index of the button
    // chosen (0 for the first), or -1 when the alert could not be shown.
    virtual int run_alert(const Alert& alert) = 0;

    // Asks where to save. Returns the chosen path, or nullopt when cancelled.
    virtual std::optional<std::filesystem::path> save_panel(
        const std::string& suggested_name, const std::vector<std::string>& allowed_extensions) = 0;

    // Asks for one existing file with one of the extensions (without dots).
    // Returns the chosen path, or nullopt when cancelled.
    virtual std::optional<std::filesystem::path> open_panel(
        const std::string& title, const std::vector<std::string>& allowed_extensions) = 0;
};

}  // namespace tesk::platform
