#pragma once
// The update installer as the controller reaches it: which installation this
// is, the installer with the release key built into Tesk, and the relaunch.

#include "app/ports.h"

namespace tesk::app {

// Sets is_self_managed, and install_update and relaunch when this build
// carries a release key (without one it installs no update).
void wire_update_installer(AppServices& services);

}  // namespace tesk::app
