// Dictation on a real headless Sway: the compositor's own bindings (the lines
// Settings shows) run `tesk hotkey press|release`, Tesk records a PulseAudio
// virtual microphone with Whisper tiny.en, and the text arrives in a native
// Wayland GTK window through the data-control clipboard and the virtual
// keyboard, with the user's clipboard put back.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "../audio/virtual_microphone.h"
#include "audio/audio_test_support.h"
#include "core/config.h"
#include "core/settings.h"
#include "hotkey/compositor_bindings.h"
#include "hotkey/hotkey.h"
#include "support/build_tree.h"
#include "support/prerequisite.h"
#include "support/temp_home.h"
#include "wayland/sway_session.h"

namespace tesk::testing {
namespace {

namespace fs = std::filesystem;

const fs::path CLIP = "/usr/share/pocketsphinx/test/data/librivox/sense_and_sensibility_01_austen_64kb-0880.wav";

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string lower(std::string text) {
    for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

bool wait_for(const std::function<bool()>& done, double timeout_s) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
}

// What a program prints, as the test user in the session.
std::string output_of(const std::vector<std::string>& command, const fs::path& scratch) {
    run_program(command, scratch);
    return read_text(scratch);
}

std::optional<fs::path> tiny_en_model() {
    const char* venv = std::getenv("TESK_VENV");
    const fs::path root = venv && *venv ? fs::path(venv) : build_dir() / ".." / "venv";
    const fs::path model = root / "whisper-models" / "tiny.en";
    if (!fs::exists(model / "model.bin")) return std::nullopt;
    return model;
}

class SwayDictationTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string why_not;
        TESK_REQUIRE(sway_available(why_not), why_not);
        const auto model = tiny_en_model();
        TESK_REQUIRE(model, "no tiny.en model in the reference venv (run scripts/install-test-extras)");
        TESK_REQUIRE(fs::exists(CLIP), "pocketsphinx-testdata is not installed");
        use_fresh_home();
        microphone_ = std::make_unique<VirtualMicrophone>();
        fs::create_directories(config::paths().MODELS_DIR);
        fs::copy(*model, config::paths().MODELS_DIR / "tiny.en", fs::copy_options::recursive);
        Settings saved = _DEFAULT_SETTINGS();
        saved["setting-model"] = "tiny.en";
        saved["setting-format-mode"] = "verbatim";
        saved["_onboarding_completed"] = true;
        _persist_settings(saved);
        setenv("MODEL_HOST_URL", "http://127.0.0.1:9", 1);  // nothing leaves the machine
        setenv("NO_AT_BRIDGE", "1", 1);

        tesk_ = build_dir() / "src" / "tesk";
        // The lines Settings shows a Sway user, as the user would paste them.
        const auto lines = hotkey::binding_lines(hotkey::BindingsSyntax::sway, hotkey::default_hotkey_setting(),
                                                 tesk_.string());
        ASSERT_TRUE(lines);
        session_ = std::make_unique<SwaySession>(std::vector<std::string>{lines->press, lines->release});
        scratch_ = session_->dir() / "scratch.txt";
    }

    void TearDown() override {
        for (const pid_t pid : processes_) end_process(pid);
        session_.reset();
        microphone_.reset();
    }

    pid_t start(const std::vector<std::string>& command, const std::string& log_name) {
        processes_.push_back(spawn_program(command, "/dev/null", session_->dir() / log_name));
        return processes_.back();
    }

    // A native Wayland text window; its text is written to the returned file on every change.
    fs::path open_text_window() {
        const fs::path text = session_->dir() / "target.txt";
        const fs::path program = build_dir() / "tests" / "desktop" / "desktop_text_window";
        start({"env", "GDK_BACKEND=wayland", program.string(), "Wayland target", text.string()}, "target.log");
        EXPECT_TRUE(session_->wait_for_focus("desktop_text_window")) << session_->focused_app();
        return text;
    }

    std::string clipboard() { return output_of({"wl-paste", "--no-newline"}, scratch_); }

    std::string app_log() const { return read_text(config::paths().LOG_DIR / "app.log"); }

    // Starts Tesk and waits until its speech model is loaded.
    void start_tesk() {
        start({tesk_.string()}, "tesk.log");
        ASSERT_TRUE(wait_for([&] { return app_log().find("Speech model ready") != std::string::npos; }, 120))
            << app_log() << read_text(session_->dir() / "tesk.log");
    }

    // Holds Alt+Space on a virtual keyboard while the clip plays, then lets go.
    void dictate_with_the_bindings() {
        const pid_t held = start({"wtype", "-M", "alt", "-P", "space", "-s", "600000"}, "wtype.log");
        const fs::path hotkey_log = config::paths().LOG_DIR / "hotkey.log";
        ASSERT_TRUE(wait_for([&] { return read_text(hotkey_log).find("hotkey PRESSED") != std::string::npos; }, 10))
            << "the press binding did not reach Tesk\n" << session_->log() << app_log();
        microphone_->play(CLIP);
        end_process(held);  // wtype's keys go up when it ends
        ASSERT_TRUE(wait_for([&] { return read_text(hotkey_log).find("hotkey RELEASED") != std::string::npos; }, 10))
            << "the release binding did not reach Tesk\n" << session_->log();
    }

    std::unique_ptr<VirtualMicrophone> microphone_;
    std::unique_ptr<SwaySession> session_;
    fs::path tesk_;
    fs::path scratch_;
    std::vector<pid_t> processes_;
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
    session_->message({"[app_id=desktop_text_window] focus"});
    ASSERT_TRUE(session_->wait_for_focus("desktop_text_window")) << session_->focused_app();

    dictate_with_the_bindings();
    EXPECT_TRUE(wait_for([&] { return lower(read_text(target)).find("young man") != std::string::npos; }, 120))
        << read_text(target) << "\n" << app_log();
    EXPECT_EQ(session_->focused_app(), "desktop_text_window") << "the overlay never takes the focus";
    EXPECT_TRUE(wait_for([&] { return clipboard() == "copied before dictating"; }, 5)) << clipboard();
    const std::string history = output_of({tesk_.string(), "history", "list"}, scratch_);
    EXPECT_NE(lower(history).find("young man"), std::string::npos) << history;
    EXPECT_NE(history.find("Desktop Text Window"), std::string::npos)
        << "the application in front, by the name the user knows it by: " << history;
}

// An image the user had copied comes back whole after the paste, and a
// terminal gets the terminal's paste chord.
TEST_F(SwayDictationTest, TerminalGetsItsChordAndAnImageOnTheClipboardComesBack) {
    const fs::path image = session_->dir() / "copied.png";
    ASSERT_EQ(run_program({"convert", "-size", "16x16", "xc:#3070d0", ("png:" + image.string())}), 0);
    const std::string image_bytes = read_text(image);
    start({"sh", "-c", "exec wl-copy -t image/png < '" + image.string() + "'"}, "wl-copy.log");
    ASSERT_TRUE(wait_for([&] { return output_of({"wl-paste", "--list-types"}, scratch_).find("image/png") != std::string::npos; }, 5));

    // What the shell in the terminal receives goes to a file as it comes.
    const fs::path received = session_->dir() / "terminal.txt";
    start({"foot", "--app-id", "foot", "sh", "-c", "stty raw -echo; exec cat > '" + received.string() + "'"},
          "foot.log");
    ASSERT_TRUE(session_->wait_for_focus("foot")) << session_->focused_app() << read_text(session_->dir() / "foot.log");
    start_tesk();
    session_->message({"[app_id=foot] focus"});
    ASSERT_TRUE(session_->wait_for_focus("foot")) << session_->focused_app();

    dictate_with_the_bindings();
    EXPECT_TRUE(wait_for([&] { return lower(read_text(received)).find("young man") != std::string::npos; }, 120))
        << read_text(received) << "\n" << app_log();
    EXPECT_EQ(read_text(received).find('\x16'), std::string::npos) << "no literal ^V reached the shell";
    EXPECT_NE(app_log().find("Pasting with Ctrl+Shift+V"), std::string::npos) << app_log();
    EXPECT_TRUE(wait_for([&] { return output_of({"wl-paste", "-t", "image/png"}, scratch_) == image_bytes; }, 5))
        << "the image the user had copied is back";
}

}  // namespace
}  // namespace tesk::testing
