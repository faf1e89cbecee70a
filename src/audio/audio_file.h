#pragma once
// Decoding of a user-picked audio file into the dictation format (mono,
// 16 kHz, float). Any thread; calls are independent of each other.

#include <array>
#include <filesystem>
#include <stdexcept>
#include <string_view>

#include "audio/audio_buffer.h"

namespace tesk::audio {

// The file types the upload picker offers, in its order.
inline constexpr std::array<std::string_view, 10> AUDIO_FILE_TYPES = {
    "mp3", "m4a", "wav", "aac", "ogg", "flac", "webm", "wma", "caf", "aiff"};

// The longest audio a file may hold. The whole file is decoded into memory
// before it is transcribed (about 460 MB of samples at this length), and a
// small file at a very low bit rate can hold days of audio.
inline constexpr double MAX_AUDIO_FILE_DURATION_S = 2 * 3600.0;

// Raised when a file cannot be opened or decoded. The message reads well
// after "Upload failed: ".
class AudioFileError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The whole file's first audio track, channels averaged and resampled to
// 16000 Hz. Only local files in one of the formats above are opened: playlist
// and concatenation formats, which could make a crafted file reach other
// files or URLs, are refused. Raises AudioFileError when the file is missing,
// unreadable, not one of those formats, has no audio track, holds more than
// MAX_AUDIO_FILE_DURATION_S of audio (by its stated length or as decoded), or
// turns out damaged or cut short; never returns part of a file as if it were
// whole.
AudioBuffer decode_audio_file(const std::filesystem::path& path);

}  // namespace tesk::audio
