#pragma once
// Dictation in the real desktop application: Whisper tiny.en (copied from
// the reference venv) listening to a PulseAudio virtual microphone that
// plays a LibriVox clip, with the page's reports to wait on.

#include "../audio/virtual_microphone.h"
#include "core/config.h"
#include "core/settings.h"
#include "desktop_fixture.h"
#include "support/prerequisite.h"

namespace tesk::testing {

inline const fs::path CLIP =
    "/usr/share/pocketsphinx/test/data/librivox/sense_and_sensibility_01_austen_64kb-0880.wav";

inline std::optional<fs::path> tiny_en_model() {
    const char* configured = std::getenv("TESK_VENV");
    const fs::path venv = configured && *configured
                              ? fs::path(configured)
                              : fs::path(std::getenv("TESK_BUILD_DIR")) / ".." / "venv";
    const fs::path model = venv / "whisper-models" / "tiny.en";
    if (!fs::exists(model / "model.bin")) return std::nullopt;
    return model;
}

inline std::string lower(std::string text) {
    for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

class DesktopDictationTest : public DesktopTest {
  protected:
    void SetUp() override {
        model = tiny_en_model();
        TESK_REQUIRE(model, "no tiny.en model in the reference venv (run scripts/install-test-extras)");
        TESK_REQUIRE(fs::exists(CLIP), "pocketsphinx-testdata is not installed");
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

}  // namespace tesk::testing
