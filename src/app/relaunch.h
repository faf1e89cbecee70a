#pragma once
// Starting the freshly installed Tesk once this one has gone: the single
// instance lock and the window belong to one process at a time. Any thread.

#include <sys/types.h>

#include <filesystem>

namespace tesk::app {

// Starts `executable` without arguments in a detached process once the
// process `waited_for` has ended (or is only a zombie waiting to be reaped).
// The executable is passed as an argument vector, never through a shell.
// Throws std::system_error when the helper cannot be started.
void start_after_exit(pid_t waited_for, const std::filesystem::path& executable);

}  // namespace tesk::app
