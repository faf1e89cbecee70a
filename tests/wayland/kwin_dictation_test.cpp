// Dictation on a real headless KWin 5.27 with the real desktop portals:
// `tesk hotkey press|release` (what a shortcut runs) drives the hotkey, the
// text reaches a native Wayland GTK window through the data-control
// clipboard and the remote-desktop portal's keyboard, and the application in
// front comes from a KWin script.
#include "platform/linux/portal/kwin_active_window.h"
#include "wayland/kwin_session.h"
#include "wayland/wayland_dictation.h"

namespace tesk::testing {
namespace {

namespace fs = std::filesystem;

class KWinDictationTest : public WaylandDictationTest {
  protected:
    void SetUp() override {
        std::string why_not;
        TESK_REQUIRE(kwin_available(why_not), why_not);
        WaylandDictationTest::SetUp();
    }

    fs::path start_session() override {
        session_ = std::make_unique<KWinSession>();
        kwin_ = std::make_unique<platform::linux_desktop::KWinActiveWindow>();
        return session_->dir();
    }
    void stop_session() override {
        kwin_.reset();
        session_.reset();
    }
    std::string focused_app() override {
        const auto window = kwin_->active_window();
        return window ? window->resource_class : "";
    }
    void focus(const std::string& app_id) override { kwin_->activate(app_id); }

    int hotkey(const std::string& command) { return run_program({tesk_.string(), "hotkey", command}); }

    std::unique_ptr<KWinSession> session_;
    std::unique_ptr<platform::linux_desktop::KWinActiveWindow> kwin_;
};

TEST_F(KWinDictationTest, HotkeyCommandsDictateIntoANativeWaylandWindowThroughThePortal) {
    const fs::path target = open_text_window();
    start({"wl-copy", "copied before dictating"}, "wl-copy.log");
    ASSERT_TRUE(wait_for([&] { return clipboard() == "copied before dictating"; }, 5));
    start_tesk();
    EXPECT_NE(app_log().find("Wayland session (kwin): hotkey shortcuts-portal, paste remote-desktop, "
                             "clipboard data-control, application in front kwin-script"),
              std::string::npos)
        << app_log();
    focus("desktop_text_window");
    ASSERT_TRUE(wait_for_focus("desktop_text_window")) << focused_app();

    ASSERT_EQ(hotkey("press"), 0);
    ASSERT_TRUE(hotkey_logged("hotkey PRESSED")) << app_log();
    microphone_->play(DICTATION_CLIP);
    ASSERT_EQ(hotkey("release"), 0);
    EXPECT_TRUE(wait_for([&] { return lowercase(read_text(target)).find("young man") != std::string::npos; }, 120))
        << read_text(target) << "\n" << app_log() << session_->service_log();
    EXPECT_TRUE(wait_for([&] { return clipboard() == "copied before dictating"; }, 5)) << clipboard();
    const std::string history = output_of({tesk_.string(), "history", "list"});
    EXPECT_NE(history.find("Desktop Text Window"), std::string::npos) << history;
}

}  // namespace
}  // namespace tesk::testing
