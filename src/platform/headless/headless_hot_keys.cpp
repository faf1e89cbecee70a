/*
 * Keeps hotkey registrations in a map ordered by id and runs their handlers when a test presses or
 * releases a combination. Both directions go through call(), which matches key code and modifiers
 * exactly. The taken combinations are looked at only while registering, so set_taken() must come
 * before the registration it is to refuse; a registration already made stays and can still be
 * pressed.
 */
#include "platform/headless/headless_hot_keys.h"

namespace tesk::platform {

std::optional<HotKeys::HotKeyId> HeadlessHotKeys::register_hotkey(std::uint32_t key_code,
                                                                  std::uint32_t carbon_modifiers,
                                                                  std::function<void()> on_press,
                                                                  std::function<void()> on_release) {
    if (taken_.contains({key_code, carbon_modifiers})) return std::nullopt;
    entries_.emplace(next_id_, Entry{{key_code, carbon_modifiers}, std::move(on_press), std::move(on_release)});
    // Ids count up from 1 and are not handed out again after unregistering, so a stale id cannot
    // remove a newer registration.
    return next_id_++;
}

void HeadlessHotKeys::unregister_hotkey(HotKeyId id) { entries_.erase(id); }

void HeadlessHotKeys::set_taken(std::uint32_t key_code, std::uint32_t carbon_modifiers) {
    taken_.insert({key_code, carbon_modifiers});
}

bool HeadlessHotKeys::press(std::uint32_t key_code, std::uint32_t carbon_modifiers) {
    return call(key_code, carbon_modifiers, true);
}

bool HeadlessHotKeys::release(std::uint32_t key_code, std::uint32_t carbon_modifiers) {
    // Where releases are not reported, on_release is not even looked up.
    return reports_release_ && call(key_code, carbon_modifiers, false);
}

bool HeadlessHotKeys::call(std::uint32_t key_code, std::uint32_t carbon_modifiers, bool pressed) {
    for (const auto& [id, entry] : entries_) {
        if (entry.combination.key_code == key_code &&
            entry.combination.carbon_modifiers == carbon_modifiers) {
            auto handler = pressed ? entry.on_press : entry.on_release;  // it may unregister itself
            if (handler) handler();
            // Leaving at once matters: the handler may have erased this entry, and the loop could
            // not step on from it.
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
