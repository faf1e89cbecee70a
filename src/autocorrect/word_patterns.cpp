/*
 * Wraps PCRE2 in a small class that compiles a pattern once and then answers yes or no for a text.
 * Both queries go through one matching routine and differ only in whether the match must begin at
 * the start. Two shared patterns are built on first use.
 */
#include "autocorrect/word_patterns.h"

// Must come before the include: pcre2.h uses it to map the generic names to the 8-bit functions.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <array>
#include <stdexcept>
#include <string>

namespace tesk::autocorrect {

struct WordPattern::Code {
    pcre2_code* code = nullptr;
    ~Code() { pcre2_code_free(code); }
};

WordPattern::WordPattern(std::string_view pattern) : code_(std::make_unique<Code>()) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    code_->code =
        pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                      PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &error, &offset, nullptr);
    if (!code_->code) {
        std::array<PCRE2_UCHAR, 256> message{};
        pcre2_get_error_message(error, message.data(), message.size());
        throw std::invalid_argument("bad pattern: " +
                                    std::string(reinterpret_cast<const char*>(message.data())));
    }
    // Without JIT the interpreter still answers correctly, only slower.
    pcre2_jit_compile(code_->code, PCRE2_JIT_COMPLETE);
}

// Defined here because destroying the unique_ptr needs the complete Code type, which the header
// only declares.
WordPattern::~WordPattern() = default;

bool WordPattern::search(std::string_view text) const {
    return run(text, false);
}

bool WordPattern::matches(std::string_view text) const {
    return run(text, true);
}

// Match data is created for each call, so concurrent calls share only the compiled pattern, which
// matching does not modify.
bool WordPattern::run(std::string_view text, bool anchored) const {
    std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> data(
        pcre2_match_data_create_from_pattern(code_->code, nullptr), &pcre2_match_data_free);
    if (!data) throw std::bad_alloc();
    const int rc = pcre2_match(code_->code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(),
                               0, anchored ? PCRE2_ANCHORED : 0, data.get(), nullptr);
    // Negative codes cover both "no match" and matching errors, so an error reads as no match.
    return rc >= 0;
}

const WordPattern& _SKIP_RE() {
    static const WordPattern pattern(R"(://|@|\.com|\.org|\.net|\.io|\.dev|\.app|\.co|/|\\)");
    return pattern;
}

// "10:30" and "1920x1080" match, "3rd" does not.
const WordPattern& _NUM_RE() {
    static const WordPattern pattern(R"(^[\d.,:x]+$)");
    return pattern;
}

}  // namespace tesk::autocorrect
