/*
 * Drops a trailing ".en" from a model name as plain text, without checking that the resulting
 * model exists.
 */
#include "speech/language_choice.h"

namespace tesk::speech {

std::string multilingual_counterpart(const std::string& model_name) {
    constexpr std::string_view ENGLISH_ONLY_SUFFIX = ".en";
    if (model_name.ends_with(ENGLISH_ONLY_SUFFIX))
        return model_name.substr(0, model_name.size() - ENGLISH_ONLY_SUFFIX.size());
    return model_name;
}

}  // namespace tesk::speech
