#include "text/modes.h"

#include <fnmatch.h>

#include "core/prompts.h"
#include "core/utf8_text.h"
#include "platform/workspace.h"
#include "text/mode_tables.h"

namespace tesk::text {
namespace {

template <typename Table>
std::optional<std::string_view> exact_mode(const Table& table, std::string_view id) {
    for (const ModeEntry& entry : table) {
        if (entry.id == id) return entry.mode;
    }
    return std::nullopt;
}

template <typename Table>
std::optional<std::string_view> pattern_mode(const Table& table, const std::string& id) {
    for (const ModeEntry& entry : table) {
        // FNM_NOESCAPE: a backslash is an ordinary character, as in the
        // shell-style matching the tables were written for.
        if (fnmatch(std::string(entry.id).c_str(), id.c_str(), FNM_NOESCAPE) == 0)
            return entry.mode;
    }
    return std::nullopt;
}

// Byte offset where the title's first piece ends: the start of the first run
// of white space that is followed by "-" or "[", or the end of the title.
size_t first_piece_end(std::string_view title) {
    size_t pos = 0;
    while (pos < title.size()) {
        const Utf8Char c = utf8_decode_at(title, pos);
        if (!(c.valid && is_unicode_space(c.code_point))) {
            pos += c.size;
            continue;
        }
        size_t run_end = pos + c.size;
        for (;;) {
            if (run_end >= title.size()) return title.size();
            const Utf8Char next = utf8_decode_at(title, run_end);
            if (!(next.valid && is_unicode_space(next.code_point))) break;
            run_end += next.size;
        }
        if (title[run_end] == '-' || title[run_end] == '[') return pos;
        pos = run_end;
    }
    return title.size();
}

// The extension with its dot, lower-cased; empty when the name has none. A
// dot counts only when something other than dots comes before it, so hidden
// files such as ".bashrc" have no extension.
std::string extension_of(std::string_view name) {
    const size_t dot = name.rfind('.');
    if (dot == std::string_view::npos) return "";
    if (name.substr(0, dot).find_first_not_of('.') == std::string_view::npos) return "";
    return to_lower_unicode(name.substr(dot));
}

std::string_view template_for(std::string_view mode) {
    std::string_view fallback;
    for (const ModePrompt& entry : MODE_PROMPTS) {
        if (entry.mode == mode) return entry.prompt;
        if (entry.mode == "default") fallback = entry.prompt;
    }
    return fallback;
}

}  // namespace

AppContext detect_context(platform::Workspace& workspace) {
    AppContext context;
    std::optional<platform::RunningApplication> app;
    try {
        app = workspace.frontmost_application();
    } catch (...) {
        return AppContext{};
    }
    if (!app) return context;
    context.bundle_id = app->bundle_id;
    context.app_name = app->name;
    context.mode = _resolve_mode(context.bundle_id);
    // The title is a bonus: without it the mode still shapes the prompt, so a
    // failure here only loses the file name. Reading it needs no keyboard
    // permission here: the workspace answers "" where it cannot.
    try {
        std::string title = workspace.focused_window_title(*app);
        if (title.empty()) return context;
        context.file_info = _parse_file_from_title(title);
        context.window_title = std::move(title);
    } catch (...) {
        context.window_title.clear();
        context.file_info.clear();
    }
    return context;
}

std::string _resolve_mode(std::string_view bundle_id) {
    if (auto mode = exact_mode(BUNDLE_MODE_MAP, bundle_id)) return std::string(*mode);
    if (auto mode = exact_mode(LINUX_APP_MODE_MAP, bundle_id)) return std::string(*mode);
    const std::string id(bundle_id);
    if (auto mode = pattern_mode(BUNDLE_WILDCARD_MAP, id)) return std::string(*mode);
    if (auto mode = pattern_mode(LINUX_APP_WILDCARD_MAP, id)) return std::string(*mode);
    return "default";
}

std::string _parse_file_from_title(std::string_view title) {
    if (title.empty()) return "";
    const std::string_view candidate = strip_unicode_space(title.substr(0, first_piece_end(title)));
    if (candidate.empty() || candidate.find('.') == std::string_view::npos) return "";
    std::string_view name = candidate;
    if (const size_t slash = name.rfind('/'); slash != std::string_view::npos)
        name.remove_prefix(slash + 1);
    if (const size_t back = name.rfind('\\'); back != std::string_view::npos)
        name.remove_prefix(back + 1);
    const std::string extension = extension_of(name);
    for (const ExtensionLanguage& entry : EXT_LANG_MAP) {
        if (entry.extension == extension) {
            return std::string(name) + " (" + std::string(entry.language) + ")";
        }
    }
    return extension.empty() ? "" : std::string(name);
}

std::string get_mode_prompt(const std::optional<AppContext>& context) {
    if (!context) return std::string(template_for("default"));
    const std::string_view prompt = template_for(context->mode);
    const std::string app_name = context->app_name.empty() ? "unknown app" : context->app_name;
    const std::string file_ctx =
        context->file_info.empty() ? "" : ", editing " + context->file_info;
    // One pass over the template, so braces inside the inserted names are
    // never taken for placeholders.
    static constexpr std::string_view APP_NAME = "{app_name}";
    static constexpr std::string_view FILE_CTX = "{file_ctx}";
    std::string out;
    size_t pos = 0;
    while (pos < prompt.size()) {
        if (prompt.substr(pos).starts_with(APP_NAME)) {
            out += app_name;
            pos += APP_NAME.size();
        } else if (prompt.substr(pos).starts_with(FILE_CTX)) {
            out += file_ctx;
            pos += FILE_CTX.size();
        } else {
            out += prompt[pos++];
        }
    }
    return out;
}

std::string get_claude_assist_prompt(const std::optional<AppContext>& /*context*/) {
    return config::CLAUDE_ASSIST_PROMPT;
}

}  // namespace tesk::text
