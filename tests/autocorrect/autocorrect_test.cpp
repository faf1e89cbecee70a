// The engine driven the way a user drives it: key presses through the
// headless keyboard, the front application through the headless workspace,
// the real vocabulary store, a small dictionary (and once the English one).

#include "autocorrect/autocorrect.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include "autocorrect/dictionary_file.h"
#include "autocorrect/reference_distance.h"
#include "core/config.h"
#include "core/json_file.h"
#include "core/logging.h"
#include "core/resources.h"
#include "core/utf8_text.h"
#include "fakes/http_server.h"
#include "platform/headless/headless_keyboard.h"
#include "platform/headless/headless_main_loop.h"
#include "platform/headless/headless_workspace.h"
#include "speech/vocabulary.h"

namespace tesk::autocorrect {
namespace {

using platform::KeyEvent;
using namespace std::chrono_literals;

const platform::RunningApplication EDITOR{"org.gnome.TextEditor", "Text Editor", 100, 1};
const platform::RunningApplication TERMINAL{"com.apple.Terminal", "Terminal", 200, 2};

KeyEvent key(std::string characters, std::uint16_t key_code = 0, std::uint64_t flags = 0,
             std::int64_t marker = 0) {
    KeyEvent event;
    event.key_code = key_code;
    event.flags = flags;
    event.characters = std::move(characters);
    event.marker = marker;
    return event;
}

// What a replacement posted: Backspace presses and the text typed.
struct Replacement {
    int backspaces = 0;
    std::string typed;
    bool operator==(const Replacement&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Replacement& r) {
    return out << r.backspaces << " backspaces, then '" << r.typed << "'";
}

class AutocorrectEngineTest : public ::testing::Test {
  protected:
    void SetUp() override {
        tesk::testing::use_fresh_home();
        speech::save_vocabulary(speech::_DEFAULT_VOCABULARY());  // the store caches across tests
        workspace_->set_frontmost(EDITOR);
        options_.show_typed_words = true;  // the lines below name the words
        options_.dictionary_path = testing::write_dictionary({
            {"the", 23135851162},
            {"world", 500000000},
            {"hello", 300000000},
            {"game", 90000000},
            {"dog", 80000000},
            {"elephant", 9000000},
            {"caf\u00e9", 5000000},
        });
    }

    void TearDown() override {
        engine_.reset();
        // Replacements run on detached threads: let the last one finish
        // before the next test starts.
        while (!settled()) {
        }
    }

    AutocorrectEngine& engine(std::string mode = "balanced",
                              std::vector<std::string> excluded = {}) {
        engine_ = std::make_unique<AutocorrectEngine>(keyboard_, workspace_, main_loop_, std::move(mode),
                                                      std::move(excluded), options_);
        return *engine_;
    }

    // Starts the engine and returns what it printed.
    std::string start(AutocorrectEngine& e) {
        ::testing::internal::CaptureStdout();
        e.start();
        return ::testing::internal::GetCapturedStdout();
    }

    void type(const std::string& text) {
        for (const char32_t c : utf8_to_code_points(text)) {
            const std::uint16_t code = c == U' ' ? 49 : c == U'\r' ? 36 : c == U'\t' ? 48 : 0;
            keyboard_->inject(key(utf8_from_code_points(std::u32string(1, c)), code));
        }
    }

    void backspace(int times = 1) {
        for (int i = 0; i < times; ++i) keyboard_->inject(key("\x7f", _VK_DELETE));
    }

    // Types `text` and returns the standard output it caused. When that
    // announced a correction, waits until its replacement has been posted,
    // as a person typing would (replacements are not ordered between them).
    std::string typed(const std::string& text) {
        return pressed([&] { type(text); });
    }

    std::string pressed(const KeyEvent& event) {
        return pressed([&] { keyboard_->inject(event); });
    }

    std::string pressed(const std::function<void()>& keys) {
        const size_t before = keyboard_->posted().size();
        ::testing::internal::CaptureStdout();
        keys();
        std::string output = ::testing::internal::GetCapturedStdout();
        if (!output.empty() && keyboard_->tap_running()) {
            // Under load the replacer can pause longer than the settling time
            // between its keys, so first wait for the announced text itself.
            const auto replacement = announced_replacement(output);
            for (auto waited = 0ms; waited < 10s; waited += 5ms) {
                if (keyboard_->posted().size() > before &&
                    typed_since(before).find(replacement) != std::string::npos && settled())
                    break;
                std::this_thread::sleep_for(5ms);
            }
        }
        return output;
    }

    // "… → 'replacement'" of the last correction line; empty without one.
    static std::string announced_replacement(const std::string& output) {
        const std::string arrow = "\u2192 '";
        const auto begin = output.rfind(arrow);
        if (begin == std::string::npos) return "";
        const auto start = begin + arrow.size();
        const auto end = output.find("'\n", start);
        return output.substr(start, end == std::string::npos ? std::string::npos : end - start);
    }

    // The characters posted after the first `skip` events.
    std::string typed_since(size_t skip) {
        std::string text;
        const auto events = keyboard_->posted();
        for (size_t i = skip; i < events.size(); ++i) {
            if (events[i].key_down && events[i].kind == platform::PostedKeyEvent::Kind::unicode) text += events[i].text;
        }
        return text;
    }

    // The replacements posted so far. Every posted event carries the marker;
    // a replacement ends where the next run of Backspaces begins.
    std::vector<Replacement> replacements() {
        std::vector<Replacement> found;
        bool typing = false;
        for (const auto& event : keyboard_->posted()) {
            EXPECT_EQ(event.marker, MARKER_VALUE);
            if (!event.key_down) continue;
            if (event.kind == platform::PostedKeyEvent::Kind::key) {
                if (found.empty() || typing) found.emplace_back();
                typing = false;
                ++found.back().backspaces;
            } else {
                typing = true;
                found.back().typed += event.text;
            }
        }
        return found;
    }

    bool settled() {
        const size_t before = keyboard_->posted().size();
        std::this_thread::sleep_for(20ms);
        return keyboard_->posted().size() == before;
    }

    std::shared_ptr<platform::HeadlessKeyboard> keyboard_ =
        std::make_shared<platform::HeadlessKeyboard>();
    std::shared_ptr<platform::HeadlessWorkspace> workspace_ =
        std::make_shared<platform::HeadlessWorkspace>();
    std::shared_ptr<platform::HeadlessMainLoop> main_loop_ = std::make_shared<platform::HeadlessMainLoop>();
    AutocorrectOptions options_;
    std::unique_ptr<AutocorrectEngine> engine_;
};

TEST_F(AutocorrectEngineTest, StartsAndStopsOnceEach) {
    AutocorrectEngine& e = engine();
    EXPECT_FALSE(e.running());
    EXPECT_EQ(start(e), "[autocorrect] Started (mode=balanced, dist=2)\n");
    EXPECT_TRUE(e.running());
    EXPECT_TRUE(keyboard_->tap_running());
    EXPECT_EQ(workspace_->observer_count(), 1u);
    EXPECT_EQ(start(e), "");  // already running
    ::testing::internal::CaptureStdout();
    e.stop();
    e.stop();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[autocorrect] Stopped\n");
    EXPECT_FALSE(e.running());
    EXPECT_FALSE(keyboard_->tap_running());
    EXPECT_EQ(workspace_->observer_count(), 0u);
}

TEST_F(AutocorrectEngineTest, AMisspeltWordIsReplacedWithItsBoundaryKept) {
    AutocorrectEngine& e = engine();
    start(e);
    EXPECT_EQ(typed("wrold "), "[autocorrect] 'wrold' \u2192 'world'\n");
    EXPECT_EQ(typed("Helo."), "[autocorrect] 'Helo' \u2192 'Hello'\n");
    EXPECT_EQ(typed("TEH\r"), "[autocorrect] 'TEH' \u2192 'THE'\n");
    keyboard_->inject(key("dgo"));  // a key press producing several characters counts the first
    keyboard_->inject(key("g"));
    keyboard_->inject(key("o"));
    EXPECT_EQ(pressed(key("\x03", _VK_ENTER)), "[autocorrect] 'dgo' \u2192 'dog'\n");
    EXPECT_EQ(typed("dgo\t"), "[autocorrect] 'dgo' \u2192 'dog'\n");
    EXPECT_EQ(replacements(),
              (std::vector<Replacement>{
                  {6, "world "}, {5, "Hello."}, {4, "THE\r"}, {4, "dog\x03"}, {4, "dog\t"}}));
}

TEST_F(AutocorrectEngineTest, WordsAreLeftAloneWhileTheLanguageIsNotEnglish) {
    AutocorrectEngine& e = engine();
    start(e);
    e.set_typing_language(TypingLanguage::other);
    EXPECT_EQ(typed("wrold "), "");
    EXPECT_EQ(typed("docket "), "");  // the user's vocabulary corrections too
    EXPECT_TRUE(replacements().empty());
    e.set_typing_language(TypingLanguage::english);
    EXPECT_EQ(typed("wrold "), "[autocorrect] 'wrold' \u2192 'world'\n");
}

// By default the output says that a correction happened and never which
// words: neither a spell-checker nor a vocabulary correction reaches standard
// output or the log, while the replacement itself is unchanged.
TEST_F(AutocorrectEngineTest, WithoutTheDebugSwitchNoTypedWordIsShown) {
    options_.show_typed_words = false;
    const std::filesystem::path log_dir = tesk::testing::make_temp_dir();
    logging::install_log_writers(log_dir);
    AutocorrectEngine& e = engine();
    std::string output = start(e);
    output += typed("wrold ");
    output += typed("docket ");  // the vocabulary's "docket" -> "Docker"
    ::testing::internal::CaptureStdout();
    e.stop();
    output += ::testing::internal::GetCapturedStdout();
    logging::remove_log_writers();

    EXPECT_EQ(output,
              "[autocorrect] Started (mode=balanced, dist=2)\n"
              "[autocorrect] Corrected a word\n"
              "[autocorrect] Corrected a word\n"
              "[autocorrect] Stopped\n");
    EXPECT_EQ(replacements(), (std::vector<Replacement>{{6, "world "}, {7, "Docker "}}));
    const std::string log = read_file(log_dir / "app.log").value_or("");
    for (const char* word : {"wrold", "world", "docket", "Docker"}) {
        EXPECT_EQ(log.find(word), std::string::npos) << word << " in the log";
    }
}

TEST_F(AutocorrectEngineTest, CharactersCountAsCodePoints) {
    AutocorrectEngine& e = engine();
    start(e);
    EXPECT_EQ(typed("cafe "), "[autocorrect] 'cafe' \u2192 'caf\u00e9'\n");
    EXPECT_EQ(replacements(), (std::vector<Replacement>{{5, "caf\u00e9 "}}));
}

TEST_F(AutocorrectEngineTest, OneBackspaceRightAfterACorrectionUndoesItForGood) {
    AutocorrectEngine& e = engine();
    start(e);
    EXPECT_NE(typed("wrold "), "");
    backspace();
    EXPECT_EQ(typed("wrold "), "");
    EXPECT_EQ(typed("WROLD "), "");
    // The ignore list outlives a stop.
    ::testing::internal::CaptureStdout();
    e.stop();
    e.start();
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(typed("Wrold "), "");
    EXPECT_EQ(typed("helo "), "[autocorrect] 'helo' \u2192 'hello'\n");
}

TEST_F(AutocorrectEngineTest, ThirdBackspaceAfterTwoCharactersUndoes) {
    AutocorrectEngine& e = engine();
    start(e);
    typed("wrold ");
    type("ab");
    backspace(2);  // empties the buffer, the correction stays armed
    EXPECT_EQ(typed("wrold "), "[autocorrect] 'wrold' \u2192 'world'\n");
    type("ab");
    backspace(3);
    EXPECT_EQ(typed("wrold "), "");
}

TEST_F(AutocorrectEngineTest, ASecondSpaceKeepsTheCorrectionArmed) {
    AutocorrectEngine& e = engine();
    start(e);
    typed("wrold  ");  // the second space finds an empty buffer
    backspace(2);      // the first deletes that space, the second undoes
    EXPECT_EQ(typed("wrold "), "");
}

TEST_F(AutocorrectEngineTest, ShortWordsEndTheUndoWindow) {
    AutocorrectEngine& e = engine();
    start(e);
    typed("wrold ");
    EXPECT_EQ(typed("ab "), "");
    backspace(2);  // nothing armed any more
    EXPECT_EQ(typed("wrold "), "[autocorrect] 'wrold' \u2192 'world'\n");
}

TEST_F(AutocorrectEngineTest, BackspaceInsideAWordEditsTheBuffer) {
    AutocorrectEngine& e = engine();
    start(e);
    type("wrolx");
    backspace();
    EXPECT_EQ(typed("d "), "[autocorrect] 'wrold' \u2192 'world'\n");
}

TEST_F(AutocorrectEngineTest, ShortcutsNavigationAndEscapeDiscardTheWord) {
    const KeyEvent breakers[] = {
        key("z", 6, platform::FLAG_COMMAND),  // Command+Z
        key("\x01", 0, platform::FLAG_CONTROL),
        key("", 123),  // Left
        key("", 126),  // Up
        key("", 115),  // Home
        key("", 119),  // End
        key("\x1b", _VK_ESCAPE),
    };
    AutocorrectEngine& e = engine();
    start(e);
    for (const KeyEvent& breaker : breakers) {
        type("wro");
        keyboard_->inject(breaker);
        EXPECT_EQ(typed("ld "), "") << "key code " << breaker.key_code;
    }
    type("wro");
    keyboard_->inject(key("", 56, platform::FLAG_SHIFT));  // a key with no character
    EXPECT_NE(typed("ld "), "");
}

TEST_F(AutocorrectEngineTest, OptionCharactersNeitherEndNorExtendTheWord) {
    AutocorrectEngine& e = engine();
    start(e);
    type("wr");
    keyboard_->inject(key("\u2248", 7, platform::FLAG_OPTION));  // Option+X
    keyboard_->inject(key(" ", 49, platform::FLAG_OPTION));
    EXPECT_EQ(typed("old "), "[autocorrect] 'wrold' \u2192 'world'\n");
}

// Digits or symbols make a word more likely a password or a code than a
// misspelling: such a word is left as typed, even when the vocabulary has it.
TEST_F(AutocorrectEngineTest, WordsWithDigitsOrSymbolsAreNeverCorrected) {
    speech::add_correction("p4ss", "pass");
    AutocorrectEngine& e = engine();
    start(e);
    for (const char* word : {"wr0ld", "wrold7", "w_rold", "wr*ld", "wrold\u00b2", "wr\u20acld", "p4ss"}) {
        const std::string typed_word = std::string(word) + " ";
        EXPECT_EQ(typed(typed_word), "") << word;
    }
    EXPECT_EQ(typed("caff\u00e9 "), "[autocorrect] 'caff\u00e9' \u2192 'caf\u00e9'\n") << "letters beyond ASCII";
    EXPECT_EQ(replacements(), (std::vector<Replacement>{{6, "caf\u00e9 "}}));
}

// The platform reports every focus change, also between fields of one
// application: what was typed before never joins what is typed after.
TEST_F(AutocorrectEngineTest, AFocusChangeStartsANewWord) {
    KeyEvent focus_changed;
    focus_changed.kind = KeyEvent::Kind::focus_changed;
    AutocorrectEngine& e = engine();
    start(e);
    type("wro");
    keyboard_->inject(focus_changed);
    EXPECT_EQ(typed("ld "), "");
    EXPECT_EQ(typed("wrold "), "[autocorrect] 'wrold' \u2192 'world'\n");
    // A Backspace in the next field does not undo the correction left behind.
    keyboard_->inject(focus_changed);
    backspace();
    EXPECT_EQ(typed("wrold "), "[autocorrect] 'wrold' \u2192 'world'\n");
}

// A held key repeated an unknown number of times: the word on screen is no
// longer the watched one, up to the next boundary.
TEST_F(AutocorrectEngineTest, AHeldKeyDropsTheWordUpToTheNextBoundary) {
    KeyEvent held;
    held.kind = KeyEvent::Kind::key_held;
    held.key_code = _VK_DELETE;
    AutocorrectEngine& e = engine();
    start(e);
    type("wroldxx");
    backspace();
    keyboard_->inject(held);
    EXPECT_EQ(typed("d "), "") << "in the middle of a word";
    keyboard_->inject(held);  // a held Backspace from the word's start eats into the word before
    EXPECT_EQ(typed("wrold "), "") << "at the start of a word";
    EXPECT_EQ(typed("wrold "), "[autocorrect] 'wrold' \u2192 'world'\n");
    // A held chord (the push-to-talk hotkey, say) repeats no typing of its own.
    held.flags = platform::FLAG_OPTION;
    keyboard_->inject(held);
    EXPECT_EQ(typed("wrold "), "[autocorrect] 'wrold' \u2192 'world'\n");
    EXPECT_EQ(replacements(), (std::vector<Replacement>{{6, "world "}, {6, "world "}}));
}

// Whether typing would reach a secret (a screen locker's grab) is asked only
// with a correction about to be typed, and then nothing is typed or shown.
TEST_F(AutocorrectEngineTest, TheSecretCheckComesOnlyBeforeACorrection) {
    AutocorrectEngine& e = engine();
    start(e);
    EXPECT_EQ(typed("hello world dog "), "");
    EXPECT_EQ(keyboard_->secret_checks(), 0);
    keyboard_->set_typing_a_secret(true);
    EXPECT_EQ(typed("wrold "), "");
    EXPECT_EQ(keyboard_->secret_checks(), 1);
    backspace();  // no correction was made, so there is none to undo
    keyboard_->set_typing_a_secret(false);
    EXPECT_EQ(typed("wrold "), "[autocorrect] 'wrold' \u2192 'world'\n");
    EXPECT_EQ(replacements(), (std::vector<Replacement>{{6, "world "}}));
}

TEST_F(AutocorrectEngineTest, OwnMarkedEventsAreIgnored) {
    AutocorrectEngine& e = engine();
    start(e);
    typed("wrold ");
    keyboard_->inject(
        key("\x7f", _VK_DELETE, 0, MARKER_VALUE));  // would undo if it were the user's
    type("wro");
    keyboard_->inject(key("x", 0, 0, MARKER_VALUE));
    keyboard_->inject(key(" ", 49, 0, MARKER_VALUE));
    EXPECT_EQ(typed("ld "), "[autocorrect] 'wrold' \u2192 'world'\n");
}

TEST_F(AutocorrectEngineTest, ExcludedApplicationsAreLeftAloneAndSwitchingClearsTheWord) {
    AutocorrectEngine& e = engine();
    workspace_->set_frontmost(TERMINAL);
    start(e);
    EXPECT_EQ(typed("wrold "), "");
    type("wro");  // not collected
    workspace_->set_frontmost(EDITOR, /*notify=*/true);
    EXPECT_EQ(typed("ld "), "");
    type("wro");
    workspace_->set_frontmost(platform::RunningApplication{"org.other", "Other", 3, 3}, true);
    EXPECT_EQ(typed("ld "), "");  // activation cleared the buffer
    EXPECT_EQ(typed("wrold "), "[autocorrect] 'wrold' \u2192 'world'\n");
    workspace_->set_frontmost(TERMINAL, true);
    EXPECT_EQ(typed("wrold "), "");
    workspace_->set_frontmost(std::nullopt, false);
    workspace_->set_frontmost(EDITOR, true);
    EXPECT_NE(typed("wrold "), "");
}

TEST_F(AutocorrectEngineTest, NoFrontApplicationIsNeverExcluded) {
    workspace_->set_frontmost(std::nullopt);
    AutocorrectEngine& e = engine("balanced", {""});  // even if someone lists the empty id
    start(e);
    EXPECT_EQ(typed("wrold "), "");
    AutocorrectEngine& f = engine("balanced", {"com.example"});
    start(f);
    EXPECT_NE(typed("wrold "), "");
}

TEST_F(AutocorrectEngineTest, DefaultExclusionsAreTheConfiguredApplications) {
    const std::set<std::string> expected(config::AUTOCORRECT_EXCLUDED_BUNDLES.begin(),
                                         config::AUTOCORRECT_EXCLUDED_BUNDLES.end());
    for (const std::string& id : expected)
        EXPECT_TRUE(default_excluded_applications().contains(id));
    AutocorrectEngine& e = engine("balanced", {"org.gnome.TextEditor"});  // a list replaces them
    start(e);
    EXPECT_EQ(typed("wrold "), "");
    workspace_->set_frontmost(TERMINAL, true);
    EXPECT_NE(typed("wrold "), "");
}

TEST_F(AutocorrectEngineTest, VocabularyCorrectionsComeFirstAsStored) {
    speech::add_correction("wrold", "W0rld Inc");
    AutocorrectEngine& e = engine();
    start(e);
    EXPECT_EQ(typed("WROLD "), "[autocorrect] 'WROLD' \u2192 'W0rld Inc'\n");
    EXPECT_EQ(typed("docket,"), "[autocorrect] 'docket' \u2192 'Docker'\n");  // a default entry
    // Read at every word, not at start.
    speech::add_correction("helo", "hullo");
    EXPECT_EQ(typed("helo "), "[autocorrect] 'helo' \u2192 'hullo'\n");
    EXPECT_EQ(replacements(),
              (std::vector<Replacement>{{6, "W0rld Inc "}, {7, "Docker,"}, {5, "hullo "}}));
}

TEST_F(AutocorrectEngineTest, OnlySingleLowerCaseVocabularyKeysFire) {
    Json vocabulary = speech::_DEFAULT_VOCABULARY();
    vocabulary["corrections"]["Wrold"] = "Capital";
    speech::save_vocabulary(vocabulary);
    AutocorrectEngine& e = engine();
    start(e);
    EXPECT_EQ(typed("get hub "), "");  // "get hub" → GitHub needs a space inside the word
    EXPECT_EQ(typed("Wrold "), "[autocorrect] 'Wrold' \u2192 'World'\n");  // the checker's answer
}

TEST_F(AutocorrectEngineTest, ACorrectionEqualToTheWordPostsNothing) {
    Json vocabulary = speech::_DEFAULT_VOCABULARY();
    vocabulary["corrections"]["wrold"] = "";
    speech::save_vocabulary(vocabulary);
    AutocorrectEngine& e = engine();
    start(e);
    EXPECT_EQ(typed("pandas "), "");  // default entry pandas → pandas
    EXPECT_EQ(typed("Pandas "), "[autocorrect] 'Pandas' \u2192 'pandas'\n");  // case counts
    EXPECT_EQ(typed("wrold "), "");  // an empty correction is none
    EXPECT_EQ(replacements(), (std::vector<Replacement>{{7, "pandas "}}));
}

TEST_F(AutocorrectEngineTest, VocabularyWordsReachTheCheckerAtTheNextStart) {
    AutocorrectEngine& e = engine();
    start(e);
    EXPECT_EQ(typed("tesseratc "), "");
    speech::set_boost_terms(Json::array({"Tesseract", "wrold"}));
    EXPECT_EQ(typed("tesseratc "), "");
    ::testing::internal::CaptureStdout();
    e.stop();
    e.start();
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(typed("tesseratc "), "[autocorrect] 'tesseratc' \u2192 'tesseract'\n");
    EXPECT_EQ(typed("wrold "), "");  // a known word is never corrected
}

TEST_F(AutocorrectEngineTest, SetModeRestartsWithThePreset) {
    AutocorrectEngine& e = engine();
    start(e);
    EXPECT_EQ(typed("elxphxnx "), "");  // three edits: beyond balanced
    ::testing::internal::CaptureStdout();
    e.set_mode("aggressive");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "[autocorrect] Stopped\n[autocorrect] Started (mode=aggressive, dist=3)\n");
    EXPECT_EQ(e.mode(), "aggressive");
    EXPECT_EQ(typed("elxphxnx "), "[autocorrect] 'elxphxnx' \u2192 'elephant'\n");

    ::testing::internal::CaptureStdout();
    e.set_mode("no such mode");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "[autocorrect] Stopped\n[autocorrect] Started (mode=no such mode, dist=2)\n");
    EXPECT_EQ(e.mode(), "no such mode");
    EXPECT_EQ(typed("elxphxnx "), "");
    EXPECT_EQ(typed("gxmx "), "[autocorrect] 'gxmx' \u2192 'game'\n");  // 2 edits ≤ 4 × 0.55
    EXPECT_EQ(typed("dxx "), "");                                       // 2 edits > 3 × 0.55

    ::testing::internal::CaptureStdout();
    e.stop();
    e.set_mode("accurate");  // stopped: only the preset changes
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[autocorrect] Stopped\n");
    EXPECT_FALSE(e.running());
    EXPECT_EQ(start(e), "[autocorrect] Started (mode=accurate, dist=1)\n");
    EXPECT_EQ(typed("gxmx "), "");
}

TEST_F(AutocorrectEngineTest, WithoutTheTapTheEngineStaysStoppedAndCanRetry) {
    keyboard_->set_tap_allowed(false);
    AutocorrectEngine& e = engine();
    EXPECT_EQ(start(e), "[autocorrect] Failed to create event tap \u2014 missing Accessibility?\n");
    EXPECT_FALSE(e.running());
    EXPECT_EQ(workspace_->observer_count(), 0u);
    EXPECT_EQ(start(e), "[autocorrect] Failed to create event tap \u2014 missing Accessibility?\n");
    EXPECT_EQ(workspace_->observer_count(), 0u);
    keyboard_->set_tap_allowed(true);
    EXPECT_EQ(start(e), "[autocorrect] Started (mode=balanced, dist=2)\n");
    EXPECT_EQ(workspace_->observer_count(), 1u);
    EXPECT_NE(typed("wrold "), "");
}

TEST_F(AutocorrectEngineTest, ATimedOutTapIsSwitchedBackOn) {
    AutocorrectEngine& e = engine();
    start(e);
    type("wro");
    ASSERT_TRUE(keyboard_->time_out_tap());
    EXPECT_TRUE(keyboard_->tap_enabled());
    EXPECT_EQ(typed("ld "), "[autocorrect] 'wrold' \u2192 'world'\n");  // the word survived
}

TEST_F(AutocorrectEngineTest, AnUnreadableDictionaryFailsTheStart) {
    options_.dictionary_path = tesk::testing::make_temp_dir() / "missing.txt";
    AutocorrectEngine& e = engine();
    EXPECT_THROW(e.start(), DictionaryError);
    EXPECT_FALSE(e.running());
    EXPECT_FALSE(keyboard_->tap_running());
    EXPECT_EQ(workspace_->observer_count(), 0u);
}

TEST_F(AutocorrectEngineTest, AFailedReplacementIsLogged) {
    const auto log_dir = tesk::testing::make_temp_dir("tesk-logs");
    logging::install_log_writers(log_dir);
    keyboard_->set_posting_succeeds(false);
    AutocorrectEngine& e = engine();
    start(e);
    ::testing::internal::CaptureStdout();
    type("wrold ");  // nothing will be posted to wait for
    EXPECT_NE(::testing::internal::GetCapturedStdout(), "");
    std::string log;
    for (auto waited = 0ms; waited < 10s && log.find("replacement failed") == std::string::npos;
         waited += 10ms) {
        std::this_thread::sleep_for(10ms);
        std::ifstream in(log_dir / "app.log");
        log.assign(std::istreambuf_iterator<char>(in), {});
    }
    logging::remove_log_writers();
    EXPECT_NE(log.find("[tesk.autocorrect] autocorrect word replacement failed"), std::string::npos)
        << log;
}

TEST_F(AutocorrectEngineTest, TheEnglishDictionaryCorrectsEverydayTypos) {
    options_.dictionary_path.clear();  // found among the data files
    AutocorrectEngine& e = engine();
    start(e);
    EXPECT_EQ(typed("teh "), "[autocorrect] 'teh' \u2192 'the'\n");
    EXPECT_EQ(typed("recieve."), "[autocorrect] 'recieve' \u2192 'receive'\n");
    EXPECT_EQ(typed("dont "), "");
    EXPECT_EQ(typed("kubectl "), "");  // a default vocabulary word
    EXPECT_EQ(replacements(), (std::vector<Replacement>{{4, "the "}, {8, "receive."}}));
}

// A fresh install: the English dictionary is on no data path and comes from a
// loopback host that holds its answer until the test lets it go, so what
// happens while the download is under way is seen without timing anything.
class AutocorrectFirstStartTest : public AutocorrectEngineTest {
  protected:
    void SetUp() override {
        AutocorrectEngineTest::SetUp();
        const auto shipped = find_data_file(SYMSPELL_DICTIONARY_FILE);
        ASSERT_TRUE(shipped) << "TESK_DATA_DIR must hold the SymSpell dictionary";
        std::ifstream in(*shipped, std::ios::binary);
        dictionary_.assign(std::istreambuf_iterator<char>(in), {});
        data_dir_ = std::getenv("TESK_DATA_DIR");
        setenv("TESK_DATA_DIR", tesk::testing::make_temp_dir().c_str(), 1);
        ASSERT_FALSE(find_data_file(SYMSPELL_DICTIONARY_FILE));
        options_.dictionary_path.clear();
        options_.dictionary_base_url = host_.url("/symspell");
        options_.on_deferred_start = [this] { ++deferred_starts_; };
    }
    void TearDown() override {
        release();
        AutocorrectEngineTest::TearDown();
        setenv("TESK_DATA_DIR", data_dir_.c_str(), 1);
    }

    void serve(int status) {
        host_.route("GET", std::string("/symspell/") + SYMSPELL_DICTIONARY_NAME,
                    [this, status](const fakes::HttpRequest& request) {
                        std::unique_lock lock(gate_mutex_);
                        gate_changed_.wait(lock, [this] { return released_; });
                        return status == 200 ? fakes::serve_bytes(request, dictionary_)
                                             : fakes::HttpReply::text(status, "gone");
                    });
    }
    void release() {
        const std::lock_guard lock(gate_mutex_);
        released_ = true;
        gate_changed_.notify_all();
    }
    // Serves the main loop until the download has handed back.
    bool download_ended(AutocorrectEngine& e) {
        return main_loop_->run_until([&] { return !e.fetching(); }, 60s);
    }

    fakes::FakeHttpServer host_;
    std::string dictionary_;
    std::string data_dir_;
    std::mutex gate_mutex_;
    std::condition_variable gate_changed_;
    bool released_ = false;
    int deferred_starts_ = 0;
};

TEST_F(AutocorrectFirstStartTest, StartReturnsAtOnceAndTheEngineStartsAfterTheDownload) {
    serve(200);
    AutocorrectEngine& e = engine();
    EXPECT_EQ(start(e), "[autocorrect] Downloading the spelling dictionary\n");
    ASSERT_TRUE(host_.wait_for_requests(1, 10s));  // the host is still holding its answer
    EXPECT_FALSE(e.running());
    EXPECT_TRUE(e.fetching());
    EXPECT_FALSE(keyboard_->tap_running());
    EXPECT_EQ(start(e), "");  // a second start waits for the same download
    release();
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(download_ended(e));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[autocorrect] Started (mode=balanced, dist=2)\n");
    EXPECT_TRUE(e.running());
    EXPECT_EQ(deferred_starts_, 1);
    EXPECT_EQ(host_.request_count(), 1u);
    EXPECT_EQ(typed("teh "), "[autocorrect] 'teh' \u2192 'the'\n");
}

TEST_F(AutocorrectFirstStartTest, AFailedDownloadIsLoggedAndLeavesTheEngineStopped) {
    const auto log_dir = tesk::testing::make_temp_dir("tesk-logs");
    logging::install_log_writers(log_dir);
    serve(404);
    AutocorrectEngine& e = engine();
    start(e);
    release();
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(download_ended(e));
    const std::string said = ::testing::internal::GetCapturedStdout();
    logging::remove_log_writers();
    EXPECT_NE(said.find("[autocorrect] Not started: spelling dictionary missing and not downloaded"),
              std::string::npos)
        << said;
    EXPECT_FALSE(e.running());
    EXPECT_FALSE(keyboard_->tap_running());
    EXPECT_EQ(deferred_starts_, 1);
    std::ifstream in(log_dir / "app.log");
    const std::string log(std::istreambuf_iterator<char>(in), {});
    EXPECT_NE(log.find("Autocorrect stays off"), std::string::npos) << log;
}

TEST_F(AutocorrectFirstStartTest, AStopDuringTheDownloadKeepsTheEngineStopped) {
    serve(200);
    AutocorrectEngine& e = engine();
    start(e);
    ASSERT_TRUE(host_.wait_for_requests(1, 10s));
    e.stop();
    release();
    ASSERT_TRUE(download_ended(e));
    EXPECT_FALSE(e.running());
    EXPECT_FALSE(keyboard_->tap_running());
    EXPECT_EQ(start(e), "[autocorrect] Started (mode=balanced, dist=2)\n");  // downloaded: at once now
}

TEST_F(AutocorrectFirstStartTest, AnEngineGoneBeforeTheDownloadEndsIsNotTouched) {
    serve(200);
    start(engine());
    ASSERT_TRUE(host_.wait_for_requests(1, 10s));
    engine_.reset();
    release();
    ASSERT_TRUE(main_loop_->wait_for_post(60s));
    main_loop_->run_pending();  // the hand-back finds no engine
    EXPECT_EQ(deferred_starts_, 0);
    EXPECT_FALSE(keyboard_->tap_running());
}

}  // namespace
}  // namespace tesk::autocorrect
