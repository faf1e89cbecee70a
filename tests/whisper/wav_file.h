/*
 * Loads the whole file into memory, walks its RIFF chunks and returns the samples of the first
 * data chunk as floats from -1 up to just below 1. A fmt chunk with the expected format has to
 * come before the data; everything else ends in a runtime_error that names the path.
 */
#pragma once
// Reads the 16-bit PCM mono 16 kHz WAV clips of the whisper tests and
// benchmarks, scaled as the reference scripts scale them (sample / 32768).

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace tesk::testing {

inline std::vector<float> read_wav_16k_mono(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The size is tested first, so that both tags lie within the bytes.
    if (bytes.size() < 12 || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 4, "WAVE") != 0)
        throw std::runtime_error("not a WAV file: " + path.string());
    const auto u16 = [&](size_t at) {
        uint16_t v;
        std::memcpy(&v, &bytes[at], 2);
        return v;
    };
    const auto u32 = [&](size_t at) {
        uint32_t v;
        std::memcpy(&v, &bytes[at], 4);
        return v;
    };
    bool format_ok = false;
    for (size_t at = 12; at + 8 <= bytes.size();) {
        const auto id = bytes.substr(at, 4);
        const size_t size = u32(at + 4);
        // A chunk that claims more bytes than the file has ends the walk and leads to the error
        // below.
        if (at + 8 + size > bytes.size()) break;
        if (id == "fmt ") {
            // Offsets count from the chunk header, whose tag and size take 8 bytes: encoding at 8,
            // channels at 10, sample rate at 12, bits per sample at 22.
            format_ok = size >= 16 && u16(at + 8) == 1 && u16(at + 10) == 1 &&
                        u32(at + 12) == 16000 && u16(at + 22) == 16;
        } else if (id == "data") {
            if (!format_ok) break;
            std::vector<float> samples(size / 2);
            for (size_t i = 0; i < samples.size(); ++i)
                samples[i] =
                    static_cast<float>(static_cast<int16_t>(u16(at + 8 + 2 * i))) / 32768.0f;
            return samples;
        }
        // Chunks are padded to an even length that their size field leaves out: a size of 5
        // advances by 8 + 5 + 1 = 14.
        at += 8 + size + (size & 1);
    }
    throw std::runtime_error("not a 16-bit PCM mono 16 kHz WAV file: " + path.string());
}

}  // namespace tesk::testing
