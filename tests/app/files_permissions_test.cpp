#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <system_error>
#include <sstream>

#include "app_fixture.h"
#include "app/history_commands.h"
#include "core/json_file.h"
#include "core/threads.h"
#include "storage/storage.h"
#include "support/scoped_umask.h"

namespace tesk::app {
namespace {

using testing::AppTest;
namespace fs = std::filesystem;

// Four exports are queued before the loop runs once, so the panel answers must be used up in the
// order given. The cancelled panel still counts as a panel but leaves no script: four panels,
// three banners.
TEST_F(AppTest, ExportWritesContentUnchangedWithTheRightSuggestedName) {
    create();
    const fs::path dir = tesk::testing::make_temp_dir();
    p.dialogs->answer_next_panel(dir / "out.txt");
    delegate->_export_transcripts("", "csv");
    p.dialogs->answer_next_panel(dir / "out.json");
    delegate->_export_transcripts("[{\"id\":1}]\n\u00e9", "json");
    p.dialogs->answer_next_panel(std::nullopt);  // cancelled
    delegate->_export_transcripts("x", "txt");
    p.dialogs->answer_next_panel(dir / "missing-folder/out.txt");
    delegate->_export_transcripts("x", "txt");
    p.main_loop->run_pending();

    const auto panels = p.dialogs->panels();
    ASSERT_EQ(panels.size(), 4u);
    // A "csv" request is offered as .txt, and .txt is the only extension allowed.
    EXPECT_EQ(panels[0].name_or_title, "tesk-transcripts.txt");
    EXPECT_EQ(panels[0].allowed_extensions, (std::vector<std::string>{"txt"}));
    EXPECT_EQ(panels[1].name_or_title, "tesk-transcripts.json");
    // Empty content must still produce a file, since reading a file that was never created would
    // give no value.
    EXPECT_EQ(read_file(dir / "out.txt").value(), "");
    EXPECT_EQ(read_file(dir / "out.json").value(), "[{\"id\":1}]\n\u00e9");
    const auto scripts = p.web_view->scripts();
    ASSERT_EQ(scripts.size(), 3u);
    EXPECT_EQ(scripts[0],
              R"(showBanner({variant:"success",title:"Transcripts exported",autoHide:3000}))");
    EXPECT_EQ(scripts[1], scripts[0]);
    // Only the two ends of the message are compared, because the path between them lies in a
    // temporary folder whose name differs from run to run. The failure banner stays for 5000,
    // against 3000 for success.
    EXPECT_TRUE(scripts[2].starts_with(
        R"(showBanner({variant:"warning",title:"Export failed",description:"Cannot write )"));
    EXPECT_TRUE(scripts[2].ends_with(R"(No such file or directory",autoHide:5000}))"));
}

// An export lands where the user chose, as any file of theirs would: with
// their umask, neither forced open nor forced private.
TEST_F(AppTest, ExportTakesTheUsersUmask) {
    create();
    const fs::path dir = tesk::testing::make_temp_dir();
    // Each expected mode is 0666 with the mask bits removed: 022 leaves 0644, 077 leaves 0600 and
    // 007 leaves 0660.
    for (const auto& [mask, mode] : {std::pair<mode_t, mode_t>{022, 0644}, {077, 0600}, {007, 0660}}) {
        // The umask belongs to the whole process and applies when a file is created, so the loop
        // has to run before this object goes out of scope.
        const tesk::testing::ScopedUmask scoped(mask);
        // The mask is printed in decimal, so 022 gives export-18.txt. Each mask needs a new name,
        // because rewriting an existing file would keep its old mode.
        const fs::path file = dir / ("export-" + std::to_string(mask) + ".txt");
        p.dialogs->answer_next_panel(file);
        delegate->_export_transcripts("words", "txt");
        p.main_loop->run_pending();
        EXPECT_EQ(tesk::testing::mode_of(file), mode) << std::oct << mask;
    }
}

TEST_F(AppTest, ExportOfTheWholeHistoryWritesWhatTheCommandLineWrites) {
    create();
    for (int i = 0; i < 250; ++i) storage::save_transcript("raw", "row " + std::to_string(i), "Slack", "slack", 1.5, 2);
    const fs::path dir = tesk::testing::make_temp_dir();
    for (const char* format : {"json", "txt", "csv"}) {
        p.dialogs->answer_next_panel(dir / (std::string("all.") + format));
        delegate->handle_bridge_message(std::string(R"({"action":"export_history","format":")") + format + "\"}");
    }
    p.main_loop->run_pending();

    const auto panels = p.dialogs->panels();
    ASSERT_EQ(panels.size(), 3u);
    EXPECT_EQ(panels[0].name_or_title, "tesk-transcripts.json");
    EXPECT_EQ(panels[2].name_or_title, "tesk-transcripts.txt");
    // The command's output is captured in a string and must match the exported file byte for byte.
    // The csv export is compared with the txt export below instead.
    for (const char* format : {"json", "txt"}) {
        std::ostringstream out, err;
        ASSERT_EQ(run_history_command({"export", "--format", format}, out, err), 0);
        EXPECT_EQ(read_file(dir / (std::string("all.") + format)).value(), out.str()) << format;
    }
    EXPECT_EQ(read_file(dir / "all.csv").value(), read_file(dir / "all.txt").value());
    const Json rows = Json::parse(read_file(dir / "all.json").value());
    ASSERT_EQ(rows.size(), 250u) << "every row, not only the 200 the page holds";
    // Rows are exported oldest first, so the first one saved leads the array.
    EXPECT_EQ(rows[0]["formatted_text"], "row 0");
    EXPECT_EQ(p.web_view->scripts().size(), 3u);
}

class UploadTest : public AppTest {
public:
    // The answer must be queued before the picker opens. Draining then carries the upload to its
    // end, so callers can check results at once.
    void upload(const fs::path& file) {
        p.dialogs->answer_next_panel(file);
        delegate->_open_upload_file_picker();
        drain();
    }
};

TEST_F(UploadTest, FileIsTranscribedSavedWithItsNameAndNeverPasted) {
    create({{"setting-format-mode", "verbatim"}});
    // 8000 samples are reported as 0.5 in the entry below, which fits 16000 samples a second.
    decoded_audio = testing::tone(8000);
    upload("/music/Team Meeting.mp3");
    EXPECT_EQ(p.web_view->scripts(),
              (std::vector<std::string>{R"(setStatus("processing", "Processing Team Meeting..."))",
                                        R"(addTranscript("hello world", false, 0.5, 1, "Team Meeting", "upload", "en"))",
                                        R"(setStatus("ready", "Ready"))"}));
    EXPECT_TRUE(pasted.empty());
    const auto panel = p.dialogs->panels().at(0);
    EXPECT_EQ(panel.name_or_title, "Upload Audio File");
    EXPECT_EQ(panel.allowed_extensions, (std::vector<std::string>{"mp3", "m4a", "wav", "aac", "ogg", "flac",
                                                                  "webm", "wma", "caf", "aiff"}));
    EXPECT_EQ(delegate->recording_state(), "idle");
    EXPECT_EQ(overlay->calls.back(), "hide");
}

TEST_F(UploadTest, ShortOrUndecodableFilesEndInAnErrorEntry) {
    create();
    // One sample fewer than the 8000 accepted in the test above, so this pins the lower limit
    // exactly.
    decoded_audio = testing::tone(7999);
    upload("/a/short.wav");
    p.web_view->clear_scripts();
    upload("/a/broken.bad");
    EXPECT_EQ(p.web_view->scripts(),
              (std::vector<std::string>{
                  R"(setStatus("processing", "Processing broken..."))",
                  R"(addTranscript("Upload failed: Invalid data found when processing input", true))",
                  R"(setStatus("ready", "Ready"))"}));
    EXPECT_EQ(delegate->recording_state(), "idle");
    // Covers both files: neither the short one nor the broken one may reach the transcriber.
    EXPECT_EQ(transcriber->calls, 0);
}

TEST_F(UploadTest, RefusedWhileRecordingAndWhenARecordingStartsDuringThePicker) {
    create();
    delegate->_on_record_start();
    delegate->_open_upload_file_picker();
    p.main_loop->run_pending();
    EXPECT_EQ(
        p.web_view->scripts().back(),
        R"(showBanner({variant:"warning",title:"Cannot upload while recording",autoHide:3000}))");
    EXPECT_TRUE(p.dialogs->panels().empty());
    // With no audio recorded, stopping leaves nothing to transcribe, which keeps the call count at
    // zero for the check at the end.
    recorder->audio.clear();
    clock_s = clock_s + 1;
    delegate->_on_record_stop();
    drain();

    // The picker is up; a dictation starts; then the user confirms a file.
    p.dialogs->answer_next_panel("/a/late.wav");
    delegate->_open_upload_file_picker();  // posts the panel
    clock_s = clock_s + 1;
    // Recording starts after the panel is posted but before the loop shows it, so checking the
    // state only when the picker is requested would not be enough. It has to be checked again once
    // a file is confirmed.
    delegate->_on_record_start();
    drain();
    EXPECT_EQ(delegate->recording_state(), "recording") << "the confirmed file did nothing";
    EXPECT_EQ(transcriber->calls, 0);
    clock_s = clock_s + 1;
    delegate->_on_record_stop();
}

// One row of the alert table. The answer is the index of the pressed button, 0 for "Open System
// Settings" and 1 for "Dismiss", and the last field lists the settings panes that must have been
// opened, empty after a dismissal.
struct AlertCase {
    const char* feature;
    const char* title;
    const char* text;
    int answer;
    std::vector<platform::Permission> opened;
};

class MissingPermissionTest : public AppTest, public ::testing::WithParamInterface<AlertCase> {};

TEST_P(MissingPermissionTest, AlertAndSettingsPane) {
    const auto& c = GetParam();
    create();
    p.dialogs->answer_next_alert(c.answer);
    delegate->_notify_missing_permission(c.feature);
    EXPECT_TRUE(p.dialogs->alerts().empty()) << "shown on the UI thread, later";
    p.main_loop->run_pending();
    const auto alerts = p.dialogs->alerts();
    ASSERT_EQ(alerts.size(), 1u);
    const auto& alert = alerts[0];
    EXPECT_EQ(alert.style, platform::Alert::Style::warning);
    EXPECT_EQ(alert.message, c.title);
    EXPECT_EQ(alert.informative_text, c.text);
    EXPECT_EQ(alert.buttons, (std::vector<std::string>{"Open System Settings", "Dismiss"}));
    EXPECT_EQ(p.permissions->opened_settings(), c.opened);
}

// A system without settings for the permission (Linux has no privacy panel
// for input) gets no button that would lead nowhere.
TEST_F(AppTest, MissingPermissionWithoutSettingsOffersOnlyDismiss) {
    p.permissions->set_has_settings(false);
    create();
    delegate->_notify_missing_permission("autopaste");
    p.main_loop->run_pending();
    ASSERT_EQ(p.dialogs->alerts().size(), 1u);
    // Here index 0 is "Dismiss", while in the two-button alert it opens the settings, so an index
    // alone does not tell which button was pressed.
    EXPECT_EQ(p.dialogs->alerts()[0].buttons, (std::vector<std::string>{"Dismiss"}));
    EXPECT_TRUE(p.permissions->opened_settings().empty());
}

constexpr auto kInputControl = platform::Permission::input_control;

// The microphone appears twice to cover both buttons with the same text. "camera" is a feature
// with no text of its own: it gets the general wording, and its settings button leads to the input
// control pane.
INSTANTIATE_TEST_SUITE_P(
    Table, MissingPermissionTest,
    ::testing::Values(
        AlertCase{"autopaste", "Auto-Paste Not Working",
                  "Tesk can't paste text into the active app.\n\nGo to System Settings > Privacy & Security > "
                  "Accessibility and make sure Tesk is enabled.\n\nIf Tesk is already listed, remove it and add it "
                  "again.",
                  0, {kInputControl}},
        AlertCase{"microphone", "Microphone Access Denied",
                  "Tesk needs microphone permission to record audio.\n\nGo to System Settings > Privacy & "
                  "Security > Microphone and enable Tesk.",
                  0, {platform::Permission::microphone}},
        AlertCase{"microphone", "Microphone Access Denied",
                  "Tesk needs microphone permission to record audio.\n\nGo to System Settings > Privacy & "
                  "Security > Microphone and enable Tesk.",
                  1, {}},
        AlertCase{"camera", "Permission Required", "Please check System Settings.", 0, {kInputControl}}));

}  // namespace
}  // namespace tesk::app

namespace tesk::app {
namespace {

// When the system refuses a new thread, a dictation or an upload must still
// end in "idle" with an error entry, and the next one must work.
TEST_F(UploadTest, NoThreadForTheWorkLeavesTheMachineIdle) {
    // Shared between the test and the copied lambdas, so the test can let threads start again
    // later without rebuilding the app. It is atomic because the read may happen on another
    // thread.
    auto refuse = std::make_shared<std::atomic<bool>>(true);
    // Has to be set before create() so that the app is built with the replaced thread starter.
    rewire_services = [refuse](AppServices& services) {
        services.start_thread = [refuse](std::string name, std::function<void()> body) {
            // The same exception type and error code that std::thread raises when the system
            // cannot start a thread.
            if (*refuse) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
            _safe_thread(std::move(name), std::move(body));
        };
    };
    create({{"setting-format-mode", "verbatim"}});
    decoded_audio = testing::tone(8000);
    recorder->audio = testing::tone(32000);

    dictate();
    EXPECT_EQ(delegate->recording_state(), "idle");
    upload("/music/Team Meeting.mp3");
    EXPECT_EQ(delegate->recording_state(), "idle");
    const auto scripts = p.web_view->scripts();
    // Error entries end with true as their last argument, while a successful entry has false in
    // second place and further arguments after it. The two expected are one from the dictation and
    // one from the upload.
    const auto entries = std::count_if(scripts.begin(), scripts.end(), [](const std::string& script) {
        return script.starts_with("addTranscript(") && script.ends_with(", true)");
    });
    EXPECT_EQ(entries, 2) << ::testing::PrintToString(scripts);
    EXPECT_EQ(overlay->calls.back(), "hide");
    // Work counted before the thread start failed must be given back, or the count would never
    // return to zero.
    EXPECT_EQ(delegate->background_work(), 0);

    *refuse = false;
    p.web_view->clear_scripts();
    dictate();
    EXPECT_EQ(delegate->recording_state(), "idle");
    // The transcript entry comes just before the final script. With fewer than two scripts the
    // index wraps to a huge value and at() throws, which fails the test instead of reading out of
    // bounds.
    EXPECT_NE(p.web_view->scripts().at(p.web_view->scripts().size() - 2).find("addTranscript(\"hello world\", false"),
              std::string::npos);
}

}  // namespace
}  // namespace tesk::app
