/*
 * Initialises libatspi if nothing has yet, then bounds how long its calls may wait; a repeated
 * call only sets the same bounds again.
 */
#include "platform/linux/atspi/accessibility_bus.h"

#include <atspi/atspi.h>

namespace tesk::platform::linux_desktop {
namespace {

constexpr int CALL_TIMEOUT_MS = 250;
constexpr int STARTUP_TIMEOUT_MS = 1000;

}  // namespace

bool connect_accessibility_bus() {
    if (!atspi_is_initialized() && atspi_init() != 0) return false;
    atspi_set_timeout(CALL_TIMEOUT_MS, STARTUP_TIMEOUT_MS);
    return true;
}

}  // namespace tesk::platform::linux_desktop
