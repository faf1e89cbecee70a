// Dictation on a real headless Sway: the compositor's own bindings (the lines
// Settings shows) run `tesk hotkey press|release`, Tesk records a PulseAudio
// virtual microphone with Whisper tiny.en, and the text arrives in a native
// Wayland GTK window through the data-control clipboard and the virtual
// keyboard, with the user's clipboard put back.
#include "hotkey/compositor_bindings.h"
#include "hotkey/hotkey.h"
#include "wayland/sway_session.h"
#include "wayland/wayland_dictation.h"

namespace tesk::testing {
namespace {

namespace fs = std::filesystem;

class SwayDictationTest : public WaylandDictationTest {
  protected:
    void SetUp() override {
        std::string why_not;
        TESK_REQUIRE(sway_available(why_not), why_not);
        WaylandDictationTest::SetUp();
    }

    fs::path start_session() override {
        // Installed under a folder with a space and a quote in its
        // name, which the lines must still run.
        installed_ = make_temp_dir("tesk-installed");
        const fs::path client = installed_ / "Ada's apps" / "tesk-hotkey";
        fs::create_directories(client.parent_path());
        fs::create_symlink(build_dir() / "src" / "tesk-hotkey", client);
        // The lines Settings shows a Sway user, as the user would paste them.
        const auto lines =
            hotkey::binding_lines(hotkey::BindingsSyntax::sway, hotkey::default_hotkey_setting(), client.string());
        session_ = std::make_unique<SwaySession>(std::vector<std::string>{lines->press, lines->release});
        return session_->dir();
    }
    void stop_session() override {
        session_.reset();
        std::error_code ignored;
        fs::remove_all(installed_, ignored);
    }
    std::string focused_app() override { return session_->focused_app(); }
    void focus(const std::string& app_id) override { session_->message({"[app_id=" + app_id + "] focus"}); }

    // Holds Alt+Space on a virtual keyboard while the clip plays, then lets go.
    void dictate_with_the_bindings() {
        const pid_t held = start({"wtype", "-M", "alt", "-P", "space", "-s", "600000"}, "wtype.log");
        ASSERT_TRUE(hotkey_logged("hotkey PRESSED"))
            << "the press binding did not reach Tesk\n" << session_->log() << app_log();
        microphone_->play(DICTATION_CLIP);
        end_process(held);  // wtype's keys go up when it ends
        ASSERT_TRUE(hotkey_logged("hotkey RELEASED")) << "the release binding did not reach Tesk\n" << session_->log();
    }

    std::unique_ptr<SwaySession> session_;
    fs::path installed_;
};

TEST_F(SwayDictationTest, BindingsDictateIntoANativeWaylandWindowAndTheClipboardComesBack) {
    const fs::path target = open_text_window();
    start({"wl-copy", "copied before dictating"}, "wl-copy.log");
    ASSERT_TRUE(wait_for([&] { return clipboard() == "copied before dictating"; }, 5));
    start_tesk();
    EXPECT_NE(app_log().find("Wayland session (sway): hotkey compositor-bindings, paste virtual-keyboard, "
                             "clipboard data-control, application in front foreign-toplevel"),
              std::string::npos)
        << app_log();
    // Tesk's window opens in front; the user clicks back into the editor.
    focus("desktop_text_window");
    ASSERT_TRUE(wait_for_focus("desktop_text_window")) << focused_app();

    dictate_with_the_bindings();
    EXPECT_TRUE(wait_for([&] { return lowercase(read_text(target)).find("young man") != std::string::npos; }, 120))
        << read_text(target) << "\n" << app_log();
    EXPECT_EQ(focused_app(), "desktop_text_window") << "the overlay never takes the focus";
    EXPECT_TRUE(wait_for([&] { return clipboard() == "copied before dictating"; }, 5)) << clipboard();
    const std::string history = output_of({tesk_.string(), "history", "list"});
    EXPECT_NE(lowercase(history).find("young man"), std::string::npos) << history;
    EXPECT_NE(history.find("Desktop Text Window"), std::string::npos)
        << "the application in front, by the name the user knows it by: " << history;
}

// Push-to-talk is often Alt+Space, and the user may let go of Space first
// and still hold Alt when the transcript is pasted: the chord must reach the
// window as Ctrl+V, never Ctrl+Alt+V (which pastes nothing, or runs another
// shortcut).
TEST_F(SwayDictationTest, AltStillHeldWhileThePasteGoesInDoesNotCombineWithTheChord) {
    const fs::path target = open_text_window("keys");
    start_tesk();
    focus("desktop_text_window");
    ASSERT_TRUE(wait_for_focus("desktop_text_window")) << focused_app();

    // Space goes up after 8 s, which the release binding reports; Alt stays
    // down (in the seat's modifier state, as wtype sets it) until the test
    // ends wtype.
    const pid_t held = start({"wtype", "-M", "alt", "-P", "space", "-s", "8000", "-p", "space", "-s", "600000",
                              "-m", "alt"},
                             "wtype.log");
    ASSERT_TRUE(hotkey_logged("hotkey PRESSED")) << session_->log() << app_log();
    microphone_->play(DICTATION_CLIP);
    const std::string hotkey_log = read_text(config::paths().LOG_DIR / "hotkey.log");
    ASSERT_EQ(hotkey_log.find("hotkey RELEASED"), std::string::npos)
        << "Space went up before the clip ended: the machine is too slow for this test's 8 s";
    ASSERT_TRUE(wait_for([&] { return read_text(config::paths().LOG_DIR / "hotkey.log").find("hotkey RELEASED") !=
                                      std::string::npos; },
                         15))
        << session_->log();

    EXPECT_TRUE(wait_for([&] { return lowercase(read_text(target)).find("young man") != std::string::npos; }, 120))
        << read_text(target) << "\n" << app_log();
    const std::string keys = read_text(fs::path(target.string() + ".keys"));
    end_process(held);
    // Each press of V the window received, with the modifiers it came with.
    std::vector<std::string> v_presses;
    std::istringstream lines(keys);
    for (std::string line; std::getline(lines, line);) {
        if (line == "v" || line.ends_with("+v")) v_presses.push_back(line);
    }
    EXPECT_EQ(v_presses, std::vector<std::string>{"Control+v"}) << "the window's keys:\n" << keys;
}

// An image the user had copied comes back whole after the paste, and a
// terminal gets the terminal's paste chord.
TEST_F(SwayDictationTest, TerminalGetsItsChordAndAnImageOnTheClipboardComesBack) {
    const fs::path image = session_dir_ / "copied.png";
    ASSERT_EQ(run_program({"convert", "-size", "16x16", "xc:#3070d0", ("png:" + image.string())}), 0);
    const std::string image_bytes = read_text(image);
    start({"sh", "-c", "exec wl-copy -t image/png < '" + image.string() + "'"}, "wl-copy.log");
    ASSERT_TRUE(wait_for([&] { return output_of({"wl-paste", "--list-types"}).find("image/png") != std::string::npos; }, 5));

    // What the shell in the terminal receives goes to a file as it comes.
    const fs::path received = session_dir_ / "terminal.txt";
    start({"foot", "--app-id", "foot", "sh", "-c", "stty raw -echo; exec cat > '" + received.string() + "'"},
          "foot.log");
    ASSERT_TRUE(wait_for_focus("foot")) << focused_app() << read_text(session_dir_ / "foot.log");
    start_tesk();
    focus("foot");
    ASSERT_TRUE(wait_for_focus("foot")) << focused_app();

    dictate_with_the_bindings();
    EXPECT_TRUE(wait_for([&] { return lowercase(read_text(received)).find("young man") != std::string::npos; }, 120))
        << read_text(received) << "\n" << app_log();
    EXPECT_EQ(read_text(received).find('\x16'), std::string::npos) << "no literal ^V reached the shell";
    EXPECT_NE(app_log().find("Pasting with Ctrl+Shift+V"), std::string::npos) << app_log();
    EXPECT_TRUE(wait_for([&] { return output_of({"wl-paste", "-t", "image/png"}) == image_bytes; }, 5))
        << "the image the user had copied is back";
}

}  // namespace
}  // namespace tesk::testing
