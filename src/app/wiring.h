#pragma once
// The real components and services behind the controller's ports, on a
// given platform. Only this file and main.cpp know which implementation
// serves which port.

#include <memory>

#include "app/app_delegate.h"

namespace tesk::app {

// A controller on `platform` with every real component and service.
std::shared_ptr<AppDelegate> make_app_delegate(const platform::Platform& platform);

// The parts make_app_delegate assembles, for callers that change a few.
AppFactories real_factories(const platform::Platform& platform);
AppServices real_services(const platform::Platform& platform);

// The hotkey's services alone (registration, suspension, mode, shutdown).
void wire_hotkey_services(AppServices& services, const platform::Platform& platform);

}  // namespace tesk::app
