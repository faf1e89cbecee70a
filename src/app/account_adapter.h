#pragma once
// The controller's account: the session manager of src/account with the
// browser opened through the platform. Created on the UI thread.

#include <memory>

#include "app/ports.h"
#include "platform/platform.h"

namespace tesk::app {

std::shared_ptr<AccountPort> make_account(const platform::Platform& platform);

}  // namespace tesk::app
