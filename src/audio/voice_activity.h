#pragma once
// Where the speaker is talking in a recording as it grows: the level of
// each 20 ms frame against the quietest level the recording has shown so
// far. Meant for deciding whether the speaker has paused, never for cutting
// audio. One owner thread; plain data otherwise.

#include <cstddef>
#include <span>

namespace tesk::audio {

class VoiceActivity {
  public:
    static constexpr size_t FRAME_SAMPLES = 320;  // 20 ms at 16 kHz
    // A frame this far above the floor is speech. Low on purpose: a breath or
    // a soft last syllable counts, so a pause is never found inside a word.
    static constexpr double SPEECH_ABOVE_FLOOR_DB = 6.0;
    // Below this a frame is never speech, however quiet the floor (digital
    // silence would otherwise make any hiss speech).
    static constexpr double MIN_SPEECH_DBFS = -55.0;
    // How fast the floor climbs back when the room gets louder; it falls at
    // once to any quieter frame.
    static constexpr double FLOOR_RISE_DB_PER_S = 3.0;

    // Takes samples in order; a partial frame waits for the next call.
    void feed(std::span<const float> samples);

    // Samples taken so far, partial frame included.
    size_t samples_seen() const { return _seen; }
    // Whether any frame has been speech.
    bool heard_speech() const { return _speech_end > 0; }
    // The sample just after the last speech frame; 0 when none was heard.
    size_t speech_end() const { return _speech_end; }
    // Seconds of whole frames since the last speech frame (since the start
    // when none was heard).
    double trailing_quiet_s() const;

  private:
    void take_frame(double level_db);

    float _frame[FRAME_SAMPLES] = {};
    size_t _filled = 0;
    size_t _seen = 0;
    size_t _frames = 0;
    size_t _speech_end = 0;
    double _floor_db = 0.0;  // meaningful once a frame has been taken
};

}  // namespace tesk::audio
