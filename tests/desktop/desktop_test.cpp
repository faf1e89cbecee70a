// The desktop application as a user starts it: the real tesk process in a
// fresh home on a private X server with a window manager, driven and read
// through X clients (xdotool, xprop, xwininfo, import).
#include "core/config.h"
#include "core/version.h"
#include "desktop_fixture.h"
#include "support/file_lock.h"

namespace tesk::testing {
namespace {

TEST_F(DesktopTest, WindowShowsThePageAndTheBridgeRoundTrips) {
    TeskProcess tesk(out);
    const std::string window = wait_for_window("Tesk", tesk.pid());
    ASSERT_FALSE(window.empty()) << tesk.output();
    const std::string info = x_tool({"xwininfo", "-id", window});
    EXPECT_NE(info.find("Width: 860"), std::string::npos) << info;
    EXPECT_NE(info.find("Height: 580"), std::string::npos) << info;
    EXPECT_NE(x_tool({"xprop", "-id", window, "WM_CLASS"}).find("\"tesk\", \"Tesk\""),
              std::string::npos);

    // The page asked for the vocabulary and received it with the correction
    // it added, quotes intact, beside the page-ready data. Its reload was
    // refused: the same page, with the page-ready data it holds, answers a
    // key after the refusal (a reloaded page would get that data never again).
    const auto first = wait_for_page_ready();
    ASSERT_TRUE(first) << read_file(opened).value_or("") << tesk.output();
    EXPECT_EQ((*first)["setAppVersion"], VERSION);
    EXPECT_EQ((*first)["loadHistoryFromDB"], Json::array());
    EXPECT_EQ((*first)["loadVocabulary"]["corrections"]["it's \"x\""], "it is") << first->dump();
    for (const char* call : {"populateMicDevices", "loadStatsFromDB", "loadSettings",
                             "setAutocorrectState", "onAuthStateChanged", "showOnboarding"}) {
        EXPECT_TRUE(first->contains(call)) << call << " missing from " << first->dump();
    }
    const fs::path log = config::paths().LOG_DIR / "app.log";
    ASSERT_TRUE(wait_for_file_text(log, "Refused a navigation away from the page", 10))
        << read_file(log).value_or("");
    x_tool({"xdotool", "windowactivate", "--sync", window, "key", "r"});
    const auto after = wait_for_phase("after-reload");
    ASSERT_TRUE(after) << read_file(opened).value_or("");
    EXPECT_EQ((*after)["setAppVersion"], VERSION) << "the page that got the page-ready data";
    screenshot(window, "window-light");
    EXPECT_TRUE(tesk.output().find("Tesk ready.") != std::string::npos) << tesk.output();
}

// Closing only hides the window; a second launch brings it back to the
// front and ends at once, leaving the first instance running.
TEST_F(DesktopTest, ClosingHidesTheWindowAndASecondLaunchBringsItBack) {
    TeskProcess tesk(out);
    const std::string window = wait_for_window("Tesk", tesk.pid());
    ASSERT_FALSE(window.empty()) << tesk.output();
    ASSERT_TRUE(wait_for_page_ready());

    close_window(window);
    ASSERT_TRUE(wait_for_x_output({"xwininfo", "-id", window}, "IsUnMapped", 10));
    EXPECT_TRUE(tesk.running()) << tesk.output();

    TeskProcess second(out, {}, "second");
    EXPECT_EQ(second.wait_exit(), 0);
    EXPECT_TRUE(second.output().starts_with("Tesk is already running. (")) << second.output();
    EXPECT_TRUE(wait_for_x_output({"xwininfo", "-id", window}, "IsViewable", 10));
    EXPECT_TRUE(wait_for_x_output({"xdotool", "getactivewindow"}, window, 10))
        << "the window is in front";
    EXPECT_TRUE(tesk.running());
}

TEST_F(DesktopTest, QuitShortcutEndsTheApp) {
    TeskProcess tesk(out);
    const std::string window = wait_for_window("Tesk", tesk.pid());
    ASSERT_FALSE(window.empty()) << tesk.output();
    ASSERT_TRUE(wait_for_page_ready());
    x_tool({"xdotool", "windowactivate", "--sync", window, "key", "ctrl+q"});
    EXPECT_EQ(tesk.wait_exit(), 0) << tesk.output();
    EXPECT_TRUE(flock_is_free(home / ".tesk.lock")) << "the at-exit step released the lock";
}

}  // namespace
}  // namespace tesk::testing
