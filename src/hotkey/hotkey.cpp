// The registration in force, the press handler and the two modifier pollers.
// Everything here runs on the UI thread (registration is called there and the
// platform delivers presses and timers there), so the module state needs no
// lock; only the shutting-down flag is read from elsewhere.
#include "hotkey/hotkey.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>

#include "core/logging.h"

namespace tesk::hotkey {
namespace {

spdlog::logger& logger() {
    static const auto instance = logging::get("hotkey");
    return *instance;
}

void _log(std::string_view msg) {
    logger().info("{}", msg);
}

void log_failure(std::string_view msg) {
    logging::log_exception(logger(), spdlog::level::err, msg);
}

// The slots that the press handler and the pollers read at every use, so that
// re-registering the same combination redirects a live registration.
struct CallbackCell {
    std::function<void()> on_key_down;
    std::function<void()> on_key_up;
    std::vector<std::uint64_t> flag_masks;
};

// What the platform's callbacks share with the module. The callbacks hold it
// alive; it only watches the platform objects so that no reference cycle
// through the main loop's timer list ever forms.
struct HotkeyState {
    CallbackCell cell;
    bool recording = false;                      // the press was reported and the release not yet
    bool polling = false;                        // a release poll is scheduled (combination only)
    bool key_held = false;  // toggle mode: the key that toggled is still down, its repeats are ignored
    bool reports_release = false;                // the platform says when the combination is let go
    platform::MainLoop::TimerId poll_timer = 0;  // modifier-only: the repeating timer
    std::weak_ptr<platform::Keyboard> keyboard;
    std::weak_ptr<platform::MainLoop> main_loop;
};

struct Identity {
    std::optional<std::uint32_t> key_code;  // absent for modifier-only
    std::uint32_t carbon_mask = 0;          // 0 for modifier-only
    bool operator==(const Identity&) const = default;
};

struct Registration {
    std::shared_ptr<HotkeyState> state;
    Identity identity;
    HotkeyRef handle;
    Json setting;  // the setting this registration came from, reported while it stays in force
    // Kept to release the handle, whoever registers next.
    std::shared_ptr<platform::HotKeys> hot_keys;
    std::shared_ptr<platform::MainLoop> main_loop;
};

struct ModuleState {
    std::optional<Registration> _registered_wrapper;
    HotkeyMode mode = HotkeyMode::hold;
    std::optional<std::chrono::system_clock::time_point> first_command_at;
    bool suspended = false;  // the registration in force has given its platform registration back
    std::atomic<bool> _shutting_down{false};
};

ModuleState& module() {
    static auto* instance = new ModuleState;  // the registration lives until the process ends
    return *instance;
}

template <class T>
std::shared_ptr<T> alive(const std::weak_ptr<T>& object) {
    auto locked = object.lock();
    if (!locked) throw std::runtime_error("the platform object is gone");
    return locked;
}

// Every configured modifier is down; extra modifiers do not matter.
bool modifiers_held(const HotkeyState& state) {
    const std::uint64_t flags = alive(state.keyboard)->modifier_flags();
    return std::all_of(state.cell.flag_masks.begin(), state.cell.flag_masks.end(),
                       [flags](std::uint64_t mask) { return (flags & mask) == mask; });
}

// Calls a copy: the callback may re-register and so replace the cell's slot.
void call_logged(std::function<void()> callback, std::string_view failure_text) {
    try {
        callback();
    } catch (...) {
        log_failure(failure_text);
    }
}

void schedule_release_poll(const std::shared_ptr<HotkeyState>& state);

// The handlers below take the state by value: the platform may drop the
// closure that called them (a callback re-registering the hotkey) while they
// still run.

void _poll_modifier_release(std::shared_ptr<HotkeyState> state) {
    if (module()._shutting_down) {
        state->recording = state->polling = false;
        return;
    }
    try {
        if (modifiers_held(*state)) {
            schedule_release_poll(state);
            return;
        }
        state->polling = false;
        if (state->key_held) {  // a toggling press: the recording goes on until the next one
            state->key_held = false;
            return;
        }
        state->recording = false;
        _log("hotkey RELEASED (poll)");
        call_logged(state->cell.on_key_up, "on_key_up callback failed");
    } catch (...) {
        log_failure("_poll_modifier_release failed");
        state->recording = state->polling = false;
        // Without key-up the recording would stay open until the next press.
        call_logged(state->cell.on_key_up, "on_key_up in exception recovery failed");
    }
}

void schedule_release_poll(const std::shared_ptr<HotkeyState>& state) {
    alive(state->main_loop)->add_timer(POLL_INTERVAL_S, /*repeating=*/false, [state] {
        _poll_modifier_release(state);
    });
}

// `what` names the registration in the log: "hotkey" or "modifier-only hotkey".
void start_recording(const std::shared_ptr<HotkeyState>& state, std::string_view what = "hotkey") {
    state->recording = true;
    _log(fmt::format("{} PRESSED", what));
    try {
        auto on_key_down = state->cell.on_key_down;
        on_key_down();
    } catch (...) {
        log_failure("on_key_down callback failed");
        state->recording = false;
    }
}

void stop_recording(const std::shared_ptr<HotkeyState>& state, std::string_view what = "hotkey") {
    state->recording = false;
    _log(fmt::format("{} RELEASED", what));
    call_logged(state->cell.on_key_up, "on_key_up callback failed");
}

// A press of the combination. `release_follows` when the caller will say when
// it is let go; otherwise the modifiers are polled for it.
void _hotkey_pressed(std::shared_ptr<HotkeyState> state, bool release_follows) {
    try {
        if (module()._shutting_down) return;
        if (module().mode == HotkeyMode::toggle) {
            if (state->key_held) return;  // auto-repeat of the press that toggled
            state->key_held = true;
            if (state->recording) {
                stop_recording(state);
            } else {
                start_recording(state);
            }
        } else {
            if (state->recording) return;  // auto-repeat while the combination is held
            start_recording(state);
            if (!state->recording) return;
        }
        if (!release_follows && !state->polling) {
            state->polling = true;
            schedule_release_poll(state);
        }
    } catch (...) {
        log_failure("hotkey_pressed failed");
        state->recording = state->polling = state->key_held = false;
    }
}

void _hotkey_released(std::shared_ptr<HotkeyState> state) {
    try {
        if (module()._shutting_down) return;
        if (state->key_held) {
            state->key_held = false;
            return;
        }
        if (module().mode == HotkeyMode::hold && state->recording) stop_recording(state);
    } catch (...) {
        log_failure("hotkey_released failed");
    }
}

void _poll_modifier_press(std::shared_ptr<HotkeyState> state) {
    try {
        if (module()._shutting_down) {
            alive(state->main_loop)->cancel_timer(state->poll_timer);
            return;
        }
        const bool held = modifiers_held(*state);
        if (held == state->key_held) return;
        state->key_held = held;
        const bool toggles = module().mode == HotkeyMode::toggle;
        if (held && (!toggles || !state->recording)) {
            start_recording(state, "modifier-only hotkey");
        } else if (held ? toggles : (!toggles && state->recording)) {
            stop_recording(state, "modifier-only hotkey");
        }
    } catch (...) {
        log_failure("_poll_modifier_press failed");
    }
}

void release(const Registration& registration) {
    if (registration.handle.kind == HotkeyRef::Kind::hot_key) {
        registration.hot_keys->unregister_hotkey(registration.handle.id);
    } else {
        registration.main_loop->cancel_timer(registration.handle.id);
    }
}

// Called only once the new registration is granted, so that a refused
// combination never costs the user the hotkey that works.
void release_in_force() {
    auto& in_force = module()._registered_wrapper;
    if (!in_force) return;
    _log("Unregistering old handler");
    try {
        release(*in_force);
    } catch (...) {
        log_failure("Failed to unregister old hotkey");
    }
    in_force.reset();
}

std::shared_ptr<HotkeyState> new_state(const HotkeyServices& services, CallbackCell cell) {
    auto state = std::make_shared<HotkeyState>();
    state->cell = std::move(cell);
    state->keyboard = services.keyboard;
    state->main_loop = services.main_loop;
    return state;
}

// Asks the platform for the combination; on success the registration is the
// one in force. Returns the handle, or nullopt when the platform refused it.
std::optional<HotkeyRef> _register_combo(const HotkeyServices& services, CallbackCell cell,
                                         std::uint32_t vk, std::uint32_t mod_mask, const Json& setting) {
    auto state = new_state(services, std::move(cell));
    state->reports_release = services.hot_keys->reports_release();
    _log(fmt::format("register_combo: vk=0x{:02X}, mod=0x{:X}", vk, mod_mask));
    const auto id = services.hot_keys->register_hotkey(
        vk, mod_mask, [state] { _hotkey_pressed(state, state->reports_release); },
        [state] { _hotkey_released(state); });
    if (!id) {
        // Usually another program grabbed the combination first.
        logger().error(
            "Hotkey vk=0x{:02X}, mod=0x{:X} could not be registered; another program may hold it",
            vk, mod_mask);
        return std::nullopt;
    }
    const HotkeyRef handle{HotkeyRef::Kind::hot_key, *id};
    release_in_force();
    module()._registered_wrapper = Registration{
        state, Identity{vk, mod_mask}, handle, setting, services.hot_keys, services.main_loop};
    _log("Hotkey handler registered: " + to_string(handle));
    return handle;
}

std::string hex_list(const std::vector<std::uint64_t>& masks) {
    std::string text = "[";
    for (size_t i = 0; i < masks.size(); ++i) {
        text += fmt::format("{}'0x{:x}'", i > 0 ? ", " : "", masks[i]);
    }
    return text + "]";
}

HotkeyRef _register_modifier_only(const HotkeyServices& services, CallbackCell cell, const Json& setting) {
    release_in_force();
    auto state = new_state(services, std::move(cell));
    _log("register_modifier_only: flags=" + hex_list(state->cell.flag_masks));
    // One repeating timer for the registration's whole life: a chain of
    // re-armed one-shots would pile up scheduled callbacks over days.
    state->poll_timer = services.main_loop->add_timer(POLL_INTERVAL_S, /*repeating=*/true,
                                                      [state] { _poll_modifier_press(state); });
    const HotkeyRef handle{HotkeyRef::Kind::poll_timer, state->poll_timer};
    module()._registered_wrapper =
        Registration{state, Identity{}, handle, setting, services.hot_keys, services.main_loop};
    _log("Modifier-only polling started (NSTimer)");
    return handle;
}

// The requested combination was refused. The registration in force stays
// (with the new callbacks, so that the caller's handlers run); without one,
// the first free combination of the fall-back list takes over.
std::optional<Registered> keep_or_fall_back(const HotkeyServices& services, CallbackCell cell,
                                            const Json& refused) {
    auto& in_force = module()._registered_wrapper;
    if (in_force) {
        cell.flag_masks = in_force->state->cell.flag_masks;
        in_force->state->cell = std::move(cell);
        _log("Keeping the hotkey in force: " + in_force->setting.dump());
        return Registered{{in_force->handle}, in_force->setting};
    }
    for (const Json& candidate : fallback_hotkey_settings()) {
        if (candidate == refused) continue;
        const auto config = resolve_hotkey_config(candidate);
        cell.flag_masks = config->flag_masks;
        if (auto handle =
                _register_combo(services, cell, *config->key_code, config->carbon_mask, candidate)) {
            _log("Hotkey fell back to a free combination: " + candidate.dump());
            return Registered{{*handle}, candidate};
        }
    }
    return std::nullopt;
}

}  // namespace

Registered register_hotkey(const HotkeyServices& services, std::function<void()> on_key_down,
                           std::function<void()> on_key_up,
                           const std::optional<Json>& hotkey_setting) {
    Json effective =
        hotkey_setting && !hotkey_setting->is_null() ? *hotkey_setting : default_hotkey_setting();
    auto config = resolve_hotkey_config(effective);
    if (!config) {
        _log("Invalid hotkey config, falling back to Option+Space");
        effective = default_hotkey_setting();
        config = HotkeyConfig{DEFAULT_KEY_CODE, DEFAULT_CARBON_MASK, {platform::FLAG_OPTION}};
    }
    CallbackCell cell{std::move(on_key_down), std::move(on_key_up), config->flag_masks};

    auto& in_force = module()._registered_wrapper;
    if (module().suspended) {
        // Its platform registration is already gone: nothing to keep or reuse.
        in_force.reset();
        module().suspended = false;
    }
    if (config->key_code && in_force &&
        in_force->identity == Identity{config->key_code, config->carbon_mask}) {
        // A second handler for the same combination would make each press
        // start two recordings; redirect the one in force instead.
        _log("Reusing existing Carbon handler, swapping callbacks");
        in_force->state->cell = std::move(cell);
        in_force->setting = effective;
        return {{in_force->handle}, effective};
    }
    if (!config->key_code) return {{_register_modifier_only(services, std::move(cell), effective)}, effective};
    if (auto handle = _register_combo(services, cell, *config->key_code, config->carbon_mask, effective)) {
        return {{*handle}, effective};
    }
    auto in_force_now = keep_or_fall_back(services, std::move(cell), effective);
    if (!in_force_now) logger().error("No hotkey could be registered: every fall-back is taken too");
    // The user must learn that the requested combination does nothing, and
    // which one (if any) works instead.
    if (services.notify_refused)
        services.notify_refused(effective, in_force_now ? in_force_now->effective_setting : Json());
    // With nothing in force the request stays stored, to be tried at the next start.
    return in_force_now ? std::move(*in_force_now) : Registered{{}, effective};
}

void suspend_hotkey() {
    auto& state = module();
    if (!state._registered_wrapper || state.suspended) return;
    _log("Hotkey suspended while a new one is recorded");
    try {
        release(*state._registered_wrapper);
    } catch (...) {
        log_failure("Failed to suspend the hotkey");
    }
    state.suspended = true;
}

Registered resume_hotkey(const HotkeyServices& services) {
    auto& state = module();
    if (!state._registered_wrapper) return {{}, Json()};
    if (!state.suspended) return {{state._registered_wrapper->handle}, state._registered_wrapper->setting};
    _log("Hotkey resumed");
    const CallbackCell cell = state._registered_wrapper->state->cell;
    const Json setting = state._registered_wrapper->setting;
    return register_hotkey(services, cell.on_key_down, cell.on_key_up, setting);
}

HotkeyMode hotkey_mode_from_setting(const Json& setting) {
    return setting.is_string() && setting.get<std::string>() == "toggle" ? HotkeyMode::toggle : HotkeyMode::hold;
}

void set_hotkey_mode(HotkeyMode mode) {
    auto& state = module();
    if (state.mode == mode) return;
    state.mode = mode;
    if (state._registered_wrapper) state._registered_wrapper->state->key_held = false;
    _log(mode == HotkeyMode::toggle ? "Hotkey mode: toggle" : "Hotkey mode: hold");
}

bool run_hotkey_command(HotkeyCommand command) {
    auto& module_state = module();
    if (!module_state._registered_wrapper || module_state.suspended || module_state._shutting_down) return false;
    if (!module_state.first_command_at) module_state.first_command_at = std::chrono::system_clock::now();
    const auto state = module_state._registered_wrapper->state;
    switch (command) {
    case HotkeyCommand::press:
        _hotkey_pressed(state, /*release_follows=*/true);
        break;
    case HotkeyCommand::release:
        _hotkey_released(state);
        break;
    case HotkeyCommand::toggle:
        state->key_held = false;  // each command is a press of its own
        if (state->recording) {
            stop_recording(state);
        } else {
            start_recording(state);
        }
        break;
    }
    return true;
}

std::optional<std::chrono::system_clock::time_point> first_hotkey_command_at() {
    return module().first_command_at;
}

void set_shutting_down(bool shutting_down) {
    module()._shutting_down = shutting_down;
}

bool is_shutting_down() {
    return module()._shutting_down;
}

void reset_for_tests() {
    auto& state = module();
    state.suspended = false;
    if (state._registered_wrapper) {
        try {
            release(*state._registered_wrapper);
        } catch (...) {
            // A test double that refuses to release must not break the next test.
        }
        state._registered_wrapper.reset();
    }
    state._shutting_down = false;
    state.mode = HotkeyMode::hold;
    state.first_command_at.reset();
}

}  // namespace tesk::hotkey
