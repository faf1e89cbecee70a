#pragma once
// The tesk command line: transcribing audio files through the dictation
// pipeline, the history, the speech models and the version. Main thread.

#include <iosfwd>
#include <string>
#include <vector>

namespace tesk::app {

// Runs one command (`arguments` without the program name) and returns the
// process exit status: 0 on success, 1 when the command failed, 2 for a
// usage error. Output goes to `out`, messages and progress to `err`.
int run_command_line(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err);

}  // namespace tesk::app
