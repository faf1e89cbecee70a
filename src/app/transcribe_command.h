#pragma once
// `tesk transcribe` and `tesk models`: audio files through the same road as
// an upload in the app (decode, denoise, transcribe, format, save; never
// pasted), and the speech models in the models directory. Main thread.

#include <iosfwd>
#include <string>
#include <vector>

namespace tesk::app {

// `arguments` are what follows "transcribe". Returns the exit status: 0 when
// every file was transcribed, 1 when any failed, 2 for a usage error.
int run_transcribe_command(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err);

// `arguments` are what follows "models".
int run_models_command(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err);

}  // namespace tesk::app
