/*
 * Generates the token sequence that follows a prompt, either greedily or as the best of several
 * random samples. The prompt is run through the decoder once; each hypothesis then continues from
 * its own copy of that primed state, feeding every chosen token back in until the end token or the
 * limit. Hypotheses run one after another and draw from the same random generator, so their order
 * affects the result. A stop request leaves through an exception, and no partial result is
 * returned.
 */
#include "whisper/generate.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "whisper/cancelled.h"

namespace tesk::whisper {

namespace {

constexpr float NEG_INF = -std::numeric_limits<float>::infinity();

// log_softmax in place.
void log_softmax(std::vector<float>& logits) {
    // Subtracting the maximum keeps every exponent at or below 0, so exp cannot overflow.
    // Suppressed entries add 0 to the sum and stay at minus infinity.
    const float maximum = *std::max_element(logits.begin(), logits.end());
    double sum = 0.0;
    for (const float value : logits) sum += std::exp(static_cast<double>(value) - maximum);
    const auto log_sum = static_cast<float>(maximum + std::log(sum));
    for (auto& value : logits) value -= log_sum;
}

int32_t pick(const std::vector<float>& log_probs, float temperature, std::mt19937_64& random) {
    // On a tie the lowest id wins, and the random generator is not advanced.
    if (temperature <= 0.0f)
        return static_cast<int32_t>(std::max_element(log_probs.begin(), log_probs.end()) -
                                    log_probs.begin());
    // Sampling from the whole distribution (no top-k), sharpened or flattened
    // by the temperature; the score still uses the unscaled log-probability.
    const float maximum = *std::max_element(log_probs.begin(), log_probs.end());
    // Weights are relative to the likeliest token, which gets 1. At temperature 0.5 a token half
    // as likely gets 0.25, at temperature 1 it gets 0.5; suppressed tokens get 0 and are never
    // drawn.
    std::vector<double> weights(log_probs.size());
    for (size_t i = 0; i < log_probs.size(); ++i)
        weights[i] = std::exp((static_cast<double>(log_probs[i]) - maximum) / temperature);
    std::discrete_distribution<int32_t> distribution(weights.begin(), weights.end());
    return distribution(random);
}

// The state is taken by value, so the tokens of one hypothesis never reach the cache of the next.
Generation continue_from(const Model& model, DecoderState state, int32_t start_token,
                         int max_new_tokens, float temperature, std::mt19937_64& random,
                         const std::stop_token& stop) {
    Generation result;
    int32_t previous = start_token;
    for (int step = 0; step < max_new_tokens; ++step) {
        throw_if_stopped(stop);
        const auto hidden = state.forward(std::span(&previous, 1));
        auto logits = state.logits(hidden.data());
        for (const auto id : model.suppress_tokens) logits[id] = NEG_INF;
        if (step == 0)
            for (const auto id : model.suppress_tokens_begin) logits[id] = NEG_INF;
        log_softmax(logits);
        const int32_t token = pick(logits, temperature, random);
        // Added before the end check, so the end token's log-probability counts in the sum
        // although the token is not stored.
        result.sum_logprob += logits[token];
        if (token == model.tokens.eot) return result;
        result.tokens.push_back(token);
        previous = token;
    }
    result.reached_limit = true;
    return result;
}

// The length-normalised score CTranslate2 ranks sampled hypotheses by.
double normalised_score(const Generation& generation) {
    // A sequence that ends at once has no length to divide by. Otherwise -6 over 3 tokens scores
    // -2 and beats -5 over 2 tokens, which scores -2.5.
    if (generation.tokens.empty()) return generation.sum_logprob;
    return generation.sum_logprob / static_cast<double>(generation.tokens.size());
}

}  // namespace

Generation generate(const Model& model, const std::shared_ptr<const CrossCache>& cross,
                    std::span<const int32_t> prompt, float temperature, int best_of,
                    std::mt19937_64& random, int token_limit, std::stop_token stop) {
    const auto sot = std::find(prompt.begin(), prompt.end(), model.tokens.sot);
    // Priming runs all but the last token, so a prompt needs at least two for there to be a hidden
    // state to read.
    if (prompt.size() < 2 || sot == prompt.end())
        throw std::invalid_argument("the decoder prompt lacks <|startoftranscript|>");
    const auto sot_index = static_cast<size_t>(sot - prompt.begin());

    // All prompt tokens but the last one prime the cache; the last one starts
    // generation. The no-speech probability comes from the unfiltered logits
    // at the start-of-transcript position.
    DecoderState state(model, cross);
    const auto hidden = state.forward(prompt.first(prompt.size() - 1));
    auto sot_logits = state.logits(&hidden[sot_index * model.dims.d_model]);
    softmax(sot_logits.data(), static_cast<int>(sot_logits.size()));
    const float no_speech_prob = sot_logits[model.tokens.no_speech];

    const int primed = static_cast<int>(prompt.size()) - 1;
    // Each step feeds one token, the first being the last prompt token, so the free positions
    // equal the possible steps: 448 positions with 4 primed leave 444.
    const int max_new_tokens = std::min(
        {token_limit, MAX_DECODER_LENGTH / 2, model.dims.decoder_positions - primed});
    // Without randomness every hypothesis would be identical, so one is enough. A best_of below 1
    // counts as 1.
    const int hypotheses = temperature > 0.0f ? std::max(1, best_of) : 1;
    Generation best;
    for (int h = 0; h < hypotheses; ++h) {
        auto candidate =
            continue_from(model, state, prompt.back(), max_new_tokens, temperature, random, stop);
        // The first candidate is taken unconditionally, as best holds no real score yet; a later
        // one must be strictly better.
        if (h == 0 || normalised_score(candidate) > normalised_score(best))
            best = std::move(candidate);
    }
    // Set last, because moving a candidate into best replaces the whole object.
    best.no_speech_prob = no_speech_prob;
    return best;
}

}  // namespace tesk::whisper
