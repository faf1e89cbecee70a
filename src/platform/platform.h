#pragma once
// One implementation of every platform interface, chosen by main.cpp and
// handed to the application. The objects live for the whole process.

#include <memory>

#include "platform/dialogs.h"
#include "platform/hot_keys.h"
#include "platform/keyboard.h"
#include "platform/main_loop.h"
#include "platform/overlay.h"
#include "platform/pasteboard.h"
#include "platform/permissions.h"
#include "platform/status_menu.h"
#include "platform/web_view.h"
#include "platform/workspace.h"

namespace tesk::platform {

struct Platform {
    std::shared_ptr<MainLoop> main_loop;
    std::shared_ptr<Workspace> workspace;
    std::shared_ptr<Pasteboard> pasteboard;
    std::shared_ptr<Keyboard> keyboard;
    std::shared_ptr<HotKeys> hot_keys;
    std::shared_ptr<Dialogs> dialogs;
    std::shared_ptr<WebView> web_view;
    std::shared_ptr<StatusMenu> status_menu;
    std::shared_ptr<Overlay> overlay;
    std::shared_ptr<Permissions> permissions;
    // A second selection beside the clipboard that some applications paste
    // from (X11's PRIMARY); null where the system has none.
    std::shared_ptr<Pasteboard> primary_selection;
};

}  // namespace tesk::platform
