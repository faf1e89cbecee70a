#pragma once
// The language the user writes in, as far as the autocorrect engine knows:
// its dictionary is English, so it corrects nothing while it is another one.

namespace tesk::autocorrect {

enum class TypingLanguage { english, other };

}  // namespace tesk::autocorrect
