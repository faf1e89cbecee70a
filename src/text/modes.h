#pragma once
// Context detection and mode prompts: which application the user dictates
// into, the mode that follows from it, the file named in its window title,
// and the system prompt the formatter sends for it. detect_context runs on
// the UI thread; everything else is pure and callable from any thread.

#include <optional>
#include <string>
#include <string_view>

#include "text/app_context.h"

namespace tesk::platform {
class Workspace;
}  // namespace tesk::platform

namespace tesk::text {

// The frontmost application's context. Never fails: nothing in front (or an
// unreadable workspace) gives an empty AppContext; no window or a title that
// cannot be read gives one without window_title and file_info. UI thread.
AppContext detect_context(platform::Workspace& workspace);

// The mode of an application id: an exact entry of BUNDLE_MODE_MAP or
// LINUX_APP_MODE_MAP, else the first matching pattern of BUNDLE_WILDCARD_MAP
// then LINUX_APP_WILDCARD_MAP (case-sensitive), else "default".
std::string _resolve_mode(std::string_view bundle_id);

// "name.ext (Language)", "name.ext" for an unknown extension, or "" when the
// title names no file. The file is the title's first piece before white
// space followed by "-" or "[" (Unicode white space counts).
std::string _parse_file_from_title(std::string_view title);

// The context's mode template with {app_name} and {file_ctx} filled in one
// pass; the "default" template for no context or an unknown mode.
std::string get_mode_prompt(const std::optional<AppContext>& context);

// CLAUDE_ASSIST_PROMPT, whatever the context.
std::string get_claude_assist_prompt(const std::optional<AppContext>& context);

}  // namespace tesk::text
