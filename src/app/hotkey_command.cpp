/*
 * Turns the one word after `hotkey` into a command, sends it as a request line over the instance
 * channel and maps the outcome to an exit status. Messages go to the error stream; the output
 * stream stays unused.
 */
#include "app/hotkey_command.h"

#include <optional>
#include <ostream>

#include "app/instance_channel.h"

namespace tesk::app {
namespace {

// A binding runs this at every press; the running Tesk answers before it acts.
constexpr double REPLY_TIMEOUT_S = 2.0;

std::optional<hotkey::HotkeyCommand> command_named(const std::string& name) {
    if (name == "press") return hotkey::HotkeyCommand::press;
    if (name == "release") return hotkey::HotkeyCommand::release;
    if (name == "toggle") return hotkey::HotkeyCommand::toggle;
    return std::nullopt;
}

}  // namespace

int run_hotkey_command_line(const std::vector<std::string>& arguments, std::ostream&, std::ostream& err) {
    // Exactly one argument counts: none, two, or a differently cased word such as `Press` end in
    // the usage error before anything is sent.
    const auto command = arguments.size() == 1 ? command_named(arguments[0]) : std::nullopt;
    if (!command) {
        err << "usage: tesk hotkey press|release|toggle\n";
        return 2;
    }
    const auto reply = send_to_running_instance(hotkey_request(*command), REPLY_TIMEOUT_S);
    if (!reply) {
        err << "tesk: Tesk is not running.\n";
        return 1;
    }
    if (*reply != "ok") {
        err << "tesk: the running Tesk refused the request.\n";
        return 1;
    }
    return 0;
}

}  // namespace tesk::app
