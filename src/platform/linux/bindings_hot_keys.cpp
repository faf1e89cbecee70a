#include "platform/linux/bindings_hot_keys.h"

namespace tesk::platform::linux_desktop {

// The compositor's configuration holds the binding; nothing here can refuse it.
std::optional<HotKeys::HotKeyId> BindingsHotKeys::register_hotkey(std::uint32_t, std::uint32_t,
                                                                  std::function<void()>, std::function<void()>) {
    return next_id_++;
}

void BindingsHotKeys::unregister_hotkey(HotKeyId) {}

}  // namespace tesk::platform::linux_desktop
