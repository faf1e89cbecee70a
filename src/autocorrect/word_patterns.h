#pragma once
// The two patterns that keep the spell checker away from words that are not
// prose: links, mail addresses and paths (_SKIP_RE, searched anywhere), and
// numbers, times and sizes (_NUM_RE, the whole word). Compiled once; any
// thread.

#include <memory>
#include <string_view>

namespace tesk::autocorrect {

// A compiled PCRE2 pattern over UTF-8 with Unicode character classes (\d is
// any decimal digit, as in Python). Invalid UTF-8 in a subject never matches.
class WordPattern {
  public:
    // Throws std::invalid_argument when `pattern` does not compile.
    explicit WordPattern(std::string_view pattern);
    ~WordPattern();
    WordPattern(const WordPattern&) = delete;
    WordPattern& operator=(const WordPattern&) = delete;

    // Whether the pattern matches somewhere in `text`.
    bool search(std::string_view text) const;
    // Whether the pattern matches at the start of `text` (Python's re.match;
    // the pattern's own anchors decide the rest).
    bool matches(std::string_view text) const;

  private:
    bool run(std::string_view text, bool anchored) const;
    struct Code;
    std::unique_ptr<Code> code_;
};

// "://|@|\.com|\.org|\.net|\.io|\.dev|\.app|\.co|/|\\", case-sensitive.
const WordPattern& _SKIP_RE();
// "^[\d.,:x]+$".
const WordPattern& _NUM_RE();

}  // namespace tesk::autocorrect
