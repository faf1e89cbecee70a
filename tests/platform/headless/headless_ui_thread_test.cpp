#include <gtest/gtest.h>

#include <thread>

#include "platform/headless/headless_platform.h"

namespace tesk::platform {
namespace {

// The doubles of UI-thread-only seams report calls from other threads, as a
// real toolkit would fail on them; thread-safe seams (the workspace) do not.
TEST(HeadlessUiThreadTest, CallsOffTheUiThreadAreReported) {
    auto p = make_headless_platform();
    p.web_view->evaluate_script("a()", nullptr);
    p.overlay->show();
    EXPECT_TRUE(p.ui_thread_check->violations().empty());

    std::thread([&] {
        p.web_view->evaluate_script("b()", nullptr);
        p.dialogs->run_alert({});
        p.status_menu->set_hidden("update", false);
        p.overlay->hide();
        p.workspace->frontmost_application();
    }).join();
    EXPECT_EQ(p.ui_thread_check->violations(),
              (std::vector<std::string>{"evaluate_script", "run_alert", "set_hidden", "hide"}));
}

}  // namespace
}  // namespace tesk::platform
