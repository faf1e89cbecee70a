#pragma once
// System-wide hotkeys: a key code with a modifier mask calls a handler on the
// UI thread when pressed anywhere, and another when let go where the system
// reports that. Key codes are macOS virtual key codes and masks are Carbon
// modifier bits; implementations translate. UI thread.

#include <cstdint>
#include <functional>
#include <optional>

namespace tesk::platform {

// Carbon modifier bits.
inline constexpr std::uint32_t CARBON_CMD = 0x0100;
inline constexpr std::uint32_t CARBON_SHIFT = 0x0200;
inline constexpr std::uint32_t CARBON_OPTION = 0x0800;
inline constexpr std::uint32_t CARBON_CONTROL = 0x1000;

class HotKeys {
public:
    using HotKeyId = std::uint64_t;

    virtual ~HotKeys() = default;

    // Registers the combination. Returns nullopt when it cannot be registered,
    // for example because another program holds it. `on_release` is called
    // only where reports_release() is true.
    virtual std::optional<HotKeyId> register_hotkey(std::uint32_t key_code,
                                                    std::uint32_t carbon_modifiers,
                                                    std::function<void()> on_press,
                                                    std::function<void()> on_release) = 0;

    // Whether the system says when the combination is let go. Where it does
    // not (an X11 grab reports presses; auto-repeat blurs its releases), the
    // caller watches the modifiers instead.
    virtual bool reports_release() const = 0;

    // Releases a registration; unknown ids are ignored.
    virtual void unregister_hotkey(HotKeyId id) = 0;
};

}  // namespace tesk::platform
