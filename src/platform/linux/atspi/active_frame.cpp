/*
 * Walks the bus two levels deep, from the desktop to its applications and from each application to
 * its windows, and returns the first top-level window whose state is active. Cached answers are
 * cleared at both levels before they are relied on. An application that fails to answer is passed
 * over, so it does not end the search.
 */
#include "platform/linux/atspi/active_frame.h"

#include <atspi/atspi.h>

namespace tesk::platform::linux_desktop {
namespace {

bool is_top_level(AtspiRole role) {
    return role == ATSPI_ROLE_FRAME || role == ATSPI_ROLE_WINDOW || role == ATSPI_ROLE_DIALOG;
}

// Takes over the string and frees it; null, as a failed name query gives, becomes "".
std::string text_of(gchar* owned) {
    std::string text = owned ? owned : "";
    g_free(owned);
    return text;
}

}  // namespace

bool frame_is_active(AtspiAccessible* frame) {
    // Without this the state set could come from the cache and still show a window active after it
    // lost the focus.
    atspi_accessible_clear_cache(frame);
    GObjectPtr<AtspiStateSet> states(atspi_accessible_get_state_set(frame));
    return states && atspi_state_set_contains(states.get(), ATSPI_STATE_ACTIVE);
}

std::optional<ActiveFrame> find_active_frame() {
    GObjectPtr<AtspiAccessible> desktop(atspi_get_desktop(0));
    if (!desktop) return std::nullopt;
    const gint applications = atspi_accessible_get_child_count(desktop.get(), nullptr);
    for (gint i = 0; i < applications; ++i) {
        GObjectPtr<AtspiAccessible> application(atspi_accessible_get_child_at_index(desktop.get(), i, nullptr));
        if (!application) continue;
        // Windows opened since the last look must be seen too.
        atspi_accessible_clear_cache(application.get());
        GError* error = nullptr;
        const gint windows = atspi_accessible_get_child_count(application.get(), &error);
        if (error) {
            // Gone, or not answering within the bound.
            g_error_free(error);
            continue;
        }
        for (gint j = 0; j < windows; ++j) {
            GObjectPtr<AtspiAccessible> frame(atspi_accessible_get_child_at_index(application.get(), j, nullptr));
            // The role is checked first, so that the cache is cleared and the state asked only for
            // windows that could be the answer.
            if (!frame || !is_top_level(atspi_accessible_get_role(frame.get(), nullptr)) ||
                !frame_is_active(frame.get()))
                continue;
            ActiveFrame found;
            found.pid = static_cast<int>(atspi_accessible_get_process_id(application.get(), nullptr));
            found.application = text_of(atspi_accessible_get_name(application.get(), nullptr));
            found.title = text_of(atspi_accessible_get_name(frame.get(), nullptr));
            // Moved last, because the title above is still read through the frame.
            found.frame = std::move(frame);
            return found;
        }
    }
    return std::nullopt;
}

}  // namespace tesk::platform::linux_desktop
