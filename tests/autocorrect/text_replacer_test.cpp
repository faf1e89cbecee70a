#include "autocorrect/text_replacer.h"

#include <gtest/gtest.h>

#include "platform/headless/headless_keyboard.h"

namespace tesk::autocorrect {
namespace {

using platform::HeadlessKeyboard;
using platform::PostedKeyEvent;

// The posted events and pauses of one replacement as one line of tokens:
// "B" a Backspace pair, "<c>" a Unicode pair typing c, "|1" and "|2" pauses
// of one and two units.
std::string timeline(const char* old_word, const char* new_word, const char* trigger) {
    HeadlessKeyboard keyboard;
    std::string line;
    size_t consumed = 0;
    const auto take_events = [&] {
        const auto posted = keyboard.posted();
        for (; consumed < posted.size(); consumed += 2) {
            const PostedKeyEvent& down = posted[consumed];
            EXPECT_LT(consumed + 1, posted.size()) << "an event without its pair";
            if (consumed + 1 >= posted.size()) break;
            const PostedKeyEvent& up = posted[consumed + 1];
            // Every event, down and up, carries the marker and no modifier.
            EXPECT_EQ(down.marker, MARKER_VALUE);
            EXPECT_EQ(up.marker, MARKER_VALUE);
            EXPECT_EQ(down.flags | up.flags, 0u);
            EXPECT_TRUE(down.key_down);
            EXPECT_FALSE(up.key_down);
            EXPECT_EQ(down.kind, up.kind);
            if (down.kind == PostedKeyEvent::Kind::key) {
                EXPECT_EQ(down.key_code, _VK_DELETE);
                EXPECT_EQ(up.key_code, _VK_DELETE);
                line += "B";
            } else {
                EXPECT_EQ(down.text, up.text);
                line += "<" + down.text + ">";
            }
        }
    };
    ReplacerOptions options;
    options.pause = [&](std::chrono::microseconds duration) {
        take_events();
        line += "|" + std::to_string(duration / _KEY_DELAY);
    };
    replace_word(keyboard, old_word, new_word, trigger, options);
    take_events();
    return line;
}

TEST(TextReplacerTest, EventsAndPausesOfEachReplacement) {
    const std::tuple<const char*, const char*, const char*, const char*> cases[] = {
        // A 3-letter word ended by a space: four Backspaces, a pause after the fourth.
        {"teh", "the", " ", "BBBB|1|2<t>|1<h>|1<e>|1< >|1"},
        // Eight Backspaces pause after the fourth and the eighth.
        {"recieve", "receive", " ", "BBBB|1BBBB|1|2<r>|1<e>|1<c>|1<e>|1<i>|1<v>|1<e>|1< >|1"},
        // No trigger: only the word is deleted and nothing follows it.
        {"teh", "the", "", "BBB|2<t>|1<h>|1<e>|1"},
        // A longer trigger counts character by character and comes back in order.
        {"teh", "the", ".\"", "BBBB|1B|2<t>|1<h>|1<e>|1<.>|1<\">|1"},
        // Lengths are in characters; one event per character, even outside the BMP.
        {"caf\u00e9", "ok", "\u2014", "BBBB|1B|2<o>|1<k>|1<\u2014>|1"},
        {"x\U0001F600y", "\U0001F600", "\r", "BBBB|1|2<\U0001F600>|1<\r>|1"},
        // A shorter or longer replacement is typed whole.
        {"abc", "abcdefgh", "\t", "BBBB|1|2<a>|1<b>|1<c>|1<d>|1<e>|1<f>|1<g>|1<h>|1<\t>|1"},
    };
    for (const auto& [old_word, new_word, trigger, expected] : cases) {
        EXPECT_EQ(timeline(old_word, new_word, trigger), expected)
            << old_word << " -> " << new_word;
    }
}

TEST(TextReplacerTest, RealPausesSeparateTheEvents) {
    HeadlessKeyboard keyboard;
    replace_word(keyboard, "hello", "world", " ");  // default pauses: real sleeps
    const auto posted = keyboard.posted();
    ASSERT_EQ(posted.size(), 2u * (6 + 5 + 1));
    const auto gap = [&](size_t after) {
        return posted[after + 1].posted_at - posted[after].posted_at;
    };
    // Only lower bounds: a loaded machine may stretch any gap.
    EXPECT_GE(gap(7), _KEY_DELAY);       // after the fourth Backspace pair
    EXPECT_GE(gap(11), 2 * _KEY_DELAY);  // before the first character
    EXPECT_GE(gap(13), _KEY_DELAY);      // after each character pair
    EXPECT_GE(posted.back().posted_at - posted.front().posted_at, 8 * _KEY_DELAY);
}

TEST(TextReplacerTest, ARefusedEventIsRaised) {
    HeadlessKeyboard keyboard;
    keyboard.set_posting_succeeds(false);
    EXPECT_THROW(replace_word(keyboard, "teh", "the"), ReplacementError);
    EXPECT_TRUE(keyboard.posted().empty());
}

}  // namespace
}  // namespace tesk::autocorrect
