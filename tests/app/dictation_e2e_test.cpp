// A whole dictation without a display: the application started as the shell
// starts it, on the headless platform, with every real component — the
// recorder on a PulseAudio virtual microphone, the DTLN denoiser, Whisper
// tiny.en, the formatter against a fake Messages API, the history — driven
// by a hotkey press and release through the HotKeys seam.
#include <gtest/gtest.h>

#include <set>

#include "../audio/virtual_microphone.h"
#include "app/wiring.h"
#include "core/config.h"
#include "fakes/fake_messages_api.h"
#include "platform/headless/headless_platform.h"
#include "storage/storage.h"
#include "support/temp_home.h"
#include "support/prerequisite.h"

namespace tesk::app {
namespace {
namespace fs = std::filesystem;

constexpr uint32_t SPACE = 0x31;
const fs::path CLIP = "/usr/share/pocketsphinx/test/data/librivox/sense_and_sensibility_01_austen_64kb-0880.wav";

std::optional<fs::path> tiny_en_model() {
    const char* configured = std::getenv("TESK_VENV");
    const fs::path venv = configured && *configured ? fs::path(configured)
                                                    : fs::path(std::getenv("TESK_BUILD_DIR")) / ".." / "venv";
    const fs::path model = venv / "whisper-models" / "tiny.en";
    if (!fs::exists(model / "model.bin")) return std::nullopt;
    return model;
}

// Scripts evaluated in the page that start with `prefix`.
std::vector<std::string> scripts_named(const platform::HeadlessPlatform& p, const std::string& prefix) {
    std::vector<std::string> found;
    for (const auto& script : p.web_view->scripts()) {
        if (script.starts_with(prefix)) found.push_back(script);
    }
    return found;
}

TEST(DictationEndToEndTest, HotkeyDictationIsTranscribedSavedAndPasted) {
    const auto model = tiny_en_model();
    TESK_REQUIRE(model, "no tiny.en model in the reference venv (run scripts/install-test-extras)");
    TESK_REQUIRE(fs::exists(CLIP), "pocketsphinx-testdata is not installed");
    // Before anything reads the configuration or initialises PortAudio.
    fakes::FakeMessagesApi api("sk-e2e");
    api.script({fakes::MessagesReply::text("He was not an ill-disposed young man.")});
    setenv("ANTHROPIC_BASE_URL", api.base_url().c_str(), 1);
    setenv("ANTHROPIC_API_KEY", "sk-e2e", 1);
    testing::VirtualMicrophone microphone;
    tesk::testing::use_fresh_home();
    fs::create_directories(config::paths().MODELS_DIR);
    fs::copy(*model, config::paths().MODELS_DIR / "tiny.en", fs::copy_options::recursive);
    Settings saved = _DEFAULT_SETTINGS();
    saved["setting-model"] = "tiny.en";
    saved["setting-format-mode"] = "verbatim";
    saved["setting-noise-reduce"] = true;  // off by default; on here so that the denoiser is in the path
    _persist_settings(saved);

    auto p = platform::make_headless_platform();
    const platform::RunningApplication editor{"Code", "Visual Studio Code", 4242, 7};
    p.workspace->set_frontmost(editor);
    auto delegate = make_app_delegate(p.as_platform());
    delegate->_startup_init();
    ASSERT_TRUE(p.main_loop->run_until([&] { return !scripts_named(p, "setStatus(\"ready\"").empty(); },
                                       std::chrono::seconds(120)))
        << "the model loads";
    p.web_view->finish_load();
    p.main_loop->run_pending();

    auto dictate = [&] {
        p.web_view->clear_scripts();
        ASSERT_TRUE(p.hot_keys->press(SPACE, platform::CARBON_OPTION));
        p.keyboard->set_modifier_flags(platform::FLAG_OPTION);
        p.main_loop->run_pending();
        microphone.play(CLIP);
        p.keyboard->set_modifier_flags(0);
        p.main_loop->advance(0.1);  // the release poll sees Option go up
        ASSERT_TRUE(p.main_loop->run_until([&] { return !scripts_named(p, "addTranscript(").empty(); },
                                           std::chrono::seconds(120)));
        p.main_loop->run_until([&] { return delegate->background_work() == 0; }, std::chrono::seconds(20));
        p.main_loop->run_pending();
    };

    dictate();
    // The microphone-mode hint comes from its own thread, at any point, and
    // the level feed from the overlay's timer; the rest has a fixed order.
    std::vector<std::string> scripts;
    for (const auto& script : p.web_view->scripts()) {
        if (script != "showMicModeHint()" && !script.starts_with("updateSettingsLevel(")) scripts.push_back(script);
    }
    EXPECT_FALSE(scripts_named(p, "updateSettingsLevel(").empty());
    ASSERT_GE(scripts.size(), 4u);
    EXPECT_EQ(scripts[0], R"(setStatus("recording", "Recording..."))");
    EXPECT_EQ(scripts[1], R"js(setStatus("processing", "Processing... (Visual Studio Code)"))js");
    const auto entries = scripts_named(p, "addTranscript(");
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_NE(entries[0].find(", false, "), std::string::npos) << entries[0];
    EXPECT_EQ(scripts.back(), R"(setStatus("ready", "Ready"))");
    auto rows = storage::load_recent(1);
    ASSERT_EQ(rows.size(), 1u);
    std::string lowered;
    for (char c : rows[0].formatted_text) lowered += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const char* word : {"not", "young", "man"}) EXPECT_NE(lowered.find(word), std::string::npos) << lowered;
    EXPECT_EQ(rows[0].mode, "code");
    EXPECT_EQ(p.pasteboard->writes().at(0), rows[0].formatted_text) << "pasted into the editor";
    EXPECT_EQ(p.workspace->activations().at(0).pid, 4242);

    // Smart mode: the fake Messages API's answer is saved and pasted.
    delegate->_settings["setting-format-mode"] = "smart";
    p.main_loop->advance(1.0);  // past the debounce
    dictate();
    rows = storage::load_recent(1);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].formatted_text, "He was not an ill-disposed young man.");
    EXPECT_EQ(api.request_count(), 1u);
    EXPECT_EQ(p.pasteboard->writes().back(), "He was not an ill-disposed young man.");

    delegate->applicationWillTerminate_();
}

}  // namespace
}  // namespace tesk::app
