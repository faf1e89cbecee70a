#pragma once
// Token generation for one window: the prompt, the no-speech probability,
// then greedy (temperature 0) or sampled continuation with the suppression
// rules, as CTranslate2 runs Whisper. Any thread; one call per window.

#include <cstdint>
#include <memory>
#include <random>
#include <span>
#include <stop_token>
#include <vector>

#include "whisper/decoder.h"
#include "whisper/model.h"
#include "whisper/token_rules.h"

namespace tesk::whisper {

struct Generation {
    std::vector<int32_t> tokens;  // generated ids without the closing <|endoftext|>
    double sum_logprob = 0.0;  // log-probabilities of every generated id, the closing one included
    float no_speech_prob = 0.0f;  // P(<|nospeech|>) at the <|startoftranscript|> position
    bool reached_limit = false;   // stopped by the token limit, not by <|endoftext|>

    // The average CTranslate2 and faster-whisper report: the sum over the
    // number of tokens plus one.
    double avg_logprob() const { return sum_logprob / (static_cast<double>(tokens.size()) + 1.0); }
};

// Generates from `prompt` (which holds <|startoftranscript|> and ends with the
// last task token). With temperature 0 one greedy hypothesis; otherwise
// `best_of` sampled hypotheses of which the one with the best length-normalised
// score is returned. At most `token_limit` tokens are generated, and never
// more than half the decoder's length or the positions the prompt leaves.
// Throws Cancelled (cancelled.h) between tokens once `stop` is asked to stop.
Generation generate(const Model& model, const std::shared_ptr<const CrossCache>& cross,
                    std::span<const int32_t> prompt, float temperature, int best_of,
                    std::mt19937_64& random, int token_limit = MAX_DECODER_LENGTH / 2,
                    std::stop_token stop = {});

}  // namespace tesk::whisper
