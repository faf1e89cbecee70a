/*
 * Builds the set of in-memory doubles and wires the four UI-thread-only ones to one shared thread
 * check, so their violations end up in a single list. The primary selection is a second pasteboard
 * with its own content and log.
 */
#include "platform/headless/headless_platform.h"

namespace tesk::platform {

Platform HeadlessPlatform::as_platform() const {
    // The values go in by position. The pasteboard and the primary selection have the same type,
    // so swapping them would still compile. A double put into the struct after this call is not in
    // the Platform already returned.
    return Platform{main_loop,   workspace,   pasteboard,        keyboard,         hot_keys,
                    dialogs,     web_view,    status_menu,       overlay,          permissions,
                    primary_selection, desktop_shortcut, assigned_hotkey, session};
}

HeadlessPlatform make_headless_platform(HeadlessMainLoop::Clock clock) {
    HeadlessPlatform p;
    p.main_loop = std::make_shared<HeadlessMainLoop>(clock);
    p.workspace = std::make_shared<HeadlessWorkspace>();
    p.pasteboard = std::make_shared<HeadlessPasteboard>();
    p.keyboard = std::make_shared<HeadlessKeyboard>();
    p.hot_keys = std::make_shared<HeadlessHotKeys>();
    p.dialogs = std::make_shared<HeadlessDialogs>();
    p.web_view = std::make_shared<HeadlessWebView>();
    p.status_menu = std::make_shared<HeadlessStatusMenu>();
    p.overlay = std::make_shared<HeadlessOverlay>();
    p.permissions = std::make_shared<HeadlessPermissions>();
    p.primary_selection = std::make_shared<HeadlessPasteboard>();
    // The check holds the loop weakly so that doubles which outlive the platform do not keep the
    // loop alive. Once the loop is gone, any thread passes as the UI thread and nothing is
    // recorded.
    std::weak_ptr<HeadlessMainLoop> loop = p.main_loop;
    p.ui_thread_check = std::make_shared<UiThreadCheck>([loop] {
        auto main_loop = loop.lock();
        return !main_loop || main_loop->is_ui_thread();
    });
    p.web_view->ui_thread_check = p.ui_thread_check;
    p.dialogs->ui_thread_check = p.ui_thread_check;
    p.status_menu->ui_thread_check = p.ui_thread_check;
    p.overlay->ui_thread_check = p.ui_thread_check;
    return p;
}

}  // namespace tesk::platform
