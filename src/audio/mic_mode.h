#pragma once
// The microphone-mode probe: whether the platform's voice-isolation mode is
// active, so the controller can suggest it. Any thread.

#include <string>

namespace tesk::audio {

// One of "standard", "voiceIsolation", "wideSpectrum". Never fails: anything
// the platform cannot tell gives "standard".
std::string get_mic_mode();

// True exactly when get_mic_mode() gives "voiceIsolation".
bool is_voice_isolation_active();

}  // namespace tesk::audio
