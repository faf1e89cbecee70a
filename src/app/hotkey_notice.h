#pragma once
// The "Hotkey Not Working" notice shown when another program holds the
// requested hotkey: it names the combination that works instead.

#include "core/json_file.h"
#include "platform/dialogs.h"

namespace tesk::app {

// `in_force` is null when no hotkey could be registered at all.
platform::Alert hotkey_refused_alert(const Json& refused, const Json& in_force);

}  // namespace tesk::app
