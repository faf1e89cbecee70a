/*
 * Fills three service slots with closures over the text module. Each closure owns copies of the
 * pointers and options it uses, so none of them refers to this function's arguments after it
 * returns.
 */
#include "app/text_services.h"

#include "text/modes.h"

namespace tesk::app {

void wire_text_services(AppServices& services, const platform::Platform& platform,
                        TextServiceOptions options) {
    services.detect_context = [workspace = platform.workspace] { return text::detect_context(*workspace); };
    services.format_text = [formatter = std::move(options.formatter)](
                               const std::string& raw_text,
                               const std::optional<text::AppContext>& context,
                               const std::optional<Corrections>& corrections, bool claude_assist,
                               const std::string& language, const FormatStatusCallback& status_callback) {
        return text::format_text(raw_text, context, corrections, claude_assist, language,
                                 status_callback, formatter);
    };
    // Must come before options.paster is moved into the closure below. The paster holds a plain
    // pointer, null when the platform has no primary selection, and the captured copy of the
    // owning pointer keeps its target alive.
    options.paster.primary_selection = platform.primary_selection.get();
    services.paste_text = [pasteboard = platform.pasteboard, keyboard = platform.keyboard,
                           workspace = platform.workspace,
                           primary = platform.primary_selection,  // what paster.primary_selection points at
                           paster = std::move(options.paster)](const std::string& text) {
        return text::paste_text(text, *pasteboard, *keyboard, *workspace, paster);
    };
}

}  // namespace tesk::app
