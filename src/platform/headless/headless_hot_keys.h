#pragma once
// Hotkey registrations held in memory; a test presses them. A combination
// can be marked as taken by another program so that registering it fails,
// and the system can be made one that reports releases. UI thread, like the
// interface.

#include <map>
#include <set>
#include <utility>

#include "platform/hot_keys.h"

namespace tesk::platform {

class HeadlessHotKeys final : public HotKeys {
public:
    std::optional<HotKeyId> register_hotkey(std::uint32_t key_code, std::uint32_t carbon_modifiers,
                                            std::function<void()> on_press,
                                            std::function<void()> on_release) override;
    void unregister_hotkey(HotKeyId id) override;
    bool reports_release() const override { return reports_release_; }

    void set_reports_release(bool reports) { reports_release_ = reports; }

    // Another program holds this combination: registering it fails.
    void set_taken(std::uint32_t key_code, std::uint32_t carbon_modifiers);

    // Presses a registered combination. Returns whether a handler ran.
    bool press(std::uint32_t key_code, std::uint32_t carbon_modifiers);
    // Lets it go, where releases are reported. Returns whether a handler ran.
    bool release(std::uint32_t key_code, std::uint32_t carbon_modifiers);

    struct Registration {
        std::uint32_t key_code;
        std::uint32_t carbon_modifiers;
    };
    std::map<HotKeyId, Registration> registrations() const;

private:
    struct Entry {
        Registration combination;
        std::function<void()> on_press;
        std::function<void()> on_release;
    };
    bool call(std::uint32_t key_code, std::uint32_t carbon_modifiers, bool pressed);
    std::map<HotKeyId, Entry> entries_;
    std::set<std::pair<std::uint32_t, std::uint32_t>> taken_;
    HotKeyId next_id_ = 1;
    bool reports_release_ = false;
};

}  // namespace tesk::platform
