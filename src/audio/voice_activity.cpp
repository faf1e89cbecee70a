/*
 * Cuts incoming samples into fixed frames, measures each frame's level and compares it with a
 * moving noise floor. Positions are counted in whole frames from the first sample fed, so samples
 * must arrive in order and without gaps.
 */
#include "audio/voice_activity.h"

#include <algorithm>
#include <cmath>

#include "core/config.h"

namespace tesk::audio {

namespace {

constexpr double FRAME_S = static_cast<double>(VoiceActivity::FRAME_SAMPLES) / config::SAMPLE_RATE;

double level_dbfs(std::span<const float> frame) {
    double energy = 0.0;
    for (const float sample : frame) energy += static_cast<double>(sample) * sample;
    // The floor of the logarithm keeps digital silence finite.
    return 10.0 * std::log10(std::max(energy / static_cast<double>(frame.size()), 1e-12));
}

}  // namespace

void VoiceActivity::feed(std::span<const float> samples) {
    _seen += samples.size();
    while (!samples.empty()) {
        const size_t taken = std::min(samples.size(), FRAME_SAMPLES - _filled);
        std::copy_n(samples.begin(), taken, _frame + _filled);
        _filled += taken;
        samples = samples.subspan(taken);
        if (_filled == FRAME_SAMPLES) {
            take_frame(level_dbfs(_frame));
            _filled = 0;
        }
    }
}

void VoiceActivity::take_frame(double level_db) {
    // The first frame sets the floor to its own level, so it can't count as speech. Later the
    // floor rises at most 0.06 dB per 20 ms frame, so a steady noise 12 dB above it stops counting
    // after about two seconds.
    _floor_db = _frames == 0 ? level_db : std::min(level_db, _floor_db + FLOOR_RISE_DB_PER_S * FRAME_S);
    ++_frames;
    if (level_db >= MIN_SPEECH_DBFS && level_db >= _floor_db + SPEECH_ABOVE_FLOOR_DB)
        _speech_end = _frames * FRAME_SAMPLES;
}

double VoiceActivity::trailing_quiet_s() const {
    return static_cast<double>(_frames * FRAME_SAMPLES - _speech_end) / config::SAMPLE_RATE;
}

}  // namespace tesk::audio
