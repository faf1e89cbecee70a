// Dictation on a real headless Mutter (GNOME's compositor) with a stand-in
// for the remote-desktop portal that delivers keys through Mutter's own
// RemoteDesktop API: `tesk-hotkey toggle` (what GNOME's custom shortcut runs)
// starts and stops, Tesk's X11 clipboard reaches the native Wayland window
// through Mutter, and the paste chord through the portal.
#include "fakes/fake_remote_desktop_portal.h"
#include "wayland/mutter_session.h"
#include "wayland/wayland_dictation.h"

namespace tesk::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* SAVED_CLIPBOARD = "copied before dictating";

class MutterDictationTest : public WaylandDictationTest {
  protected:
    void SetUp() override {
        std::string why_not;
        TESK_REQUIRE(mutter_available(why_not), why_not);
        WaylandDictationTest::SetUp();
        Settings saved = _load_settings();
        saved["setting-hotkey-mode"] = "toggle";
        _persist_settings(saved);
    }

    fs::path start_session() override {
        session_ = std::make_unique<MutterSession>();
        portal_ = std::make_unique<FakeRemoteDesktopPortal>(session_->bus_address());
        return session_->dir();
    }
    void stop_session() override {
        portal_.reset();
        session_.reset();
    }
    // Mutter tells no other program which window has the focus, and without
    // a shell it never marks a Wayland window active. XWayland knows whether
    // one of its windows has the focus; when none has, the test's only
    // Wayland window has it.
    std::string focused_app() override {
        const std::string window = output_of({"xdotool", "getwindowfocus"});
        if (window.empty() || !std::isdigit(static_cast<unsigned char>(window[0]))) return "desktop_text_window";
        return output_of({"xprop", "-notype", "-id", window.substr(0, window.find('\n')), "WM_CLASS"});
    }
    // Nothing outside Mutter's shell moves the focus: windows get it as they open.
    void focus(const std::string&) override {}
    std::string clipboard() override { return output_of({"xclip", "-selection", "clipboard", "-o"}); }

    void copy(const std::string& text) {
        start({"sh", "-c", "printf %s '" + text + "' | xclip -selection clipboard"}, "xclip.log");
        ASSERT_TRUE(wait_for([&] { return clipboard() == text; }, 5)) << clipboard();
    }
    int toggle() { return run_program({(tesk_.parent_path() / "tesk-hotkey").string(), "toggle"}); }

    // Tesk first: its window takes the focus as it opens, and the text
    // window after it.
    fs::path start_tesk_and_target() {
        start_tesk();
        EXPECT_NE(app_log().find("Wayland session (gnome): hotkey desktop-shortcut, paste remote-desktop, "
                                 "clipboard x11, application in front accessibility"),
                  std::string::npos)
            << app_log();
        wait_for([&] { return focused_app().find("Tesk") != std::string::npos; }, 10);
        return open_text_window();
    }

    // Records the clip between two presses of the GNOME shortcut's command.
    void dictate() {
        ASSERT_EQ(toggle(), 0);
        ASSERT_TRUE(hotkey_logged("PRESSED")) << app_log();
        microphone_->play(DICTATION_CLIP);
        ASSERT_EQ(toggle(), 0);
    }

    std::unique_ptr<MutterSession> session_;
    std::unique_ptr<FakeRemoteDesktopPortal> portal_;
};

TEST_F(MutterDictationTest, ToggleCommandsDictateIntoANativeWaylandWindowThroughThePortal) {
    copy(SAVED_CLIPBOARD);
    const fs::path target = start_tesk_and_target();
    dictate();
    EXPECT_TRUE(wait_for([&] { return lowercase(read_text(target)).find("young man") != std::string::npos; }, 120))
        << read_text(target) << "\n" << app_log();
    EXPECT_TRUE(wait_for([&] { return clipboard() == SAVED_CLIPBOARD; }, 5)) << clipboard();
    EXPECT_EQ(portal_->started_sessions(), 1);
}

TEST_F(MutterDictationTest, ARefusedRemoteInputLeavesTheTextOnTheClipboard) {
    portal_->set_start_response(2);
    const fs::path target = start_tesk_and_target();
    dictate();
    EXPECT_TRUE(wait_for([&] { return lowercase(clipboard()).find("young man") != std::string::npos; }, 120))
        << clipboard() << "\n" << app_log();
    EXPECT_TRUE(wait_for([&] { return app_log().find("Start was refused") != std::string::npos; }, 10)) << app_log();
    EXPECT_EQ(read_text(target), "");
    EXPECT_TRUE(portal_->keys().empty());
}

// Tesk's window takes the focus as it opens, and keeps it.
TEST_F(MutterDictationTest, TesksOwnWindowInFrontGetsNothingPasted) {
    start_tesk();
    ASSERT_TRUE(wait_for([&] { return focused_app().find("Tesk") != std::string::npos; }, 10)) << focused_app();
    dictate();
    EXPECT_TRUE(wait_for([&] { return lowercase(clipboard()).find("young man") != std::string::npos; }, 120))
        << clipboard() << "\n" << app_log();
    EXPECT_TRUE(wait_for([&] { return app_log().find("not pasting") != std::string::npos; }, 10)) << app_log();
    EXPECT_TRUE(portal_->keys().empty());
    EXPECT_EQ(portal_->started_sessions(), 0);
}

}  // namespace
}  // namespace tesk::testing
