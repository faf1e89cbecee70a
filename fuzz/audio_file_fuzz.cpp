// The audio-file decoder on arbitrary bytes in each of the offered
// containers: the first byte picks the file's extension.
#include <cstddef>
#include <cstdint>
#include <string>

#include "audio/audio_file.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const auto& types = tesk::audio::AUDIO_FILE_TYPES;
    const auto file = tesk::fuzz::private_home() / ("input." + std::string(types[data[0] % types.size()]));
    tesk::fuzz::write_input(file, tesk::fuzz::as_text(data + 1, size - 1));
    try {
        tesk::audio::decode_audio_file(file);
    } catch (const tesk::audio::AudioFileError&) {
    }
    return 0;
}
