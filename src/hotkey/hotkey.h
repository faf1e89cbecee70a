#pragma once
// The push-to-talk hotkey: turns the "setting-hotkey" object into one
// system-wide registration that calls key-down on press and key-up on
// release. A combination's press comes from a hot-key registration and its
// release from polling the modifiers; a modifier-only hotkey polls both.
// At most one registration is in force per process. UI thread only, except
// set_shutting_down and is_shutting_down (any thread).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/json_file.h"
#include "platform/platform.h"

namespace tesk::hotkey {

// How often the modifier state is polled; bounds the release latency.
inline constexpr double POLL_INTERVAL_S = 0.02;

// The fall-back hotkey, Option+Space.
inline constexpr std::uint32_t DEFAULT_KEY_CODE = 49;
inline constexpr std::uint32_t DEFAULT_CARBON_MASK = platform::CARBON_OPTION;

// {"modifiers": ["alt"], "key": "Space"}.
const Json& default_hotkey_setting();

// A setting turned into what the platform registers.
struct HotkeyConfig {
    std::optional<std::uint32_t> key_code;  // virtual key code; absent for modifier-only
    std::uint32_t carbon_mask = 0;          // OR of the Carbon bits, never 0
    std::vector<std::uint64_t> flag_masks;  // event-flag masks in the setting's order

    bool operator==(const HotkeyConfig&) const = default;
};

// What registering needs from outside the module. The platform objects are
// kept alive by the registration in force.
struct HotkeyServices {
    std::shared_ptr<platform::HotKeys> hot_keys;
    std::shared_ptr<platform::Keyboard> keyboard;
    std::shared_ptr<platform::MainLoop> main_loop;
    // Tells the user that the platform refused `refused` and which setting is
    // in force instead (null when none could be registered). May be empty.
    std::function<void(const Json& refused, const Json& in_force)> notify_refused;
};

HotkeyServices make_services(const platform::Platform& platform,
                             std::function<void(const Json& refused, const Json& in_force)> notify_refused);

// The combinations tried, in order, when the requested one is refused and no
// registration is in force to keep: Option+Space, then Control+Option+Space
// (held by no common Linux desktop, window manager or input method, unlike
// Alt+Space, Super+Space and Ctrl+Space), then Control+Option+Shift+Space.
const std::vector<Json>& fallback_hotkey_settings();

// The setting as the user reads it: "Ctrl+Alt+Space", "Ctrl" for a
// modifier-only hotkey; "" when it does not resolve.
std::string describe_hotkey(const Json& setting);

// A handle of the registration in force: the hot-key registration of a
// combination or the poll timer of a modifier-only hotkey.
struct HotkeyRef {
    enum class Kind { hot_key, poll_timer };
    Kind kind = Kind::hot_key;
    std::uint64_t id = 0;  // HotKeys::HotKeyId or MainLoop::TimerId

    bool operator==(const HotkeyRef&) const = default;
};

// "HotKey(id=3)" or "PollTimer(id=7)".
std::string to_string(const HotkeyRef& ref);
// The handles as a bracketed list: "[HotKey(id=3)]".
std::string to_string(const std::vector<HotkeyRef>& refs);

struct Registered {
    // The handle of the registration now in force, or empty when the platform
    // refused the combination and every fall-back (already reported through
    // the notice and the log): then no hotkey is in force until the next
    // registration.
    std::vector<HotkeyRef> refs;
    // The setting in force: the requested one when it resolves and the
    // platform grants it; the default when it does not resolve; the one kept
    // or fallen back to when the platform refuses it; the request itself when
    // nothing could be registered. Callers persist it when it differs.
    Json effective_setting;
};

// The configuration of a setting, or nullopt when the setting is unusable
// (absent, empty, not an object, no known modifier, unknown key name).
std::optional<HotkeyConfig> resolve_hotkey_config(const std::optional<Json>& hotkey_setting);

// Registers the hotkey of `hotkey_setting` (absent or null: the default),
// falling back to Option+Space when it is unusable. Registering the
// combination already in force only redirects its presses to the new
// callbacks; any other registration in force is released once the new one is
// granted. When the platform refuses the combination, the registration in
// force stays (taking the new callbacks), or else the first free fall-back is
// registered; notify_refused names the one in force. The
// registration stays in force until replaced; the refs are for the caller to
// keep and log. Platform exceptions other than a refused combination
// propagate.
Registered register_hotkey(const HotkeyServices& services, std::function<void()> on_key_down,
                           std::function<void()> on_key_up,
                           const std::optional<Json>& hotkey_setting = std::nullopt);

// While the page records a new hotkey, the one in force must not fire: its
// platform registration is given back (the page then sees the keys) and
// taken again by resume_hotkey, which reports what is in force afterwards
// (another combination when a program took it meanwhile, as register_hotkey
// does). Both do nothing when there is nothing to suspend or resume.
void suspend_hotkey();
Registered resume_hotkey(const HotkeyServices& services);

// How the hotkey drives a recording: held for as long as it records, or
// pressed once to start and once more to stop (a held key toggles once).
enum class HotkeyMode { hold, toggle };

// "setting-hotkey-mode": "toggle", else hold.
HotkeyMode hotkey_mode_from_setting(const Json& setting);
// Applies from the next press.
void set_hotkey_mode(HotkeyMode mode);

// What the desktop's own key bindings or shortcuts send for the hotkey where
// no grab can see the keys (`tesk hotkey press|release|toggle`).
enum class HotkeyCommand { press, release, toggle };

// Acts on the registration in force as its key would: a press starts (or, in
// toggle mode, toggles), a release ends a held recording, a toggle starts or
// ends one in either mode. A press from a command never polls the modifiers:
// its release comes as a command too. Returns false when no hotkey is in
// force (none registered, suspended while a new one is recorded, shutting
// down).
bool run_hotkey_command(HotkeyCommand command);

// When the first command arrived since start, so Settings can tell that the
// bindings reach Tesk; nullopt before.
std::optional<std::chrono::system_clock::time_point> first_hotkey_command_at();

// Silences the hotkey for good at termination: presses are ignored, a pending
// release poll ends without calling key-up, the modifier-only poll timer
// stops itself on its next tick.
void set_shutting_down(bool shutting_down = true);
bool is_shutting_down();

// For tests: releases the registration in force without logging and clears
// the shutting-down flag, so that each test starts from a fresh process state.
void reset_for_tests();

}  // namespace tesk::hotkey
