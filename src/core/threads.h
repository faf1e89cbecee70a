#pragma once
// Fire-and-forget background work. Any thread.

#include <functional>
#include <string>

namespace tesk {

// Starts a detached thread that runs `body`. An exception escaping it is
// logged at error level on "tesk.app" as "Exception in background thread
// <name>" with the trace, and goes no further. Whatever `body` touches must
// outlive it: capture shared_ptrs, not references to locals.
void _safe_thread(std::string name, std::function<void()> body);

}  // namespace tesk
