#pragma once
// AutocorrectEngine: watches the user's typing in every application outside
// an exclusion list and, when a word ends, replaces a misspelt word in place
// (vocabulary corrections first, then the spell checker). Everything but the
// replacement runs on the UI thread: construct, start, stop, set_mode and
// destroy it there; the key tap and activation notices arrive there too.
// Each replacement runs on its own detached thread, and so does the download
// of a missing dictionary, which hands back to the UI thread's main loop.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "autocorrect/spellcheck.h"
#include "autocorrect/text_replacer.h"
#include "autocorrect/typing_language.h"
#include "platform/keyboard.h"
#include "platform/main_loop.h"
#include "platform/workspace.h"

namespace tesk::autocorrect {

struct CorrectionMode {
    const char* name;
    int edit_distance;
    double confidence;
};

inline constexpr std::array<CorrectionMode, 3> CORRECTION_MODES = {{
    {"accurate", 1, 0.4},
    {"balanced", 2, 0.55},
    {"aggressive", 3, 0.65},
}};

// The preset named `mode`; "balanced"'s values for a name outside the table.
CorrectionMode correction_preset(std::string_view mode);

// Key codes (macOS virtual key codes; platforms translate theirs).
inline constexpr std::array<std::uint16_t, 6> _NAV_KEYS = {123, 124, 126, 125, 115, 119};
inline constexpr std::uint16_t _VK_ESCAPE = 53;
inline constexpr std::uint16_t _VK_RETURN = 36;
inline constexpr std::uint16_t _VK_ENTER = 76;  // keypad Enter
inline constexpr std::uint16_t _VK_TAB = 48;
inline constexpr std::uint64_t _SHORTCUT_FLAGS = platform::FLAG_COMMAND | platform::FLAG_CONTROL;

// The characters that end a word. The apostrophe is one, so a contraction
// typed with it is two words.
inline constexpr std::string_view _BOUNDARY_CHARS = " \t\n\r.,;:!?()[]{}\"'`-/";

// Whether a finished word may be corrected at all: only letters (with their
// combining marks). A word with digits or symbols is more likely a password,
// a code or an identifier than a misspelling.
bool correctable_word(std::string_view word);

// The applications never corrected: the macOS bundle identifiers of
// AUTOCORRECT_EXCLUDED_BUNDLES and the matching Linux application ids.
std::set<std::string> default_excluded_applications();

struct AutocorrectOptions {
    // The dictionary each start loads; empty: the English dictionary of the
    // data files, downloaded in the background when missing.
    std::filesystem::path dictionary_path;
    // Where that download comes from; empty: config::resolved().SYMSPELL_BASE_URL.
    std::string dictionary_base_url;
    // Called on the UI thread when a start that waited for the download has
    // ended, running or not (the state shown to the user changes only then).
    std::function<void()> on_deferred_start;
    // Passed to every replacement (how its pauses are taken).
    ReplacerOptions replacer;
    // Whether a correction's line on standard output names the typed word and
    // its replacement ("'teh' \u2192 'the'"); otherwise it only says that a
    // correction happened. For debugging only (TESK_DEBUG=autocorrect): those
    // are the user's words, and standard output often ends in a log file.
    bool show_typed_words = false;
};

class AutocorrectEngine {
  public:
    // A stopped engine with the preset of `mode`. An empty `excluded_bundles`
    // means default_excluded_applications().
    AutocorrectEngine(std::shared_ptr<platform::Keyboard> keyboard,
                      std::shared_ptr<platform::Workspace> workspace,
                      std::shared_ptr<platform::MainLoop> main_loop, std::string mode = "balanced",
                      std::vector<std::string> excluded_bundles = {},
                      AutocorrectOptions options = {});
    // Stops the engine if it is running.
    ~AutocorrectEngine();
    AutocorrectEngine(const AutocorrectEngine&) = delete;
    AutocorrectEngine& operator=(const AutocorrectEngine&) = delete;

    // Builds a checker with the current known words and starts watching.
    // Does nothing when running. When the key tap cannot be created the engine
    // stays stopped (and says so on standard output); when the dictionary
    // cannot be loaded, DictionaryError propagates and it stays stopped.
    // Without the English dictionary on disk it returns at once, fetching()
    // until the download has ended; then the engine starts unless stop() came
    // meanwhile, or stays stopped with the failure logged.
    void start();
    // Stops watching; does nothing when not running. The ignore list and the
    // last correction survive.
    void stop();
    bool running() const { return _running; }
    // Whether the running engine's key watch tells password fields apart;
    // false while stopped.
    bool recognises_password_fields() const;
    bool fetching() const { return _fetching; }
    const std::string& mode() const { return _mode; }
    // Switches presets, restarting a running engine (which may throw as start).
    void set_mode(std::string mode);
    // From the next word on, corrects (English) or leaves every word alone.
    void set_typing_language(TypingLanguage language) { _typing_language = language; }
    TypingLanguage typing_language() const { return _typing_language; }

  private:
    void _start_with(const std::filesystem::path& dictionary);
    void _fetch_dictionary();
    void _on_dictionary_fetched(const std::optional<std::string>& failure);
    void _observe_app_switches();
    void _stop_app_observer();
    void _on_app_switch();
    void _update_front_app();
    bool _is_excluded() const { return _excluded.contains(_front_bundle); }
    void _handle_tap_event(const platform::KeyEvent& event);
    void _handle_key(const platform::KeyEvent& event);
    void _drop_word();
    void _on_backspace();
    void _on_boundary(const std::string& trigger_char);
    std::optional<std::string> _find_correction(const std::string& word) const;
    static void _do_replace(const std::shared_ptr<platform::Keyboard>& keyboard,
                            const std::string& old_word, const std::string& new_word,
                            const std::string& trigger_char, const ReplacerOptions& options);

    std::shared_ptr<platform::Keyboard> _keyboard;
    std::shared_ptr<platform::Workspace> _workspace;
    std::shared_ptr<platform::MainLoop> _main_loop;
    AutocorrectOptions _options;
    // What the download thread's hand-back reaches; gone with the engine.
    std::shared_ptr<AutocorrectEngine*> _self = std::make_shared<AutocorrectEngine*>(this);

    // All fields below belong to the UI thread.
    int _max_distance;
    double _confidence;
    std::string _mode;
    TypingLanguage _typing_language = TypingLanguage::english;
    std::set<std::string> _excluded;
    std::u32string _buffer;  // the characters of the word being typed
    // The screen no longer shows what was watched before the insertion point
    // (a key was held and repeated): nothing is collected until a boundary.
    bool _word_dropped = false;
    std::unique_ptr<SpellChecker> _checker;
    // (typed word, replacement) while a Backspace may still undo it.
    std::optional<std::pair<std::string, std::string>> _last_correction;
    std::set<std::string> _ignore_list;  // lower-cased words the user undid
    std::string _front_bundle;
    std::optional<platform::Workspace::ObserverId> _app_observer;
    bool _tap = false;  // our key tap is installed
    bool _running = false;
    bool _fetching = false;        // the dictionary download is under way
    bool _start_wanted = false;    // start() came after the last stop()
};

}  // namespace tesk::autocorrect
