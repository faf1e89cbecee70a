#include "platform/headless/headless_hot_keys.h"

namespace tesk::platform {

std::optional<HotKeys::HotKeyId> HeadlessHotKeys::register_hotkey(std::uint32_t key_code,
                                                                  std::uint32_t carbon_modifiers,
                                                                  std::function<void()> on_press) {
    if (taken_.contains({key_code, carbon_modifiers})) return std::nullopt;
    entries_.emplace(next_id_, Entry{{key_code, carbon_modifiers}, std::move(on_press)});
    return next_id_++;
}

void HeadlessHotKeys::unregister_hotkey(HotKeyId id) { entries_.erase(id); }

void HeadlessHotKeys::set_taken(std::uint32_t key_code, std::uint32_t carbon_modifiers) {
    taken_.insert({key_code, carbon_modifiers});
}

bool HeadlessHotKeys::press(std::uint32_t key_code, std::uint32_t carbon_modifiers) {
    for (const auto& [id, entry] : entries_) {
        if (entry.combination.key_code == key_code &&
            entry.combination.carbon_modifiers == carbon_modifiers) {
            auto handler = entry.on_press;  // the handler may unregister itself
            handler();
            return true;
        }
    }
    return false;
}

std::map<HotKeys::HotKeyId, HeadlessHotKeys::Registration> HeadlessHotKeys::registrations() const {
    std::map<HotKeyId, Registration> result;
    for (const auto& [id, entry] : entries_) result.emplace(id, entry.combination);
    return result;
}

}  // namespace tesk::platform
