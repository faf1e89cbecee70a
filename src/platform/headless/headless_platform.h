#pragma once
// The headless platform: every interface backed by plain in-process data, so
// the whole application runs in tests and on the command line without a
// display. The typed pointers give tests the driving handles.

#include "platform/headless/headless_assigned_hotkey.h"
#include "platform/headless/headless_desktop_shortcut.h"
#include "platform/headless/headless_dialogs.h"
#include "platform/headless/headless_hot_keys.h"
#include "platform/headless/headless_keyboard.h"
#include "platform/headless/headless_main_loop.h"
#include "platform/headless/headless_overlay.h"
#include "platform/headless/headless_pasteboard.h"
#include "platform/headless/headless_permissions.h"
#include "platform/headless/headless_status_menu.h"
#include "platform/headless/headless_web_view.h"
#include "platform/headless/headless_workspace.h"
#include "platform/platform.h"

namespace tesk::platform {

struct HeadlessPlatform {
    std::shared_ptr<HeadlessMainLoop> main_loop;
    std::shared_ptr<HeadlessWorkspace> workspace;
    std::shared_ptr<HeadlessPasteboard> pasteboard;
    std::shared_ptr<HeadlessKeyboard> keyboard;
    std::shared_ptr<HeadlessHotKeys> hot_keys;
    std::shared_ptr<HeadlessDialogs> dialogs;
    std::shared_ptr<HeadlessWebView> web_view;
    std::shared_ptr<HeadlessStatusMenu> status_menu;
    std::shared_ptr<HeadlessOverlay> overlay;
    std::shared_ptr<HeadlessPermissions> permissions;
    std::shared_ptr<HeadlessPasteboard> primary_selection;
    std::shared_ptr<HeadlessDesktopShortcut> desktop_shortcut;  // null unless a test adds one
    std::shared_ptr<HeadlessAssignedHotKey> assigned_hotkey;    // null unless a test adds one
    DesktopSession session;  // an X11 session unless a test says otherwise
    // What the UI-thread-only doubles were asked off the UI thread.
    std::shared_ptr<UiThreadCheck> ui_thread_check;

    // The same objects behind the plain interfaces.
    Platform as_platform() const;
};

HeadlessPlatform make_headless_platform(
    HeadlessMainLoop::Clock clock = HeadlessMainLoop::Clock::manual);

}  // namespace tesk::platform
