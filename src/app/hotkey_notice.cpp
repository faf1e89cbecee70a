/*
 * Builds the warning for a refused hotkey from the descriptions of one or two hotkeys and returns
 * it for the caller to show.
 */
#include "app/hotkey_notice.h"

#include "hotkey/hotkey.h"

namespace tesk::app {

platform::Alert hotkey_refused_alert(const Json& refused, const Json& in_force) {
    std::string text = "Another program holds " + hotkey::describe_hotkey(refused) + ", so Tesk can't use it.\n\n";
    // A null `in_force` must take the first branch: there is no hotkey to describe then.
    text += in_force.is_null() ? "No free hotkey was found. Choose another hotkey in Settings."
                               : "Hold " + hotkey::describe_hotkey(in_force) +
                                     " to dictate instead, or choose another hotkey in Settings.";
    return {platform::Alert::Style::warning, "Hotkey Not Working", text, {"OK"}};
}

}  // namespace tesk::app
