#pragma once
// The controller's autocorrect engine: AutocorrectPort served by the
// autocorrect module's engine on the platform's keyboard and workspace.
// UI thread.

#include <memory>
#include <string>

#include "app/ports.h"
#include "platform/platform.h"

namespace tesk::app {

// A stopped engine with the preset named `mode`.
std::shared_ptr<AutocorrectPort> make_autocorrect(const platform::Platform& platform, const std::string& mode);

}  // namespace tesk::app
