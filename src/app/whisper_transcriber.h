#pragma once
// The controller's transcriber: TranscriberPort served by the speech
// module's Whisper model holder. Called on the threads TranscriberPort names.

#include <memory>

#include "app/ports.h"

namespace tesk::app {

// A transcriber with no model; the start-up starts the first load.
std::shared_ptr<TranscriberPort> make_whisper_transcriber();

}  // namespace tesk::app
