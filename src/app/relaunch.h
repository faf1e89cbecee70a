#pragma once
// Starting the freshly installed Tesk once this one has gone: the single
// instance lock and the window belong to one process at a time. Any thread.

#include <filesystem>

namespace tesk::app {

// Starts `executable` without arguments in a detached process once the
// process behind the pid file descriptor `pidfd` has ended (or is only a
// zombie waiting to be reaped). A descriptor names one process for good, so
// another process that later gets the same pid is never mistaken for it.
// The executable is passed as an argument vector, never through a shell.
// `pidfd` stays the caller's. Throws std::system_error when the helper
// cannot be started.
void start_after_exit(int pidfd, const std::filesystem::path& executable);

// start_after_exit for the calling process. Throws std::system_error when
// the kernel offers no pid descriptors (before Linux 5.3) or the helper
// cannot be started.
void start_after_this_process(const std::filesystem::path& executable);

}  // namespace tesk::app
