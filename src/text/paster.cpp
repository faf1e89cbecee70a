#include "text/paster.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <thread>

#include "core/logging.h"
#include "platform/keyboard.h"
#include "platform/pasteboard.h"
#include "platform/workspace.h"
#include "text/modes.h"

namespace tesk::text {
namespace {

constexpr std::uint64_t HELD_MODIFIERS =
    platform::FLAG_SHIFT | platform::FLAG_CONTROL | platform::FLAG_OPTION | platform::FLAG_COMMAND;

// The paste chord's own events need no marker: the autocorrect watcher
// already ignores anything typed with Control held.
constexpr std::int64_t NO_MARKER = 0;

std::shared_ptr<spdlog::logger> logger() {
    return logging::get("paster");
}

void pause(const PasteOptions& options, double seconds) {
    if (seconds <= 0) return;
    if (options.sleep_s) {
        options.sleep_s(seconds);
    } else {
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    }
}

// How the frontmost application is asked to paste.
struct Route {
    const char* name;
    std::uint16_t key;
    std::uint64_t flags;
    platform::Pasteboard* selection;
};

// Terminals without a clipboard paste key: they paste the primary selection
// on Shift+Insert.
constexpr std::array<std::string_view, 3> PRIMARY_PASTE_APPS = {"XTerm", "UXTerm", "URxvt"};

// Terminals take Ctrl+V as a literal character; most paste on Ctrl+Shift+V.
// The application is asked for now, not at the recording's start, because the
// chord must suit whatever will receive it.
Route route_for_frontmost(platform::Workspace& workspace, platform::Pasteboard& clipboard,
                          const PasteOptions& options) {
    std::optional<platform::RunningApplication> app;
    try {
        app = workspace.frontmost_application();
    } catch (...) {
        logging::log_exception(*logger(), spdlog::level::warn,
                               "Could not ask for the frontmost application");
    }
    if (app && options.primary_selection &&
        std::find(PRIMARY_PASTE_APPS.begin(), PRIMARY_PASTE_APPS.end(), app->bundle_id) != PRIMARY_PASTE_APPS.end()) {
        return {"Shift+Insert", KEY_INSERT, platform::FLAG_SHIFT, options.primary_selection};
    }
    if (app && _resolve_mode(app->bundle_id) == "terminal") {
        return {"Ctrl+Shift+V", KEY_V, platform::FLAG_CONTROL | platform::FLAG_SHIFT, &clipboard};
    }
    return {"Ctrl+V", KEY_V, platform::FLAG_CONTROL, &clipboard};
}

void wait_for_modifier_release(platform::Keyboard& keyboard, const PasteOptions& options) {
    double waited_s = 0;
    while (keyboard.modifier_flags() & HELD_MODIFIERS) {
        if (waited_s >= options.modifier_release_timeout_s) {
            logger()->info("Modifier keys still held after {:.1f}s, pasting anyway", waited_s);
            return;
        }
        pause(options, options.modifier_poll_s);
        waited_s += options.modifier_poll_s;
    }
}

bool send_chord(platform::Keyboard& keyboard, const Route& chord, const PasteOptions& options) {
    try {
        wait_for_modifier_release(keyboard, options);
        // A clipboard manager reads every new selection at once, while we
        // wait here; only reads from now on are the target's paste.
        chord.selection->begin_counting_reads();
        logger()->info("Pasting with {}", chord.name);
        if (!keyboard.post_keystroke(chord.key, chord.flags, NO_MARKER)) {
            logger()->warn("{} failed: {}", chord.name, "the key events could not be posted");
            return false;
        }
        return true;
    } catch (...) {
        logging::log_exception(*logger(), spdlog::level::warn,
                               std::string(chord.name) + " simulation failed");
        return false;
    }
}

// Puts back what the clipboard held, in every kind the snapshot kept; an
// empty clipboard stays empty rather than keeping the transcript.
void restore(platform::Pasteboard& pasteboard, const platform::ClipboardContent& previous) {
    if (!pasteboard.restore(previous)) logger()->warn("Could not put the earlier clipboard back");
}

}  // namespace

bool paste_text(const std::string& text, platform::Pasteboard& clipboard,
                platform::Keyboard& keyboard, platform::Workspace& workspace,
                const PasteOptions& options) {
    const Route route = route_for_frontmost(workspace, clipboard, options);
    platform::Pasteboard& pasteboard = *route.selection;
    const platform::ClipboardContent previous = pasteboard.snapshot();
    try {
        // Transient: clipboard-history managers are asked not to keep every
        // dictation.
        if (!pasteboard.write_text(text, platform::Transience::transient))
            throw std::runtime_error("Could not put the text on the clipboard");
    } catch (...) {
        restore(pasteboard, previous);
        throw;
    }
    pause(options, options.settle_s);

    const bool sent = send_chord(keyboard, route, options);
    if (!sent) {
        // The user pastes it themselves: what they had copied before is
        // worth less than the dictation they just made.
        logger()->info("The paste chord could not be sent; the transcript stays on the clipboard");
        return false;
    }

    pause(options, options.restore_delay_s);
    // Restoring before the target has fetched the text would paste the old
    // clipboard into a slow application.
    try {
        const auto timeout =
            std::chrono::milliseconds(static_cast<std::int64_t>(options.read_timeout_s * 1000.0));
        if (!pasteboard.wait_until_read(timeout)) {
            logger()->info("Clipboard not read within {:.1f}s, restoring anyway",
                           options.read_timeout_s);
        }
    } catch (...) {
        logging::log_exception(*logger(), spdlog::level::warn,
                               "Waiting for the clipboard to be read failed");
    }
    restore(pasteboard, previous);
    return true;
}

}  // namespace tesk::text
