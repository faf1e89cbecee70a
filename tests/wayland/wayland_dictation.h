#pragma once
// Dictation in the real tesk process on a real headless Wayland compositor:
// Whisper tiny.en (a copy of the reference venv's) listening to a PulseAudio
// virtual microphone, the settings of a user who finished onboarding, and
// what the tests read back (the clipboard through wl-paste, Tesk's logs). The
// compositor is the subclass's; its session exports the variables that Tesk
// and the clients join it by.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <thread>

#include "../audio/virtual_microphone.h"
#include "audio/audio_test_support.h"
#include "core/config.h"
#include "core/settings.h"
#include "support/build_tree.h"
#include "support/prerequisite.h"
#include "support/temp_home.h"

namespace tesk::testing {

namespace wayland_fs = std::filesystem;

inline const wayland_fs::path DICTATION_CLIP =
    "/usr/share/pocketsphinx/test/data/librivox/sense_and_sensibility_01_austen_64kb-0880.wav";

inline std::string read_text(const wayland_fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline std::string lowercase(std::string text) {
    for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

inline bool wait_for(const std::function<bool()>& done, double timeout_s) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
}

class WaylandDictationTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const char* venv = std::getenv("TESK_VENV");
        const wayland_fs::path root = venv && *venv ? wayland_fs::path(venv) : build_dir() / ".." / "venv";
        const wayland_fs::path model = root / "whisper-models" / "tiny.en";
        TESK_REQUIRE(wayland_fs::exists(model / "model.bin"),
                     "no tiny.en model in the reference venv (run scripts/install-test-extras)");
        TESK_REQUIRE(wayland_fs::exists(DICTATION_CLIP), "pocketsphinx-testdata is not installed");
        use_fresh_home();
        microphone_ = std::make_unique<VirtualMicrophone>();
        wayland_fs::create_directories(config::paths().MODELS_DIR);
        wayland_fs::copy(model, config::paths().MODELS_DIR / "tiny.en", wayland_fs::copy_options::recursive);
        Settings saved = _DEFAULT_SETTINGS();
        saved["setting-model"] = "tiny.en";
        saved["setting-format-mode"] = "verbatim";
        saved["_onboarding_completed"] = true;
        _persist_settings(saved);
        setenv("MODEL_HOST_URL", "http://127.0.0.1:9", 1);  // nothing leaves the machine
        setenv("NO_AT_BRIDGE", "1", 1);
        tesk_ = build_dir() / "src" / "tesk";
        session_dir_ = start_session();
        scratch_ = session_dir_ / "scratch.txt";
    }

    void TearDown() override {
        for (const pid_t pid : processes_) end_process(pid);
        stop_session();
        microphone_.reset();
    }

    // Starts the compositor; returns a folder of its for the clients' logs.
    virtual wayland_fs::path start_session() = 0;
    virtual void stop_session() = 0;
    // The app_id (or X11 class) of the focused window, "" when none.
    virtual std::string focused_app() = 0;
    virtual void focus(const std::string& app_id) = 0;

    bool wait_for_focus(const std::string& app_id) {
        return wait_for([&] { return focused_app() == app_id; }, 20);
    }

    pid_t start(const std::vector<std::string>& command, const std::string& log_name) {
        processes_.push_back(spawn_program(command, "/dev/null", session_dir_ / log_name));
        return processes_.back();
    }

    // What a program prints.
    std::string output_of(const std::vector<std::string>& command) {
        run_program(command, scratch_);
        return read_text(scratch_);
    }

    // A native Wayland text window; its text is written to the returned file
    // on every change. `kind` is desktop_text_window's third argument ("keys":
    // the keys it receives go to the file's name plus ".keys").
    wayland_fs::path open_text_window(const std::string& kind = "") {
        const wayland_fs::path text = session_dir_ / "target.txt";
        const wayland_fs::path program = build_dir() / "tests" / "desktop" / "desktop_text_window";
        std::vector<std::string> command{"env", "GDK_BACKEND=wayland", program.string(), "Wayland target", text.string()};
        if (!kind.empty()) command.push_back(kind);
        start(command, "target.log");
        EXPECT_TRUE(wait_for_focus("desktop_text_window")) << focused_app();
        return text;
    }

    virtual std::string clipboard() { return output_of({"wl-paste", "--no-newline"}); }
    std::string app_log() const { return read_text(config::paths().LOG_DIR / "app.log"); }
    bool hotkey_logged(const std::string& text) const {
        return wait_for(
            [&] { return read_text(config::paths().LOG_DIR / "hotkey.log").find(text) != std::string::npos; }, 10);
    }

    // Starts Tesk and waits until its speech model is loaded.
    void start_tesk() {
        start({tesk_.string()}, "tesk.log");
        ASSERT_TRUE(wait_for([&] { return app_log().find("Speech model ready") != std::string::npos; }, 120))
            << app_log() << read_text(session_dir_ / "tesk.log");
    }

    std::unique_ptr<VirtualMicrophone> microphone_;
    wayland_fs::path tesk_;
    wayland_fs::path session_dir_;
    wayland_fs::path scratch_;
    std::vector<pid_t> processes_;
};

}  // namespace tesk::testing
