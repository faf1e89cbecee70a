// The RemoteDesktop portal and the KWin script client on a real headless KWin
// 5.27 with the real xdg-desktop-portal and KDE backend: a native Wayland GTK
// window is the paste target and the window to find.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "audio/audio_test_support.h"
#include "platform/headless/headless_main_loop.h"
#include "platform/linux/linux_permissions.h"
#include "platform/linux/portal/kwin_active_window.h"
#include "platform/linux/portal/portal_remote_desktop.h"
#include "support/build_tree.h"
#include "support/prerequisite.h"
#include "support/temp_home.h"
#include "wayland/kwin_session.h"

namespace tesk::platform::linux_desktop {
namespace {

namespace fs = std::filesystem;
using testing::KWinSession;

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool wait_for(const std::function<bool()>& done, double timeout_s) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
}

class KWinPortalTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string why_not;
        TESK_REQUIRE(testing::kwin_available(why_not), why_not);
        session_ = std::make_unique<KWinSession>();
    }

    void TearDown() override {
        for (const pid_t pid : clients_) testing::end_process(pid);
        session_.reset();
    }

    // A native Wayland text window titled `title`; its text is written to
    // the returned file on every change.
    fs::path open_text_window(const std::string& title) {
        const fs::path output = session_->dir() / (title + ".txt");
        const fs::path program = testing::build_dir() / "tests" / "desktop" / "desktop_text_window";
        clients_.push_back(testing::spawn_program(
            {"env", "GDK_BACKEND=wayland", "NO_AT_BRIDGE=1", program.string(), title, output.string()}, "/dev/null",
            session_->dir() / (title + ".log")));
        EXPECT_TRUE(wait_for([&] { return fs::exists(output); }, 15)) << "the window did not start";
        return output;
    }

    // Waits until KWin reports a window with `caption` as the active one.
    std::optional<KWinWindow> wait_until_active(KWinActiveWindow& windows, const std::string& caption) {
        std::optional<KWinWindow> active;
        wait_for(
            [&] {
                active = windows.active_window();
                return active && active->caption == caption;
            },
            15);
        return active;
    }

    std::unique_ptr<KWinSession> session_;
    std::vector<pid_t> clients_;
};

TEST_F(KWinPortalTest, CtrlVThroughTheRemoteDesktopPortalPastesIntoTheFocusedWindow) {
    const fs::path output = open_text_window("Paste target");
    KWinActiveWindow windows({session_->bus_address()});
    ASSERT_TRUE(wait_until_active(windows, "Paste target")) << windows.last_error();
    clients_.push_back(testing::spawn_program({"wl-copy", "--foreground", "pasted through the portal"}));

    std::vector<std::string> tokens;
    RemoteDesktopOptions options;
    options.bus_address = session_->bus_address();
    options.on_restore_token = [&tokens](const std::string& token) { tokens.push_back(token); };
    PortalRemoteDesktop keyboard(options);
    ASSERT_TRUE(keyboard.start()) << keyboard.last_error() << "\n" << session_->service_log();
    ASSERT_TRUE(keyboard.send_chord({KEYSYM_CONTROL_L}, KEYSYM_V)) << keyboard.last_error();
    EXPECT_TRUE(wait_for([&] { return read_text(output) == "pasted through the portal"; }, 10))
        << "the window holds: '" << read_text(output) << "'";

    // The same session serves the next chord.
    ASSERT_TRUE(keyboard.send_chord({KEYSYM_CONTROL_L}, KEYSYM_V)) << keyboard.last_error();
    EXPECT_TRUE(wait_for([&] { return read_text(output) == "pasted through the portalpasted through the portal"; }, 10))
        << "the window holds: '" << read_text(output) << "'";
    // KWin 5.27 offers version 1 of the interface: nothing to restore.
    EXPECT_TRUE(tokens.empty());
}

// KWin grants remote input without a dialog; the check still asks only when
// it may prompt, and answers when the portal has.
TEST_F(KWinPortalTest, TheKeyboardPermissionIsGrantedWhenThePortalAnswers) {
    auto main_loop = std::make_shared<HeadlessMainLoop>(HeadlessMainLoop::Clock::real);
    RemoteDesktopOptions options;
    options.bus_address = session_->bus_address();
    auto remote_desktop = std::make_shared<PortalRemoteDesktop>(options);
    DesktopSession desktop;
    desktop.wayland = true;
    desktop.paste_way = "remote-desktop";
    LinuxPermissions permissions(desktop, remote_desktop, main_loop);
    const auto check = [&](bool prompt) {
        std::optional<bool> trusted;
        permissions.accessibility_trusted(prompt, [&trusted](bool answer) { trusted = answer; });
        main_loop->run_until([&] { return trusted.has_value(); }, std::chrono::seconds(60));
        return trusted;
    };
    EXPECT_EQ(check(false), false) << "not asked yet, so not allowed yet";
    EXPECT_EQ(check(true), true) << remote_desktop->last_error() << "\n" << session_->service_log();
    EXPECT_EQ(check(false), true) << "granted once, known without asking";
}

TEST_F(KWinPortalTest, TheScriptReportsAndActivatesWindowsByClassAndCaption) {
    KWinActiveWindow windows({session_->bus_address()});
    open_text_window("First window");
    const auto first = wait_until_active(windows, "First window");
    ASSERT_TRUE(first) << windows.last_error();
    // A native Wayland window's class is its app_id, which GTK takes from the
    // program's name.
    EXPECT_EQ(first->resource_class, "desktop_text_window");

    open_text_window("Second window");
    ASSERT_TRUE(wait_until_active(windows, "Second window")) << windows.last_error();

    ASSERT_TRUE(windows.activate("desktop_text_window", "First window")) << windows.last_error();
    const auto active = windows.active_window();
    ASSERT_TRUE(active) << windows.last_error();
    EXPECT_EQ(active->caption, "First window");
    EXPECT_FALSE(windows.activate("no-such-program"));
    EXPECT_EQ(windows.active_window()->caption, "First window");
}

}  // namespace
}  // namespace tesk::platform::linux_desktop
