/*
 * Turns each hotkey registration into a portal binding of its own and keeps the outcome of the
 * newest one. The key code and modifiers become a trigger string, and a new object in shortcuts_
 * takes the caller's press and release callbacks and tries that trigger, then the fallbacks.
 * Progress returns through follow_binding(), which logs it, stores it in assignment_ and tells the
 * listener.
 */
#include "platform/linux/portal/portal_hot_keys.h"

#include "core/logging.h"
#include "platform/linux/portal/portal_triggers.h"

namespace tesk::platform::linux_desktop {
namespace {

using State = PortalGlobalShortcuts::State;

void log_binding(const PortalGlobalShortcuts::Binding& binding) {
    auto logger = logging::get("hotkey");
    switch (binding.state) {
    case State::bound:
        logger->info("The desktop bound push-to-talk to {}", binding.trigger_description.empty()
                                                                  ? binding.trigger
                                                                  : binding.trigger_description);
        break;
    case State::unassigned:
        logger->warn("The desktop assigned no key to push-to-talk; assign one in its keyboard shortcut settings");
        break;
    case State::failed:
        logger->error("The desktop's global shortcuts failed: {}", binding.error);
        break;
    default:
        break;
    }
}

// While the binding is idle or in progress the result stays default, so a fallback under trial is
// not yet shown as a taken key. Afterwards preferred_taken compares the triggers: preferred
// "CTRL+ALT+v" with "CTRL+ALT+space" in force gives true, and an empty trigger gives false.
HotKeyAssignment assignment_of(const std::string& preferred, const PortalGlobalShortcuts::Binding& binding) {
    HotKeyAssignment assignment;
    switch (binding.state) {
    case State::idle:
    case State::binding:
        return assignment;
    case State::bound:
        assignment.state = HotKeyAssignment::State::assigned;
        assignment.trigger = binding.trigger_description;
        break;
    case State::unassigned:
        assignment.state = HotKeyAssignment::State::unassigned;
        break;
    case State::failed:
        assignment.state = HotKeyAssignment::State::failed;
        assignment.error = binding.error;
        break;
    }
    // The session in force was bound with a fallback: the desktop left the
    // preferred trigger unassigned.
    assignment.preferred_taken = binding.trigger != preferred && !binding.trigger.empty();
    return assignment;
}

}  // namespace

std::optional<HotKeys::HotKeyId> PortalHotKeys::register_hotkey(std::uint32_t key_code, std::uint32_t carbon_modifiers,
                                                                std::function<void()> on_press,
                                                                std::function<void()> on_release) {
    const auto preferred = portal_trigger(static_cast<std::uint16_t>(key_code), carbon_modifiers);
    // A key that can't be written as a trigger uses up no id and leaves assignment_ as it was.
    if (!preferred) return std::nullopt;
    const HotKeyId id = next_id_++;
    auto shortcuts = std::make_unique<PortalGlobalShortcuts>(
        PortalGlobalShortcuts::Callbacks{std::move(on_press), std::move(on_release),
                                         [this, id, preferred = *preferred](const PortalGlobalShortcuts::Binding& b) {
                                             follow_binding(id, preferred, b);
                                         }},
        options_);
    auto* binding = shortcuts.get();
    // The object is stored before bind() runs, because a connection failure calls follow_binding()
    // at once, from inside bind().
    shortcuts_.emplace(id, std::move(shortcuts));
    binding->bind(portal_triggers_to_try(*preferred));
    return id;
}

void PortalHotKeys::unregister_hotkey(HotKeyId id) { shortcuts_.erase(id); }

void PortalHotKeys::follow_binding(HotKeyId id, const std::string& preferred,
                                   const PortalGlobalShortcuts::Binding& binding) {
    // Every registration's progress is logged, but with ids 1 and 2 given out next_id_ is 3, so a
    // late answer for id 1 stops at the test below.
    log_binding(binding);
    // A registration being replaced may still answer; the page shows the newest.
    if (id + 1 != next_id_) return;
    assignment_ = assignment_of(preferred, binding);
    if (on_assignment_changed_) on_assignment_changed_();
}

}  // namespace tesk::platform::linux_desktop
