#include "audio/mic_mode.h"

namespace tesk::audio {

// Linux sound servers have no system-wide microphone mode to query (noise
// suppression there is a per-source filter the user wires up), so the answer
// is the one the probe gives on a platform that lacks the property.
std::string get_mic_mode() {
    return "standard";
}

bool is_voice_isolation_active() {
    return get_mic_mode() == "voiceIsolation";
}

}  // namespace tesk::audio
