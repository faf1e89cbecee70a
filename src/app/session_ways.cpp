#include "app/session_ways.h"

#include <fmt/format.h>

#include <chrono>

#include "hotkey/compositor_bindings.h"
#include "hotkey/hotkey.h"

namespace tesk::app {

std::string describe_session(const platform::DesktopSession& session) {
    if (!session.wayland) return "X11 session";
    return fmt::format("Wayland session ({}): hotkey {}, paste {}, clipboard {}, application in front {}{}",
                       session.compositor.empty() ? "unknown compositor" : session.compositor, session.hotkey_way,
                       session.paste_way, session.clipboard_way, session.frontmost_way,
                       session.sees_typed_keys ? "" : ", no key watch (autocorrect off)");
}

Json session_for_page(const platform::DesktopSession& session, const Json& hotkey_setting, const std::string& client) {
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
        const auto lines = hotkey::binding_lines(syntax.value_or(hotkey::BindingsSyntax::sway), hotkey_setting, client);
        if (lines) page["bindings"] = Json{{"press", lines->press}, {"release", lines->release}};
    }
    const auto first = hotkey::first_hotkey_command_at();
    page["firstCommandAt"] = first ? Json(std::chrono::duration<double>(first->time_since_epoch()).count()) : Json();
    return page;
}

}  // namespace tesk::app
