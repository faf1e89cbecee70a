// The page-to-native channel: each message is a JSON text naming an action;
// the senders push whole current values back to the page. Nothing the page
// sends can end the process: every failure is caught and logged here.
#include <fmt/format.h>

#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "app/app_delegate.h"
#include "app/language_settings.h"
#include "app/desktop_entry.h"
#include "app/page_script.h"
#include "core/config.h"
#include "core/logging.h"
#include "core/resources.h"
#include "core/threads.h"
#include "core/trace.h"
#include "core/utf8_text.h"
#include "speech/vocabulary.h"
#include "storage/storage.h"

namespace tesk::app {
namespace {

// The settings page's level meter: 20 updates a second.
constexpr double LEVEL_INTERVAL_S = 0.05;

auto logger() {
    // Looked up on the first call and kept for later ones.
    static auto instance = logging::get("app");
    return instance;
}

// A message field that must be text when present.
std::string text_field(const Json& message, const char* key, const char* fallback) {
    auto it = message.find(key);
    // Only a missing key gives the fallback. A JSON null is present and not text, so it throws.
    if (it == message.end()) return fallback;
    if (!it->is_string()) throw std::invalid_argument(fmt::format("field \"{}\" must be a string", key));
    return it->get<std::string>();
}

// A message field with any JSON value; `fallback` when missing.
Json any_field(const Json& message, const char* key, Json fallback) {
    auto it = message.find(key);
    // A null that was sent is returned as null, not as the fallback: {"gain": null} therefore
    // fails the number check of set_mic_gain, while a message without "gain" uses 1.0.
    return it == message.end() ? fallback : *it;
}

// A whole number from a JSON number (5 or 5.0); throws for anything else.
int64_t whole_number(const Json& value, const char* key) {
    if (value.is_number_integer()) return value.get<int64_t>();
    if (value.is_number_float()) {
        const double number = value.get<double>();
        // The range check comes first: casting a double outside int64's range
        // (1e300, infinity, NaN) is undefined behaviour. 2^63 itself is out.
        constexpr double LIMIT = 9223372036854775808.0;
        // 5.0 equals its truncation and returns 5; 5.5 does not, and NaN fails the first
        // comparison, so both reach the throw below.
        if (number >= -LIMIT && number < LIMIT && number == std::trunc(number))
            return static_cast<int64_t>(number);
    }
    throw std::invalid_argument(fmt::format("field \"{}\" must be a whole number", key));
}

// Only web pages: a page message must not start arbitrary URL handlers.
bool is_web_url(const std::string& url) {
    const std::string lower = to_lower_unicode(url);
    return lower.starts_with("https://") || lower.starts_with("http://");
}

}  // namespace

// Parses one message, reads its action and hands both to dispatch_action. The action is declared
// outside the try block so that the log can name it; "None" there means the failure came before it
// was read. Text that is not JSON, or not an object, is logged, while an object without a textual
// action is ignored silently.
void AppDelegate::handle_bridge_message(const std::string& body) {
    std::optional<std::string> action;
    try {
        const Json message = Json::parse(body);
        if (!message.is_object()) throw std::invalid_argument("message is not a JSON object");
        auto it = message.find("action");
        if (it == message.end() || !it->is_string()) return;  // no known action: nothing to do
        action = it->get<std::string>();
        dispatch_action(*action, message);
    } catch (...) {
        logging::log_exception(*logger(), spdlog::level::err,
                               "MessageHandler error processing action: " + action.value_or("None"));
    }
}

// One branch runs per message, and an unknown action matches none and does nothing. A field of the
// wrong type throws, which ends the branch and is logged by handle_bridge_message, so fields are
// read before the effects that depend on them.
void AppDelegate::dispatch_action(const std::string& action, const Json& message) {
    if (action == "copy") {
        // Read before the clipboard is cleared: a bad field throws here and leaves the user's
        // clipboard as it was.
        const std::string text = text_field(message, "text", "");
        platform_.pasteboard->clear();
        platform_.pasteboard->write_text(text);
    } else if (action == "set_mic") {
        // A missing device and a null one both select no particular device; 3 and 3.0 both select
        // device 3.
        const Json device = any_field(message, "device", nullptr);
        _recorder->set_device(device.is_null() ? std::nullopt
                                               : std::optional<int>(static_cast<int>(whole_number(device, "device"))));
    } else if (action == "set_mic_gain") {
        const Json gain = any_field(message, "gain", 1.0);
        if (!gain.is_number()) throw std::invalid_argument("field \"gain\" must be a number");
        _recorder->set_gain(gain.get<double>());
    } else if (action == "start_mic_monitor") {
        _recorder->start_monitor();
        // The settings page's meter moves while the page watches the level,
        // not only while the overlay is shown.
        if (!_level_timer) {
            // The repeating timer holds a weak reference, so it does not keep the delegate alive.
            // The check above keeps a second start from adding a second timer, whose id would
            // overwrite the first and leave that one running.
            _level_timer = platform_.main_loop->add_timer(LEVEL_INTERVAL_S, true, [self = weak_from_this()] {
                if (auto delegate = self.lock()) delegate->_on_waveform_tick();
            });
        }
    } else if (action == "stop_mic_monitor") {
        _recorder->stop_monitor();
        if (_level_timer) platform_.main_loop->cancel_timer(*_level_timer);
        // Emptied after the cancel, so that the next start_mic_monitor adds a timer again.
        _level_timer.reset();
    } else if (action == "load_history") {
        _send_history();
    } else if (action == "search_history") {
        _search_history(text_field(message, "query", ""));
    } else if (action == "delete_transcript") {
        const Json id = any_field(message, "id", nullptr);
        // A missing, null or zero id deletes nothing; 4.5 or "7" throws in whole_number.
        if (!id.is_null()) {
            const int64_t row = whole_number(id, "id");
            if (row != 0) storage::delete_transcript(row);
        }
    } else if (action == "clear_all") {
        storage::clear_all();
    } else if (action == "get_stats") {
        _send_stats();
    } else if (action == "load_vocab") {
        _send_vocab();
    } else if (action == "add_correction") {
        const std::string wrong = text_field(message, "wrong", "");
        const std::string right = text_field(message, "right", "");
        // Half a correction is dropped without an answer to the page.
        if (wrong.empty() || right.empty()) return;
        try {
            // A rejected correction is an ordinary user error: it gets a warning and no new list.
            // Other exceptions go on to handle_bridge_message.
            speech::add_correction(wrong, right);
        } catch (const speech::InvalidCorrectionError& e) {
            logger()->warn("Invalid correction: {}", e.what());
            return;
        }
        _send_vocab();
    } else if (action == "remove_correction") {
        const std::string wrong = text_field(message, "wrong", "");
        if (wrong.empty()) return;
        speech::remove_correction(wrong);
        _send_vocab();
    } else if (action == "save_boost_terms") {
        speech::set_boost_terms(any_field(message, "terms", Json::array()));
        _send_vocab();
    } else if (action == "update_hotkey") {
        _update_hotkey(any_field(message, "hotkey", Json::object()));
    } else if (action == "suspend_hotkey") {
        // The hotkey services are optional functions; where one is not set, the action does
        // nothing.
        if (services_.suspend_hotkey) services_.suspend_hotkey();
    } else if (action == "resume_hotkey") {
        _resume_hotkey();
    } else if (action == "save_settings") {
        _save_settings(any_field(message, "settings", Json::object()));
    } else if (action == "load_settings") {
        _send_settings();
    } else if (action == "set_desktop_shortcut") {
        // Reduced to a bool here, unlike toggle_autocorrect, whose handler stores the value as the
        // page sent it.
        _set_desktop_shortcut(truthy(any_field(message, "enabled", false)));
    } else if (action == "toggle_autocorrect") {
        _toggle_autocorrect(any_field(message, "enabled", false));
    } else if (action == "dismiss_mic_mode_hint") {
        // start_mic_mode_hint reads this flag and then no longer probes the microphone mode.
        _settings["_mic_mode_hint_dismissed"] = true;
        persist_settings();
    } else if (action == "set_autocorrect_mode") {
        _set_autocorrect_mode(any_field(message, "mode", "balanced"));
    } else if (action == "get_autocorrect_state") {
        _send_autocorrect_state();
    } else if (action == "get_auth_state") {
        _send_auth_state();
    } else if (action == "open_auth_login") {
        if (!_auth) return;
        // Both callbacks own the delegate, so it still exists when the login ends, however long
        // the user takes.
        auto self = shared_from_this();
        _auth->start_login(
            [self] {
                // The account state goes out before onAuthSuccess, so the page has it when told of
                // the success.
                self->_send_auth_state();
                self->_run_js("onAuthSuccess()");
            },
            [self](const std::string& error) {
                self->_run_js(page::call("onAuthError", {page::json_string(error)}));
            });
    } else if (action == "logout") {
        if (_auth) _auth->logout();
        // Sent even without an account service, in which case the page gets the signed-out state.
        _send_auth_state();
    } else if (action == "stop_recording") {
        _force_stop_recording();
    } else if (action == "retry_model") {
        _retry_model_load();
    } else if (action == "check_for_update") {
        checkForUpdates_();
    } else if (action == "install_update") {
        // Runs on a background thread, so the thread that delivers page messages is not held up by
        // the download.
        start_background("install_update", [self = shared_from_this()] { self->_download_and_install_update(); });
    } else if (action == "open_download_page") {
        // Always the configured page: nothing the page sends picks the address.
        platform_.workspace->open_url(config::resolved().DOWNLOAD_PAGE_URL);
    } else if (action == "open_login_page") {
        const std::string url = text_field(message, "url", "");
        if (url.empty()) return;
        if (!is_web_url(url)) {
            // The log line leaves out the address.
            logger()->warn("Refusing to open a non-web URL from the page");
            return;
        }
        platform_.workspace->open_url(url);
    } else if (action == "request_mic_permission") {
        start_background("request_mic_permission", [self = shared_from_this()] { self->_request_mic_permission(); });
    } else if (action == "request_accessibility_permission") {
        _request_accessibility_permission();
    } else if (action == "check_permissions") {
        _check_permissions();
    } else if (action == "complete_onboarding") {
        _complete_onboarding();
    } else if (action == "export_transcripts") {
        _export_transcripts(text_field(message, "content", ""), text_field(message, "format", "txt"));
    } else if (action == "export_history") {
        _export_history(text_field(message, "format", "txt"));
    } else if (action == "upload_audio_file") {
        _open_upload_file_picker();
    } else if (action == "quit") {
        // Desktops without a status area leave the page as the only way to quit.
        if (terminate) terminate();
    }
}

// Writes the whole settings object, so callers change _settings first and call this afterwards.
void AppDelegate::persist_settings() { _persist_settings(_settings); }

// Every sender serialises first: a failure there prints its trace and sends nothing.
namespace {
// Takes a callable instead of finished text, so that the storage reads and the serialising inside
// it run within the try block. Errors of _run_js itself lie outside it and reach the caller.
template <typename MakeScript>
void send(AppDelegate& delegate, MakeScript make_script) {
    std::string script;
    try {
        script = make_script();
    } catch (...) {
        std::fprintf(stderr, "%s\n", describe_exception(std::current_exception()).c_str());
        return;
    }
    delegate._run_js(script);
}

std::string as_json(const Json& value) {
    return value.dump(-1, ' ', /*ensure_ascii=*/true, Json::error_handler_t::replace);
}
}  // namespace

void AppDelegate::_send_history() {
    send(*this, [] { return page::call("loadHistoryFromDB", {as_json(storage::to_json(storage::load_recent(200)))}); });
}

void AppDelegate::_search_history(const std::string& query) {
    // A query of nothing but spaces brings back the normal history. Any other query is searched as
    // typed, outer spaces included.
    if (strip_unicode_space(query).empty()) {
        _send_history();
        return;
    }
    send(*this, [&] {
        return page::call("showSearchResults", {as_json(storage::to_json(storage::search_transcripts(query, 50)))});
    });
}

void AppDelegate::_send_stats() {
    send(*this, [] { return page::call("loadStatsFromDB", {as_json(storage::to_json(storage::get_stats()))}); });
}

void AppDelegate::_send_vocab() {
    send(*this, [] { return page::call("loadVocabulary", {as_json(speech::load_vocabulary())}); });
}

void AppDelegate::_send_settings() {
    send(*this, [this] { return page::call("loadSettings", {as_json(_settings)}); });
}

void AppDelegate::_send_autocorrect_state() {
    send(*this, [this] {
        // Without an autocorrect port the page is told: not running, "balanced", and nothing to
        // warn about for password fields.
        const bool running = _autocorrect && _autocorrect->is_running();
        const std::string mode = _autocorrect ? _autocorrect->mode() : "balanced";
        // Only a running engine has found out; a stopped one protects nothing.
        const bool password_fields_known = !running || _autocorrect->recognises_password_fields();
        // The two flags go as bare JavaScript literals and the mode as a quoted string, for
        // example setAutocorrectState(true, "balanced", true).
        return page::call("setAutocorrectState", {running ? "true" : "false", page::json_string(mode),
                                                  password_fields_known ? "true" : "false"});
    });
}

void AppDelegate::_send_auth_state() {
    send(*this, [this] {
        // The stand-alone object has the signed-out values the page expects, so it needs no case
        // for a missing account service.
        const Json state = _auth ? _auth->auth_state() : Json{{"authenticated", false}, {"email", nullptr}};
        return page::call("onAuthStateChanged", {as_json(state)});
    });
}

void AppDelegate::_apply_start_at_login(bool enabled) {
    try {
        // A failure ends here in a log line and a banner, so that _save_settings goes on to the
        // language and the model.
        set_start_at_login(enabled, executable_path());
    } catch (const std::exception& e) {
        logger()->warn("Could not change the start at login: {}", e.what());
        _run_js(page::show_banner({"warning", "Start at login not changed", e.what(), 6000, std::nullopt}));
    }
}

// Merges the page's values into _settings, stores them, then applies those that act at once.
// Storing comes first, so a later step that throws does not lose the user's choice.
void AppDelegate::_save_settings(const Json& settings) {
    if (!settings.is_object()) throw std::invalid_argument("field \"settings\" must be an object");
    // Copied before the merge overwrites it; the comparisons below need the old value. Null stands
    // for a setting that was absent.
    const Json previous_model = _settings.value("setting-model", Json());
    const Json previous_start_at_login = _settings.value("setting-start-at-login", Json());
    // Keys the page did not send keep their values.
    for (const auto& [key, value] : settings.items()) _settings[key] = value;
    persist_settings();
    // Passed on whenever the message has the key, even with an unchanged value.
    if (settings.contains("setting-hotkey-mode") && services_.set_hotkey_mode) {
        services_.set_hotkey_mode(_settings["setting-hotkey-mode"]);
    }
    const Json& start_at_login = _settings["setting-start-at-login"];
    // The autostart entry is touched only when the value differs from the one before the merge, so
    // saving the whole page again does not rewrite it.
    if (start_at_login.is_boolean() && start_at_login != previous_start_at_login) {
        _apply_start_at_login(start_at_login.get<bool>());
    }
    if (settings.contains("setting-language")) _apply_typing_language();
    const Json& model = _settings["setting-model"];
    // A model is loaded only for a non-empty name that differs from the previous one: saving other
    // settings does not start a reload.
    const bool changed = model.is_string() && !model.get<std::string>().empty() && model != previous_model;
    // Without a transcriber the choice is merely stored.
    if (!changed || !_transcriber) return;
    _reload_model(model.get<std::string>());
}

// Stores the requested combination, registers it, then lets the combination really in force win.
// The two can differ, and the setting and the page must show the one that works.
void AppDelegate::_update_hotkey(const Json& hotkey) {
    _settings["setting-hotkey"] = hotkey;
    persist_settings();
    // Without a registration service the request stays stored as it is.
    if (!services_.register_hotkey) return;
    // The callbacks own the delegate and tie the key to the dictation: a press reaches
    // _on_record_start, a release _on_record_stop.
    auto self = shared_from_this();
    const auto registration = services_.register_hotkey(
        hotkey, [self] { self->_on_record_start(); }, [self] { self->_on_record_stop(); });
    _hotkey_refs = registration.handles;
    if (registration.in_force != hotkey) {
        _settings["setting-hotkey"] = registration.in_force;
        persist_settings();
        _run_js("_currentHotkey = " + as_json(registration.in_force) + "; _renderHotkeyDisplay()");
    }
    logger()->info("Hotkey updated: {}", as_json(registration.in_force));
    // Comes after the correction above, when _settings already holds the combination in force.
    _follow_hotkey_with_desktop_shortcut();
    _send_desktop_session();  // the bindings lines follow the hotkey
}

void AppDelegate::_resume_hotkey() {
    if (!services_.resume_hotkey) return;
    const auto registration = services_.resume_hotkey();
    // Null means no hotkey is in force; the kept handles and the setting then stay as they are.
    if (registration.in_force.is_null()) return;
    _hotkey_refs = registration.handles;
    // Another program may have taken the combination while it was suspended.
    if (registration.in_force != _settings["setting-hotkey"]) {
        _settings["setting-hotkey"] = registration.in_force;
        persist_settings();
        _run_js("_currentHotkey = " + as_json(registration.in_force) + "; _renderHotkeyDisplay()");
    }
}

// Runs after a language change and, posted by run_pipeline, after a dictation, so that autocorrect
// follows the language last spoken.
void AppDelegate::_apply_typing_language() {
    if (!_autocorrect) return;
    // Following the dictation with nothing dictated since the start: the
    // newest transcript of the history tells. Unreadable, autocorrect waits
    // for the next dictation.
    if (language_choice(_settings).language == speech::AUTO_LANGUAGE && _last_dictation_language.empty()) {
        try {
            // The result is kept in _last_dictation_language, so the history is read again only
            // while that is still empty.
            const auto rows = storage::load_recent(1);
            if (!rows.empty()) _last_dictation_language = rows.front().language;
        } catch (const std::exception& error) {
            logger()->warn("Could not read the last transcript's language: {}", error.what());
        }
    }
    // Reached after a failed read too; the last language is then empty.
    _autocorrect->set_typing_language(typing_language(_settings, _last_dictation_language));
}

// The choice is stored even where the session does not let the app see typed keys. The page then
// gets the engine's real state, so a switch just turned on can come back as off.
void AppDelegate::_toggle_autocorrect(const Json& enabled) {
    if (_autocorrect && platform_.session.sees_typed_keys) {
        if (truthy(enabled)) {
            _autocorrect->start();
        } else {
            _autocorrect->stop();
        }
    }
    _settings["setting-autocorrect"] = enabled;
    persist_settings();
    _send_autocorrect_state();
}

void AppDelegate::_set_autocorrect_mode(const Json& mode) {
    // A mode that is not text goes to the engine as its JSON text, 3 as "3", while the settings
    // keep the value as sent.
    if (_autocorrect) _autocorrect->set_mode(mode.is_string() ? mode.get<std::string>() : mode.dump());
    _settings["setting-autocorrect-mode"] = mode;
    persist_settings();
    _send_autocorrect_state();
}

}  // namespace tesk::app
