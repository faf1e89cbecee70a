/*
 * Checks how a macOS key code and Carbon modifier bits become a trigger string for the portal, and
 * which strings are tried in turn when that trigger is taken. Both functions are called directly,
 * without a bus or a portal.
 */
#include "platform/linux/portal/portal_triggers.h"

#include <gtest/gtest.h>

#include "platform/hot_keys.h"

namespace tesk::platform::linux_desktop {
namespace {

TEST(PortalTriggerTest, WritesHotkeysInTheShortcutTriggerSyntax) {
    struct Case {
        std::uint16_t key_code;
        std::uint32_t modifiers;
        std::optional<std::string> trigger;
    };
    // The modifiers are bits without an order, so the text fixes one: key 23 with command and
    // shift gives SHIFT+LOGO+5, command being written as LOGO.
    const Case cases[] = {
        {49, CARBON_OPTION, "ALT+space"},
        {49, CARBON_CONTROL | CARBON_OPTION, "CTRL+ALT+space"},
        {23, CARBON_CMD | CARBON_SHIFT, "SHIFT+LOGO+5"},
        {40, CARBON_OPTION, "ALT+k"},
        {36, CARBON_CONTROL, "CTRL+Return"},
        {50, CARBON_CONTROL, "CTRL+grave"},
        {111, CARBON_SHIFT, "SHIFT+F12"},
        {49, 0, std::nullopt},              // the portal binds no bare key
        {105, CARBON_OPTION, std::nullopt},  // F13: not a key of the setting
    };
    for (const auto& c : cases) {
        EXPECT_EQ(portal_trigger(c.key_code, c.modifiers), c.trigger) << c.key_code << " " << c.modifiers;
    }
}

TEST(PortalTriggerTest, TheFallbacksFollowThePreferredTriggerWithoutRepeatingIt) {
    EXPECT_EQ(portal_triggers_to_try("ALT+space"),
              (std::vector<std::string>{"ALT+space", "CTRL+ALT+space", "ALT+SHIFT+space", "CTRL+SHIFT+space"}));
    // A preferred trigger that is itself a fallback moves no other one forward: ALT+space is not
    // added, and three are left.
    EXPECT_EQ(portal_triggers_to_try("CTRL+ALT+space"),
              (std::vector<std::string>{"CTRL+ALT+space", "ALT+SHIFT+space", "CTRL+SHIFT+space"}));
}

}  // namespace
}  // namespace tesk::platform::linux_desktop
