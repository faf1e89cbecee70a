/*
 * Reads over AT-SPI what the focused object of one process holds. A lookup goes from the desktop
 * to the application with the wanted pid, then to its focused object, and from there to that
 * object's states and text; a step that finds nothing ends it with nullopt. The two waits repeat
 * the whole lookup and carry no object from one try to the next, so an application that registers
 * late or a focus that moves is picked up.
 */
#include "accessible_focus.h"

#include <atspi/atspi.h>

#include <chrono>
#include <memory>
#include <thread>

namespace tesk::testing {
namespace {

struct GObjectUnref {
    void operator()(gpointer object) const {
        if (object) g_object_unref(object);
    }
};
template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

bool connected() {
    static const bool ready = [] {
        // atspi_init gives 0 on success and 1 when it was initialised before, so only larger
        // values are failures. The static keeps the first outcome for the whole process.
        if (atspi_init() > 1) return false;
        atspi_set_timeout(1000, 5000);
        return true;
    }();
    return ready;
}

GObjectPtr<AtspiAccessible> application_of(pid_t pid) {
    GObjectPtr<AtspiAccessible> desktop(atspi_get_desktop(0));
    if (!desktop) return nullptr;
    // A failed call gives -1, and then the loop does not run at all.
    const gint count = atspi_accessible_get_child_count(desktop.get(), nullptr);
    for (gint i = 0; i < count; ++i) {
        GObjectPtr<AtspiAccessible> application(atspi_accessible_get_child_at_index(desktop.get(), i, nullptr));
        if (application && atspi_accessible_get_process_id(application.get(), nullptr) == static_cast<guint>(pid))
            return application;
    }
    return nullptr;
}

// The one object of the application in the focused state, asked of the
// application itself rather than found by walking its whole tree (a file
// list can hold thousands of rows).
GObjectPtr<AtspiAccessible> focused_object(AtspiAccessible* application) {
    AtspiCollection* collection = atspi_accessible_get_collection_iface(application);
    if (!collection) return nullptr;
    GObjectPtr<AtspiStateSet> states(atspi_state_set_new(nullptr));
    atspi_state_set_add(states.get(), ATSPI_STATE_FOCUSED);
    GObjectPtr<AtspiMatchRule> rule(atspi_match_rule_new(states.get(), ATSPI_Collection_MATCH_ALL, nullptr,
                                                         ATSPI_Collection_MATCH_NONE, nullptr,
                                                         ATSPI_Collection_MATCH_NONE, nullptr,
                                                         ATSPI_Collection_MATCH_NONE, FALSE));
    GArray* matches = atspi_collection_get_matches(collection, rule.get(), ATSPI_Collection_SORT_ORDER_CANONICAL,
                                                   1, TRUE, nullptr);
    g_object_unref(collection);
    if (!matches) return nullptr;
    GObjectPtr<AtspiAccessible> found;
    // The caller owns the references in the array: the first passes to `found`, any others are
    // released one by one, since g_array_free frees only the array's own storage.
    if (matches->len > 0) found.reset(g_array_index(matches, AtspiAccessible*, 0));
    for (guint i = 1; i < matches->len; ++i) g_object_unref(g_array_index(matches, AtspiAccessible*, i));
    g_array_free(matches, TRUE);
    return found;
}

template <typename Predicate>
bool poll_until(double timeout_s, Predicate done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
    while (true) {
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

}  // namespace

std::optional<std::string> focused_field_text(pid_t pid) {
    if (!connected()) return std::nullopt;
    const auto application = application_of(pid);
    if (!application) return std::nullopt;
    const auto focused = focused_object(application.get());
    if (!focused) return std::nullopt;
    GObjectPtr<AtspiStateSet> states(atspi_accessible_get_state_set(focused.get()));
    if (!states || !atspi_state_set_contains(states.get(), ATSPI_STATE_EDITABLE)) return std::nullopt;
    AtspiText* text = atspi_accessible_get_text_iface(focused.get());
    if (!text) return std::nullopt;
    gchar* content = atspi_text_get_text(text, 0, -1, nullptr);
    // The interface getter returned a reference of its own, apart from the one `focused` holds.
    g_object_unref(text);
    if (!content) return std::nullopt;
    std::string result = content;
    g_free(content);
    return result;
}

bool wait_for_focused_field(pid_t pid, double timeout_s) {
    return poll_until(timeout_s, [&] { return focused_field_text(pid).has_value(); });
}

std::string wait_for_field_text(pid_t pid, const std::string& text, double timeout_s) {
    std::string last = "(no focused field)";
    poll_until(timeout_s, [&] {
        const auto held = focused_field_text(pid);
        if (held) last = *held;
        // nullopt differs from every string, so waiting for "" needs a focused, empty field.
        // `last` survives a loss of focus: a field seen with "te" before the focus left still
        // gives "te".
        return held == text;
    });
    return last;
}

}  // namespace tesk::testing
