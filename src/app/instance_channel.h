#pragma once
// The private channel between a second launch and the running instance: a
// Unix socket only its owner can reach, in XDG_RUNTIME_DIR or, where that is
// unset (root without a login session), in an owner-only folder of Tesk's own
// under the state folder. The peer is checked to be the same user. One
// request a connection, one line each way.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "hotkey/hotkey.h"

namespace tesk::app {

// Where the running instance listens; nullopt when no owner-only folder can
// be found or made for it.
std::optional<std::filesystem::path> instance_socket_path();

// Starts listening (the caller holds the single-instance lock, so a socket
// file left by a crashed instance is replaced). Each request line is given to
// `on_request` on a background thread, which returns the reply line. Returns
// false, after logging why, when the socket cannot be set up; the
// application then runs without the channel.
bool listen_for_instances(std::function<std::string(const std::string& request)> on_request);

// Removes the socket file (at exit).
void stop_listening_for_instances();

// What a second launch asks of the running instance: to show its window, to
// handle a tesk:// link the desktop gave the second launch, or to act on the
// hotkey for the desktop's own key bindings.
struct InstanceRequest {
    enum class Kind { show, open_link, hotkey };
    Kind kind = Kind::show;
    std::string link;
    hotkey::HotkeyCommand hotkey_command = hotkey::HotkeyCommand::press;
};

// The request lines of each kind.
std::string show_request();
std::string open_link_request(const std::string& link);
std::string hotkey_request(hotkey::HotkeyCommand command);

// A request line read back; nullopt for anything else, including a link that
// is not a tesk:// link or carries control characters.
std::optional<InstanceRequest> parse_instance_request(const std::string& line);

// Sends one request line to the running instance and returns its reply, or
// nullopt when none answered within `timeout_s`.
std::optional<std::string> send_to_running_instance(const std::string& request,
                                                    double timeout_s = 3.0);

}  // namespace tesk::app
