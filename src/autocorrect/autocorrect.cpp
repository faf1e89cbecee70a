#include "autocorrect/autocorrect.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>

#include "autocorrect/dictionary_file.h"
#include "autocorrect/word_patterns.h"
#include "core/config.h"
#include "core/logging.h"
#include "core/resources.h"
#include "core/threads.h"
#include "core/utf8_text.h"
#include "speech/vocabulary.h"

namespace tesk::autocorrect {
namespace {

// The engine's start, stop and correction lines go to standard output, not
// to the log, so that someone running Tesk from a terminal sees them.
void say(std::string_view line) {
    fmt::print(stdout, "[autocorrect] {}\n", line);
    std::fflush(stdout);
}

std::shared_ptr<spdlog::logger> log() {
    return logging::get("autocorrect");
}

bool is_boundary(char32_t character) {
    return character < 0x80 &&
           _BOUNDARY_CHARS.find(static_cast<char>(character)) != std::string_view::npos;
}

}  // namespace

bool correctable_word(std::string_view word) {
    static const WordPattern letters(R"(^[\p{L}\p{M}]+$)");
    return letters.matches(word);
}

CorrectionMode correction_preset(std::string_view mode) {
    for (const CorrectionMode& preset : CORRECTION_MODES) {
        if (preset.name == mode) return preset;
    }
    return CORRECTION_MODES[1];
}

std::set<std::string> default_excluded_applications() {
    std::set<std::string> ids(config::AUTOCORRECT_EXCLUDED_BUNDLES.begin(),
                              config::AUTOCORRECT_EXCLUDED_BUNDLES.end());
    ids.insert(config::AUTOCORRECT_EXCLUDED_LINUX_IDS.begin(), config::AUTOCORRECT_EXCLUDED_LINUX_IDS.end());
    return ids;
}

AutocorrectEngine::AutocorrectEngine(std::shared_ptr<platform::Keyboard> keyboard,
                                     std::shared_ptr<platform::Workspace> workspace,
                                     std::shared_ptr<platform::MainLoop> main_loop, std::string mode,
                                     std::vector<std::string> excluded_bundles, AutocorrectOptions options)
    : _keyboard(std::move(keyboard)),
      _workspace(std::move(workspace)),
      _main_loop(std::move(main_loop)),
      _options(std::move(options)),
      _mode(std::move(mode)) {
    const CorrectionMode preset = correction_preset(_mode);
    _max_distance = preset.edit_distance;
    _confidence = preset.confidence;
    _excluded = excluded_bundles.empty()
                    ? default_excluded_applications()
                    : std::set<std::string>(excluded_bundles.begin(), excluded_bundles.end());
}

AutocorrectEngine::~AutocorrectEngine() {
    stop();
}

void AutocorrectEngine::start() {
    if (_running) return;
    _start_wanted = true;
    if (!_options.dictionary_path.empty()) return _start_with(_options.dictionary_path);
    if (const auto found = find_data_file(SYMSPELL_DICTIONARY_FILE)) return _start_with(*found);
    _fetch_dictionary();
}

// The download can take minutes on a slow line: it runs on its own thread and
// the engine starts when it hands back, the UI thread staying free meanwhile.
void AutocorrectEngine::_fetch_dictionary() {
    if (_fetching) return;
    _fetching = true;
    say("Downloading the spelling dictionary");
    const std::string base_url =
        _options.dictionary_base_url.empty() ? config::resolved().SYMSPELL_BASE_URL : _options.dictionary_base_url;
    _safe_thread("symspell_download", [main_loop = _main_loop, engine = std::weak_ptr(_self), base_url] {
        std::optional<std::string> failure;
        try {
            find_or_download_dictionary(base_url);
        } catch (const std::exception& error) {
            failure = error.what();
        }
        main_loop->post([engine, failure] {
            if (const auto alive = engine.lock()) (*alive)->_on_dictionary_fetched(failure);
        });
    });
}

void AutocorrectEngine::_on_dictionary_fetched(const std::optional<std::string>& failure) {
    _fetching = false;
    if (failure) {
        log()->error("Autocorrect stays off: {}", *failure);
        say(fmt::format("Not started: {}", *failure));
    } else if (_start_wanted && !_running) {
        try {
            start();
        } catch (const std::exception& error) {
            log()->error("Autocorrect stays off: {}", error.what());
            say(fmt::format("Not started: {}", error.what()));
        }
    }
    if (_options.on_deferred_start) _options.on_deferred_start();
}

void AutocorrectEngine::_start_with(const std::filesystem::path& dictionary) {
    // Vocabulary changes reach the checker here, at the next start.
    const std::set<std::string> known = speech::get_known_words();
    _checker = std::make_unique<SpellChecker>(_max_distance, _confidence,
                                              std::vector<std::string>(known.begin(), known.end()), dictionary);
    _update_front_app();
    _observe_app_switches();
    if (!_keyboard->start_key_tap(
            [this](const platform::KeyEvent& event) { _handle_tap_event(event); })) {
        say("Failed to create event tap \u2014 missing Accessibility?");
        // A later start observes afresh; an observer left behind would be
        // registered twice.
        _stop_app_observer();
        return;
    }
    _tap = true;
    _keyboard->set_key_tap_enabled(true);
    _running = true;
    _buffer.clear();
    _word_dropped = false;
    say(fmt::format("Started (mode={}, dist={})", _mode, _max_distance));
}

void AutocorrectEngine::stop() {
    _start_wanted = false;
    if (!_running) return;
    _keyboard->set_key_tap_enabled(false);
    _keyboard->stop_key_tap();
    _tap = false;
    _running = false;
    _stop_app_observer();
    _buffer.clear();
    _word_dropped = false;
    say("Stopped");
}

bool AutocorrectEngine::recognises_password_fields() const {
    return _running && _keyboard->recognises_password_fields();
}

void AutocorrectEngine::set_mode(std::string mode) {
    const CorrectionMode preset = correction_preset(mode);
    _max_distance = preset.edit_distance;
    _confidence = preset.confidence;
    _mode = std::move(mode);
    if (_running) {
        stop();
        start();
    }
}

void AutocorrectEngine::_observe_app_switches() {
    _app_observer = _workspace->add_activation_observer(
        [this](const platform::RunningApplication&) { _on_app_switch(); });
}

void AutocorrectEngine::_stop_app_observer() {
    if (!_app_observer) return;
    _workspace->remove_activation_observer(*_app_observer);
    _app_observer.reset();
}

void AutocorrectEngine::_on_app_switch() {
    _update_front_app();
    _buffer.clear();
    _word_dropped = false;
}

void AutocorrectEngine::_update_front_app() {
    try {
        const auto app = _workspace->frontmost_application();
        _front_bundle = app ? app->bundle_id : "";
    } catch (...) {
        // An unreadable front application must not stop correction anywhere.
        _front_bundle.clear();
    }
}

void AutocorrectEngine::_handle_tap_event(const platform::KeyEvent& event) {
    try {
        _handle_key(event);
    } catch (...) {
        logging::log_exception(*log(), spdlog::level::err, "autocorrect tap event handler error");
    }
}

void AutocorrectEngine::_handle_key(const platform::KeyEvent& event) {
    using Kind = platform::KeyEvent::Kind;
    if (event.kind == Kind::tap_disabled_by_timeout) {
        if (_tap) _keyboard->set_key_tap_enabled(true);
        return;
    }
    if (event.kind == Kind::focus_changed) {
        // Another field, perhaps of the same application: a fresh insertion
        // point, and no letter typed before it may join the next word. A
        // Backspace there undoes nothing of ours.
        _buffer.clear();
        _word_dropped = false;
        _last_correction.reset();
        return;
    }
    if (event.kind == Kind::key_held) {
        // A held shortcut repeats what its press did (the word is gone
        // already), and a held Option character is never collected: the
        // push-to-talk chord, held for seconds, leaves the next word alone.
        if (!(event.flags & (_SHORTCUT_FLAGS | platform::FLAG_OPTION))) _drop_word();
        return;
    }
    if (event.marker == MARKER_VALUE) return;  // our own replacement typing
    if (event.flags & _SHORTCUT_FLAGS) {
        _buffer.clear();
        return;
    }
    if (event.flags & platform::FLAG_OPTION) return;
    if (_is_excluded()) return;
    const std::uint16_t key = event.key_code;
    if (key == _VK_DELETE) {
        _on_backspace();
        return;
    }
    if (key == _VK_ESCAPE ||
        std::find(_NAV_KEYS.begin(), _NAV_KEYS.end(), key) != _NAV_KEYS.end()) {
        _buffer.clear();
        return;
    }
    if (event.characters.empty()) return;
    const char32_t character = utf8_to_code_points(utf8_prefix(event.characters, 1)).front();
    if (is_boundary(character) || key == _VK_RETURN || key == _VK_ENTER || key == _VK_TAB) {
        _word_dropped = false;
        _on_boundary(utf8_from_code_points(std::u32string(1, character)));
        return;
    }
    if (!_word_dropped) _buffer.push_back(character);
}

// A held key repeats in the application as often as the repeat rate and the
// time held make it, which no key watch counts exactly: a held Backspace may
// have eaten into the text before the word, a held letter typed it several
// times. The rest of the word is left alone, so no delete count is ever
// reckoned from a buffer that differs from the screen.
void AutocorrectEngine::_drop_word() {
    _buffer.clear();
    _word_dropped = true;
}

void AutocorrectEngine::_on_backspace() {
    if (!_buffer.empty()) {
        _buffer.pop_back();
    } else if (_last_correction) {
        _ignore_list.insert(to_lower_unicode(_last_correction->first));
        _last_correction.reset();
    }
}

void AutocorrectEngine::_on_boundary(const std::string& trigger_char) {
    // An empty buffer keeps the last correction armed: deleting the second of
    // two spaces after a corrected word still undoes it.
    if (_buffer.empty()) return;
    const std::string word = utf8_from_code_points(_buffer);
    const size_t length = _buffer.size();
    _buffer.clear();
    if (_typing_language != TypingLanguage::english || length <= 2 ||
        _ignore_list.contains(to_lower_unicode(word)) || !correctable_word(word)) {
        _last_correction.reset();
        return;
    }
    const std::optional<std::string> correction = _find_correction(word);
    if (!correction || correction->empty() || *correction == word) {
        _last_correction.reset();
        return;
    }
    // Asked only now, with a correction to type: the check may disturb the
    // focused window (on X11 it takes the keyboard grab for a moment).
    if (_keyboard->typing_a_secret()) {
        _last_correction.reset();
        return;
    }
    say(_options.show_typed_words ? fmt::format("'{}' \u2192 '{}'", word, *correction) : "Corrected a word");
    _safe_thread("_do_replace", [keyboard = _keyboard, word, correction = *correction, trigger_char,
                                 options = _options.replacer] {
        _do_replace(keyboard, word, correction, trigger_char, options);
    });
    _last_correction.emplace(word, *correction);
}

std::optional<std::string> AutocorrectEngine::_find_correction(const std::string& word) const {
    // Read afresh at every word so that a correction added in the settings
    // applies at once. Only single lower-case words can match as keys.
    const Json corrections = speech::get_corrections();
    if (const auto it = corrections.find(to_lower_unicode(word));
        it != corrections.end() && it->is_string()) {
        return it->get<std::string>();
    }
    if (_checker) return _checker->check(word);
    return std::nullopt;
}

void AutocorrectEngine::_do_replace(const std::shared_ptr<platform::Keyboard>& keyboard,
                                    const std::string& old_word, const std::string& new_word,
                                    const std::string& trigger_char,
                                    const ReplacerOptions& options) {
    try {
        replace_word(*keyboard, old_word, new_word, trigger_char, options);
    } catch (...) {
        logging::log_exception(*log(), spdlog::level::err, "autocorrect word replacement failed");
    }
}

}  // namespace tesk::autocorrect
