#include "platform/linux/portal/portal_hot_keys.h"

#include "core/logging.h"
#include "platform/linux/portal/portal_triggers.h"

namespace tesk::platform::linux_desktop {
namespace {

void log_binding(const PortalGlobalShortcuts::Binding& binding) {
    auto logger = logging::get("hotkey");
    using State = PortalGlobalShortcuts::State;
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

}  // namespace

std::optional<HotKeys::HotKeyId> PortalHotKeys::register_hotkey(std::uint32_t key_code, std::uint32_t carbon_modifiers,
                                                                std::function<void()> on_press,
                                                                std::function<void()> on_release) {
    const auto preferred = portal_trigger(static_cast<std::uint16_t>(key_code), carbon_modifiers);
    if (!preferred) return std::nullopt;
    PortalShortcutsOptions options;
    options.parent_window = parent_window_;
    auto shortcuts = std::make_unique<PortalGlobalShortcuts>(
        PortalGlobalShortcuts::Callbacks{std::move(on_press), std::move(on_release), log_binding}, options);
    shortcuts->bind(portal_triggers_to_try(*preferred));
    const HotKeyId id = next_id_++;
    shortcuts_.emplace(id, std::move(shortcuts));
    return id;
}

void PortalHotKeys::unregister_hotkey(HotKeyId id) { shortcuts_.erase(id); }

}  // namespace tesk::platform::linux_desktop
