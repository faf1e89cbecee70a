/*
 * Turns what is known of the desktop session and the hotkey setting into the texts and JSON that
 * the log, the user and the page get. The session's hotkey_way steers most of it: it picks the
 * wording of the ready line and which shortcut entry of the page object is filled. Combinations
 * are matched through one candidate list, the user's setting followed by the fall-backs, so what
 * is offered to the desktop and what is later read back agree. Nothing is kept between calls; the
 * time of the first hotkey command is read from the hotkey module on each call.
 */
#include "app/session_ways.h"

#include <fmt/format.h>

#include <chrono>
#include <map>

#include "hotkey/compositor_bindings.h"
#include "hotkey/hotkey.h"

namespace tesk::app {
namespace {

// The setting comes first and a fall-back equal to it is left out, so a setting that is itself a
// fall-back appears once. Callers rely on this order as the order of preference.
std::vector<Json> candidate_settings(const Json& hotkey_setting) {
    std::vector<Json> candidates{hotkey_setting};
    for (const Json& fallback : hotkey::fallback_hotkey_settings()) {
        if (fallback != hotkey_setting) candidates.push_back(fallback);
    }
    return candidates;
}

// "Ctrl+Alt+Space" for a combination Tesk set; one the user changed in the
// desktop's settings as the desktop spells it.
std::string readable_combination(const Json& hotkey_setting, const std::string& combination) {
    for (const Json& candidate : candidate_settings(hotkey_setting)) {
        // A candidate without an accelerator yields an empty optional, which equals no string, so
        // it is passed over.
        if (hotkey::gnome_accelerator(candidate) == combination) return hotkey::describe_hotkey(candidate);
    }
    return combination;
}

Json portal_shortcut_for_page(const Json& hotkey_setting, const platform::HotKeyAssignment& assignment) {
    using State = platform::HotKeyAssignment::State;
    static const std::map<State, const char*> STATES = {{State::waiting, "waiting"},
                                                        {State::assigned, "assigned"},
                                                        {State::unassigned, "unassigned"},
                                                        {State::failed, "failed"}};
    const auto text_or_null = [](const std::string& text) { return text.empty() ? Json() : Json(text); };
    // at() throws std::out_of_range for a state without an entry in STATES, so a new state needs
    // one there too.
    return Json{{"state", STATES.at(assignment.state)},
                {"trigger", text_or_null(assignment.trigger)},
                {"taken", assignment.preferred_taken ? Json(hotkey::describe_hotkey(hotkey_setting)) : Json()},
                {"error", text_or_null(assignment.error)}};
}

}  // namespace

std::vector<std::string> desktop_shortcut_combinations(const Json& hotkey_setting) {
    std::vector<std::string> combinations;
    for (const Json& candidate : candidate_settings(hotkey_setting)) {
        // Candidates that have no accelerator are skipped, so the result can be shorter than the
        // candidate list, or empty.
        if (const auto combination = hotkey::gnome_accelerator(candidate)) combinations.push_back(*combination);
    }
    return combinations;
}

std::string ready_line(const platform::DesktopSession& session, const Json& hotkey_setting, bool toggle_mode,
                       bool registered, const std::optional<std::string>& desktop_shortcut) {
    const auto press = [](const std::string& key) { return "Tesk ready. Press " + key + " to dictate, and again to stop."; };
    // Both outcomes return here, so `registered` and `toggle_mode` have no say for a desktop
    // shortcut.
    if (session.hotkey_way == "desktop-shortcut") {
        // The desktop runs the shortcut when it goes down only: always toggle.
        if (desktop_shortcut) return press(readable_combination(hotkey_setting, *desktop_shortcut));
        return "Tesk ready. No shortcut yet: add one in Settings, or use Start Recording.";
    }
    // An empty text stands for "no hotkey"; it also catches a setting that describe_hotkey renders
    // as nothing.
    const std::string hotkey = registered ? hotkey::describe_hotkey(hotkey_setting) : "";
    if (hotkey.empty()) return "Tesk ready. No hotkey is in force: choose one in Settings, or use Start Recording.";
    return toggle_mode ? press(hotkey) : "Tesk ready. Hold " + hotkey + " to dictate.";
}

std::string describe_session(const platform::DesktopSession& session) {
    if (!session.wayland) return "X11 session";
    return fmt::format("Wayland session ({}): hotkey {}, paste {}, clipboard {}, application in front {}{}",
                       session.compositor.empty() ? "unknown compositor" : session.compositor, session.hotkey_way,
                       session.paste_way, session.clipboard_way, session.frontmost_way,
                       session.sees_typed_keys ? "" : ", no key watch (autocorrect off)");
}

Json session_for_page(const platform::DesktopSession& session, const Json& hotkey_setting, const std::string& client,
                      const std::optional<std::string>& desktop_shortcut,
                      const std::optional<platform::HotKeyAssignment>& assignment) {
    Json page = Json::object();
    page["wayland"] = session.wayland;
    page["compositor"] = session.compositor;
    page["hotkeyWay"] = session.hotkey_way;
    page["pasteWay"] = session.paste_way;
    page["clipboardWay"] = session.clipboard_way;
    page["frontmostWay"] = session.frontmost_way;
    page["seesTypedKeys"] = session.sees_typed_keys;
    page["bindings"] = nullptr;
    if (session.hotkey_way == "compositor-bindings") {
        const auto syntax = hotkey::bindings_syntax_named(session.compositor);
        // A compositor without a known syntax gets its lines in sway's; when no lines can be made,
        // "bindings" stays null.
        const auto lines = hotkey::binding_lines(syntax.value_or(hotkey::BindingsSyntax::sway), hotkey_setting, client);
        if (lines) page["bindings"] = Json{{"press", lines->press}, {"release", lines->release}};
    }
    page["desktopShortcut"] = nullptr;
    if (session.hotkey_way == "desktop-shortcut") {
        // An object holding a null combination means that this way is in use but no shortcut
        // exists yet; a plain null means another way is in use.
        page["desktopShortcut"] = Json{{"combination", nullptr}};
        if (desktop_shortcut) {
            page["desktopShortcut"]["combination"] = readable_combination(hotkey_setting, *desktop_shortcut);
        }
    }
    page["portalShortcut"] = nullptr;
    if (session.hotkey_way == "shortcuts-portal") {
        page["portalShortcut"] =
            portal_shortcut_for_page(hotkey_setting, assignment.value_or(platform::HotKeyAssignment{}));
    }
    const auto first = hotkey::first_hotkey_command_at();
    // Seconds since the clock's epoch with the fraction kept, so 1500 ms becomes 1.5; null while
    // no command has arrived.
    page["firstCommandAt"] = first ? Json(std::chrono::duration<double>(first->time_since_epoch()).count()) : Json();
    return page;
}

}  // namespace tesk::app
