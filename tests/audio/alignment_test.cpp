// The alignment the capture tests judge lost blocks by: a recording that is
// the source delayed, nothing lost, must be found at its lag.
#include <gtest/gtest.h>

#include "audio_test_support.h"
#include "support/prerequisite.h"

namespace tesk::testing {
namespace {

const std::filesystem::path CLIP = "/usr/share/pocketsphinx/test/data/librivox/sense_and_sensibility_01_austen_64kb-0880.wav";

TEST(AlignmentTest, ADelayedCopyIsFoundAtItsLagWhereverTheCoarseEnvelopePeaks) {
    TESK_REQUIRE(std::filesystem::exists(CLIP), "pocketsphinx-testdata is not installed");
    // The sentence, a second's pause, the sentence again: what the capture
    // test plays. At 357 and 518 samples the envelopes' best match is two
    // and more blocks away from the true lag.
    const std::vector<float> sentence = read_wav(CLIP);
    std::vector<float> spoken = sentence;
    spoken.resize(spoken.size() + 16000, 0.0f);
    spoken.insert(spoken.end(), sentence.begin(), sentence.end());
    constexpr long SPAN = 600;
    for (const long lag : {0L, 120L, 357L, 518L, SPAN}) {
        SCOPED_TRACE(lag);
        std::vector<float> captured(static_cast<size_t>(lag), 0.0f);
        captured.insert(captured.end(), spoken.begin(), spoken.end());
        captured.resize(spoken.size() + SPAN, 0.0f);
        const Alignment aligned = align(spoken, captured, 0, SPAN);
        EXPECT_EQ(aligned.lag, lag);
        EXPECT_GT(aligned.correlation, 0.999);
    }
}

}  // namespace
}  // namespace tesk::testing
