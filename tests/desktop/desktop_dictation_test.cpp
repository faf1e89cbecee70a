// The status-area menu over D-Bus, and dictation in the desktop
// application: the real tesk process with Whisper tiny.en recording a
// PulseAudio virtual microphone, driven through its menu and its page's keys.
#include "../audio/virtual_microphone.h"
#include "core/config.h"
#include "core/settings.h"
#include "core/version.h"
#include "dbus_menu.h"
#include "desktop_fixture.h"

namespace tesk::testing {
namespace {

const fs::path CLIP =
    "/usr/share/pocketsphinx/test/data/librivox/sense_and_sensibility_01_austen_64kb-0880.wav";

std::optional<fs::path> tiny_en_model() {
    const char* configured = std::getenv("TESK_VENV");
    const fs::path venv = configured && *configured
                              ? fs::path(configured)
                              : fs::path(std::getenv("TESK_BUILD_DIR")) / ".." / "venv";
    const fs::path model = venv / "whisper-models" / "tiny.en";
    if (!fs::exists(model / "model.bin")) return std::nullopt;
    return model;
}

std::string lower(std::string text) {
    for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

TEST_F(DesktopTest, StatusMenuOffersItsItemsAndQuits) {
    TeskProcess tesk(out);
    ASSERT_FALSE(wait_for_window("Tesk", tesk.pid()).empty()) << tesk.output();
    const auto menu = DBusMenu::find(tesk.pid());
    ASSERT_TRUE(menu) << "no StatusNotifierItem menu on the session bus";
    // The model's state (the host refuses here) shows as a disabled item
    // under the version; the rest of the menu is fixed.
    const auto is_model_state = [](const std::string& label) {
        return label.ends_with("model base.en\u2026") || label == "Speech model not available";
    };
    std::optional<DBusMenuEntry> model_state;
    for (int i = 0; i < 100 && !(model_state && model_state->label == "Speech model not available"); ++i) {
        for (const auto& entry : menu->entries()) {
            if (is_model_state(entry.label) && entry.visible) model_state = entry;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(model_state);
    EXPECT_EQ(model_state->label, "Speech model not available");
    EXPECT_FALSE(model_state->enabled);
    std::vector<std::string> shown;
    std::map<std::string, DBusMenuEntry> by_label;
    for (const auto& entry : menu->entries()) {
        if (entry.visible && !is_model_state(entry.label)) shown.push_back(entry.label.empty() ? "-" : entry.label);
        by_label[entry.label] = entry;
    }
    EXPECT_EQ(shown, (std::vector<std::string>{std::string("Tesk v") + VERSION, "-", "Open Tesk",
                                               "Start Recording", "Copy Last Transcription", "-",
                                               "Settings", "Check for Updates", "-", "Quit Tesk"}));
    ASSERT_TRUE(by_label.contains("Update Available"))
        << "present, hidden until an update is found";
    EXPECT_FALSE(by_label["Update Available"].visible);
    EXPECT_FALSE(by_label[std::string("Tesk v") + VERSION].enabled);
    EXPECT_EQ(by_label["Settings"].shortcut, "Control+comma");
    EXPECT_EQ(by_label["Quit Tesk"].shortcut, "Control+q");

    EXPECT_TRUE(menu->click("Quit Tesk"));
    EXPECT_EQ(tesk.wait_exit(), 0) << tesk.output();
}

// Started at login by its autostart entry on a desktop with a status area,
// Tesk waits there with its window hidden; "Open Tesk" brings the window.
TEST_F(DesktopTest, StartedAtLoginWaitsInTheStatusArea) {
    StatusAreaName status_area;
    setenv("TESK_STARTED_AT_LOGIN", "1", 1);
    TeskProcess tesk(out);
    unsetenv("TESK_STARTED_AT_LOGIN");
    const auto menu = DBusMenu::find(tesk.pid());
    ASSERT_TRUE(menu) << tesk.output();
    ASSERT_TRUE(tesk.wait_for_output("Tesk ready.")) << tesk.output();
    EXPECT_EQ(wait_for_window("Tesk", tesk.pid(), 3), "") << "the window stays hidden";

    EXPECT_TRUE(menu->click("Open Tesk"));
    const std::string window = wait_for_window("Tesk", tesk.pid());
    ASSERT_FALSE(window.empty()) << tesk.output();
    ASSERT_TRUE(wait_for_page_ready());
    screenshot(window, "opened-after-login-start");
}

class DesktopDictationTest : public DesktopTest {
  protected:
    void SetUp() override {
        model = tiny_en_model();
        if (!model)
            GTEST_SKIP()
                << "no tiny.en model in the reference venv (run scripts/install-test-extras)";
        if (!fs::exists(CLIP)) GTEST_SKIP() << "pocketsphinx-testdata is not installed";
        DesktopTest::SetUp();
        microphone = std::make_unique<VirtualMicrophone>();
        fs::create_directories(config::paths().MODELS_DIR);
        fs::copy(*model, config::paths().MODELS_DIR / "tiny.en", fs::copy_options::recursive);
        Settings saved = _DEFAULT_SETTINGS();
        saved["setting-model"] = "tiny.en";
        saved["setting-format-mode"] = "verbatim";
        _persist_settings(saved);
    }

    // Waits until the model has loaded and the page shows "Ready".
    bool wait_until_ready() const {
        return wait_for_report(
                   [](const Json& r) {
                       return r.contains("setStatus") && r["setStatus"][0] == "ready";
                   },
                   120)
            .has_value();
    }

    // The transcript entry the page received, waiting up to two minutes.
    std::optional<std::string> wait_for_transcript() const {
        const auto report = wait_for_report(
            [](const Json& r) {
                return r.contains("addTranscript") && r["addTranscript"][1] == false;
            },
            120);
        if (!report) return std::nullopt;
        return (*report)["addTranscript"][0].get<std::string>();
    }

    std::string history() {
        TeskProcess list(out, {"history", "list"}, "history");
        list.wait_exit();
        return list.output();
    }

    std::optional<fs::path> model;
    std::unique_ptr<VirtualMicrophone> microphone;
};

TEST_F(DesktopDictationTest, StartRecordingFromTheMenuDictatesIntoTheHistory) {
    TeskProcess tesk(out);
    const std::string window = wait_for_window("Tesk", tesk.pid());
    ASSERT_FALSE(window.empty()) << tesk.output();
    ASSERT_TRUE(wait_until_ready()) << read_file(opened).value_or("") << tesk.output();
    const auto menu = DBusMenu::find(tesk.pid());
    ASSERT_TRUE(menu);
    const std::string active_before = x_tool({"xdotool", "getactivewindow"});

    ASSERT_TRUE(menu->click("Start Recording"));
    const std::string overlay = wait_for_window("Tesk level", tesk.pid(), 10);
    ASSERT_FALSE(overlay.empty()) << "the overlay shows while recording";
    screenshot(overlay, "overlay-recording");
    microphone->play(CLIP);
    EXPECT_EQ(x_tool({"xdotool", "getactivewindow"}), active_before)
        << "the overlay never takes the focus";

    // The page's stop control ends the recording.
    x_tool({"xdotool", "windowactivate", "--sync", window, "key", "s"});
    const auto text = wait_for_transcript();
    ASSERT_TRUE(text) << read_file(opened).value_or("") << tesk.output();
    EXPECT_NE(lower(*text).find("young man"), std::string::npos) << *text;
    EXPECT_TRUE(wait_for_x_output({"xwininfo", "-id", overlay}, "IsUnMapped", 10))
        << "the overlay goes after: " << x_tool({"xwininfo", "-id", overlay})
        << read_file(config::paths().LOG_DIR / "app.log").value_or("");
    EXPECT_NE(lower(history()).find("young man"), std::string::npos);
}

}  // namespace
}  // namespace tesk::testing
