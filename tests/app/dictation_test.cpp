/*
 * Runs dictations through the application delegate on the headless platform and compares what
 * comes out: the scripts sent to the page, the history rows, the pasted texts and the overlay
 * calls. A test arranges doubles and fixture flags, calls create() with the settings that differ
 * from the defaults, then either dictate() for a whole press and release or the delegate's own
 * start, stop and process calls. Work posted to the UI thread shows only after the main loop has
 * run, and the clock is moved by hand, so the debounce depends on no real time.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <thread>

#include "app/dtln_denoiser.h"
#include "app/language_settings.h"
#include "app/page_script.h"
#include "app_fixture.h"
#include "core/config.h"

namespace tesk::app {
namespace {


using testing::kEditor;
using testing::tone;
using DictationTest = testing::AppTest;

// These are compared as whole strings, so a change in the wording or spacing of a page call must
// be made here too.
const std::string kRecording = R"(setStatus("recording", "Recording..."))";
const std::string kProcessingCode = "setStatus(\"processing\", \"Processing... (Code)\")";
const std::string kReady = R"(setStatus("ready", "Ready"))";

// The text must arrive as finished JSON, quotes included. The defaults fit the usual case: 16000
// samples at 16 kHz last 1.0 s, and the first row of a fresh history has the number 1.
std::string success_entry(const std::string& text_json, const char* duration = "1.0",
                          const char* row = "1") {
    return "addTranscript(" + text_json + ", false, " + duration + ", " + row + ", \"Code\", \"code\", \"en\")";
}

// One row of the table: a way to disturb the dictation and everything it must then produce. A case
// that saves no row can still have scripts, such as the "too short" entry, which is an error on
// the page and never reaches the history.
struct PipelineCase {
    const char* name;
    std::function<void(DictationTest&)> arrange;
    std::vector<std::string> scripts;
    int saved_rows;
    int format_calls;
};

// GoogleTest finds this by argument lookup and prints the case's name on a failure instead of the
// raw bytes of the struct.
void PrintTo(const PipelineCase& c, std::ostream* os) { *os << c.name; }

class DictationPipelineTest : public DictationTest, public ::testing::WithParamInterface<PipelineCase> {};

TEST_P(DictationPipelineTest, PageCallsInOrder) {
    const auto& c = GetParam();
    // One second of tone is set before arrange runs, so that a case can replace it. A case that
    // needs its own settings calls create() itself; for the others the delegate is made
    // afterwards, with the defaults and with the doubles as the case left them.
    recorder->audio = tone(16000);
    c.arrange(*this);
    if (!delegate) create();
    dictate();

    // The whole list is compared, so an extra, missing or misplaced call fails the case as surely
    // as a wrong one.
    EXPECT_EQ(p.web_view->scripts(), c.scripts);
    EXPECT_EQ(storage::load_recent(10).size(), static_cast<size_t>(c.saved_rows));
    EXPECT_EQ(format_calls.size(), static_cast<size_t>(c.format_calls));
    EXPECT_EQ(delegate->recording_state(), "idle");
    // Auto gain raises the gain for the recording, and each outcome, errors included, has to put
    // back the 1.0 it began with.
    EXPECT_EQ(recorder->gain(), 1.0) << "gain restored";
    ASSERT_FALSE(overlay->calls.empty());
    EXPECT_EQ(overlay->calls.back(), "hide");
}

const std::string kMicIssueBanner =
    R"(showBanner({variant:"warning",title:"Microphone issue detected",)"
    R"(description:"Audio may be incomplete. Try again if needed.",autoHide:5000}))";

INSTANTIATE_TEST_SUITE_P(
    Table, DictationPipelineTest,
    ::testing::Values(
        PipelineCase{"verbatim",
                     [](DictationTest& t) { t.create({{"setting-format-mode", "verbatim"}}); },
                     {kRecording, kProcessingCode, success_entry("\"hello world\""), kReady}, 1, 0},
        PipelineCase{"clean",
                     [](DictationTest& t) { t.create({{"setting-format-mode", "clean"}}); },
                     {kRecording, kProcessingCode, success_entry("\"Hello, world.\""), kReady}, 1, 1},
        PipelineCase{"smart", [](DictationTest& t) { t.create(); },
                     {kRecording, kProcessingCode, success_entry("\"Hello, world.\""), kReady}, 1, 1},
        PipelineCase{"assist_beats_verbatim",
                     [](DictationTest& t) {
                         // The two settings contradict each other: verbatim alone makes no
                         // formatter call, so the single call and the formatted text show that
                         // assist wins.
                         t.create({{"setting-format-mode", "verbatim"}, {"setting-claude-assist", true}});
                     },
                     {kRecording, kProcessingCode, success_entry("\"Hello, world.\""), kReady}, 1, 1},
        PipelineCase{"retry_notice",
                     [](DictationTest& t) { t.retry_once = true; },
                     {kRecording, kProcessingCode,
                      "setStatus(\"processing\", \"Retrying formatting\\u2026\")",
                      success_entry("\"Hello, world.\""), kReady},
                     1, 1},
        PipelineCase{"too_short_7999",
                     [](DictationTest& t) { t.recorder->audio = tone(7999); },
                     {kRecording, R"(addTranscript("Recording too short", true))", kReady}, 0, 0},
        PipelineCase{"exactly_8000_passes",
                     [](DictationTest& t) {
                         // The shortest recording that is accepted: 8000 samples, or 0.5 s, hence
                         // the duration in the entry. With 7999 the case above stops before the
                         // processing status and never reaches the transcriber.
                         t.recorder->audio = tone(8000);
                         t.create({{"setting-format-mode", "verbatim"}});
                     },
                     {kRecording, kProcessingCode, success_entry("\"hello world\"", "0.5"), kReady},
                     1,
                     0},
        PipelineCase{
            "digital_silence",
            [](DictationTest& t) { t.recorder->audio = AudioBuffer(16000, 0.0f); },
            {kRecording,
             std::string(R"(showBanner({variant:"warning",title:"Recording was very quiet",)"
                         R"(description:"Check your microphone input.",autoHide:4000,icon:)") +
                 page::json_string(page::MICROPHONE_ICON) + "})",
             "addTranscript(\"Recording was very quiet \\u2014 check your microphone\", true)",
             kReady},
            0,
            0},
        PipelineCase{"empty_recording",
                     [](DictationTest& t) { t.recorder->audio.clear(); },
                     {kRecording, kReady}, 0, 0},
        PipelineCase{"failed_stop_is_no_audio",
                     [](DictationTest& t) { t.recorder->stop_fails = true; },
                     {kRecording, kReady}, 0, 0},
        PipelineCase{"device_error_still_transcribed",
                     [](DictationTest& t) {
                         // The recorder stops normally but reports an error beside the audio. The
                         // warning goes out before the processing status, and the audio that did
                         // arrive is still transcribed and saved.
                         t.recorder->device_error = "input overflow";
                         t.create({{"setting-format-mode", "verbatim"}});
                     },
                     {kRecording, kMicIssueBanner, kProcessingCode,
                      success_entry("\"hello world\""), kReady},
                     1,
                     0},
        PipelineCase{
            "model_still_loading",
            [](DictationTest& t) { t.transcriber->ready = false; },
            {kRecording, kProcessingCode,
             R"(addTranscript("Model still loading \u2014 please try again", true))",
             R"(showBanner({variant:"warning",title:"Model still loading",description:"The )"
             R"(transcription model is downloading. Try again shortly.",autoHide:5000}))",
             kReady},
            0,
            0},
        PipelineCase{
            "model_failed",
            [](DictationTest& t) { t.transcriber->failed_load = "model.bin: truncated \"file\""; },
            {kRecording, kProcessingCode,
             std::string(
                 R"(showBanner({variant:"warning",title:"Transcription model failed to load",)"
                 "description:\"model.bin: truncated \\\"file\\\"\",autoHide:6000,icon:") +
                 page::json_string(page::ALERT_CIRCLE_ICON) + "})",
             kReady},
            0,
            0},
        PipelineCase{
            "silent_recognition",
            [](DictationTest& t) { t.transcriber->text = ""; },
            {kRecording, kProcessingCode, R"(addTranscript("Recording was silent", true))", kReady},
            0,
            0},
        PipelineCase{
            "formatter_fallback",
            [](DictationTest& t) {
                // The formatter returns a text together with an error. The text is used and saved,
                // while the page gets the fixed banner without the "HTTP 500"; a formatter that
                // throws, in the next case, must look just the same to the user.
                t.formatter_result = {"hello world", "HTTP 500"};
            },
            {kRecording, kProcessingCode,
             R"(showBanner({variant:"warning",title:"Formatting unavailable",description:"Using raw )"
             R"(transcription.",autoHide:4000}))",
             success_entry("\"hello world\""), kReady},
            1,
            1},
        PipelineCase{
            "formatter_throws",
            [](DictationTest& t) { t.formatter_throws = true; },
            {kRecording, kProcessingCode,
             R"(showBanner({variant:"warning",title:"Formatting unavailable",description:"Using raw )"
             R"(transcription.",autoHide:4000}))",
             success_entry("\"hello world\""), kReady},
            1,
            1},
        PipelineCase{
            "transcription_error",
            [](DictationTest& t) { t.transcriber->fails = true; },
            {kRecording, kProcessingCode, R"(addTranscript("Error: decoder exploded", true))",
             "showBanner({variant:\"warning\",title:\"Transcription error\",description:\"Error: "
             "decoder exploded\",autoHide:6000})",
             R"(setStatus("ready", "Error occurred"))"},
            0,
            0},
        PipelineCase{"refused_paste_still_saved",
                     [](DictationTest& t) { t.paste_succeeds = false; },
                     {kRecording, kProcessingCode,
                      R"(showBanner({variant:"warning",title:"Press Ctrl+V to paste",description:"The transcript is on the clipboard.",autoHide:8000}))",
                      success_entry("\"Hello, world.\""), kReady},
                     1, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DictationTest, SmartModePassesContextAndVocabularyCorrections) {
    recorder->audio = tone(16000);
    create();
    dictate();
    ASSERT_EQ(format_calls.size(), 1u);
    EXPECT_EQ(format_calls[0].raw, "hello world");
    EXPECT_EQ(format_calls[0].context, kEditor);
    // Present here because the mode is smart and the vocabulary of a fresh home has entries; the
    // formatter receives the same set that speech::get_corrections() returns.
    ASSERT_TRUE(format_calls[0].corrections.has_value());
    EXPECT_EQ(*format_calls[0].corrections, speech::get_corrections());
    EXPECT_FALSE(format_calls[0].claude_assist);
    EXPECT_EQ(pasted, (std::vector<std::string>{"Hello, world."}));
    EXPECT_TRUE(sleeps.empty()) << "no application was in front at the start";
    EXPECT_TRUE(p.workspace->activations().empty());
}

// Which application is in front may take long to learn (on GNOME every
// application on the accessibility bus is asked): the microphone must
// already run by then, or the first word is lost.
TEST_F(DictationTest, TheApplicationInFrontIsAskedOnceTheMicrophoneRuns) {
    recorder->audio = tone(16000);
    const platform::RunningApplication terminal{"org.gnome.Terminal", "Terminal", 41, 6};
    const platform::RunningApplication editor{"com.microsoft.VSCode", "Code", 42, 7};
    p.workspace->set_frontmost(terminal);
    // The application in front changes inside the recorder's start(). Had the controller asked
    // before starting the microphone, the row would name Terminal and the activation would go to
    // process 41 instead of 42.
    recorder->on_start = [&] { p.workspace->set_frontmost(editor); };
    create({{"setting-format-mode", "verbatim"}});
    dictate();
    const auto rows = storage::load_recent(1);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].app_name, "Code");
    ASSERT_EQ(p.workspace->activations().size(), 1u);
    EXPECT_EQ(p.workspace->activations()[0].pid, 42);
}

TEST_F(DictationTest, EmptyVocabularyAndOtherBranchesPassNoCorrections) {
    recorder->audio = tone(16000);
    // The corrections are saved as an empty object, which must reach the formatter as no
    // corrections at all, not as an empty set.
    speech::save_vocabulary(Json{{"corrections", Json::object()}, {"boost_terms", Json::array()}});
    create();
    dictate();
    create({{"setting-vocab-corrections", false}});
    dictate();
    create({{"setting-format-mode", "clean"}});
    dictate();
    create({{"setting-claude-assist", true}});
    dictate();
    // The calls pile up across the four delegates in order: 0 is smart mode with the empty
    // vocabulary, 1 has corrections switched off, 2 is clean mode and 3 is assist. The indices
    // below rely on that order.
    ASSERT_EQ(format_calls.size(), 4u);
    for (const auto& call : format_calls) EXPECT_FALSE(call.corrections.has_value());
    EXPECT_FALSE(format_calls[2].context.has_value()) << "clean mode formats without context";
    EXPECT_EQ(format_calls[3].context, kEditor);
    EXPECT_TRUE(format_calls[3].claude_assist);
}

TEST_F(DictationTest, SuccessSavesRowReactivatesTargetAndPastes) {
    recorder->audio = tone(24000);
    const platform::RunningApplication editor{"com.microsoft.VSCode", "Code", 42, 7};
    p.workspace->set_frontmost(editor);
    create({{"setting-format-mode", "verbatim"}});
    dictate();
    const auto rows = storage::load_recent(1);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].formatted_text, "hello world");
    EXPECT_EQ(rows[0].app_name, "Code");
    EXPECT_EQ(rows[0].mode, "code");
    EXPECT_EQ(rows[0].word_count, 2);
    // 24000 samples at 16 kHz make 1.5 s, and "hello world" counts as two words.
    EXPECT_DOUBLE_EQ(rows[0].duration_seconds, 1.5);
    ASSERT_EQ(p.workspace->activations().size(), 1u);
    EXPECT_EQ(p.workspace->activations()[0].pid, 42);
    // The application is activated first and given 0.1 s to take the focus; a paste sent at once
    // could land in the window that was in front before. The fixture notes the sleep here.
    EXPECT_EQ(sleeps, (std::vector<double>{0.1}));
    EXPECT_EQ(pasted, (std::vector<std::string>{"hello world"}));
    EXPECT_TRUE(p.dialogs->alerts().empty());
    // Noise reduction is off by default: the recording reaches Whisper as it was captured.
    EXPECT_EQ(denoiser->calls.load(), 0);
    EXPECT_FALSE(transcriber->last_noise_reduced);
    EXPECT_TRUE(transcriber->last_bias);
    // The controller gives a model that is still loading up to 30 s before it tells the user to
    // try again.
    EXPECT_EQ(transcriber->waited_s, 30.0);
    EXPECT_EQ(overlay->calls, (std::vector<std::string>{"show", "show_processing", "hide"}));
}

// The history's file cannot be opened (here a folder stands in its place, as
// a full or failing disk would refuse it): the words are still pasted and the
// page says they were not saved, instead of the dictation failing.
TEST_F(DictationTest, AHistoryThatCannotSaveStillPastesAndSaysSo) {
    recorder->audio = tone(24000);
    create({{"setting-format-mode", "verbatim"}});
    std::filesystem::create_directories(config::paths().APP_SUPPORT_DIR / "history.db");
    p.web_view->clear_scripts();
    dictate();
    EXPECT_EQ(pasted, (std::vector<std::string>{"hello world"}));
    const auto scripts = p.web_view->scripts();
    // Only the start of the banner is compared, which leaves its description and duration free to
    // change.
    EXPECT_TRUE(std::any_of(scripts.begin(), scripts.end(), [](const std::string& script) {
        return script.starts_with(R"(showBanner({variant:"warning",title:"Not saved to history")");
    })) << ::testing::PrintToString(scripts);
    // A normal entry carries the number of its history row. Without a row there is none to give,
    // so the page gets the banner in its place.
    EXPECT_TRUE(std::none_of(scripts.begin(), scripts.end(),
                             [](const std::string& script) { return script.starts_with("addTranscript("); }));
    EXPECT_EQ(delegate->recording_state(), "idle");
}

TEST_F(DictationTest, TheDtlnDenoiserCleansTheRecordingBeforeTranscription) {
    // Set before create(), since the start-up is what loads the networks.
    real_denoiser = make_dtln_denoiser();
    recorder->audio = tone(24000);
    create({{"setting-format-mode", "verbatim"}, {"setting-noise-reduce", true}});
    // The start-up loads the networks on a detached thread.
    for (int i = 0; i < 2000 && !real_denoiser->loaded(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The loop above waits at most 2000 times 10 ms, or 20 s. Without this check, networks that
    // failed to load would show up below as a confusing difference in samples.
    ASSERT_TRUE(real_denoiser->loaded()) << "the DTLN networks did not load (TESK_DATA_DIR)";
    dictate();
    EXPECT_TRUE(transcriber->last_noise_reduced);
    // Three things together: no sample is lost or added, the audio did change, and following the
    // recording gives exactly the samples that denoising it in one go gives. The last one compares
    // floats for equality, so the result must not depend on how the recording was cut into pieces.
    ASSERT_EQ(transcriber->last_audio.size(), 24000u);
    EXPECT_NE(transcriber->last_audio, tone(24000));
    EXPECT_EQ(transcriber->last_audio, real_denoiser->process(tone(24000))) << "denoised while recorded as whole";
}

// The denoiser follows the recording from the press: an accepted recording
// is finished by that stream instead of being denoised whole, a rejected one
// only ends it, and without noise reduction no stream starts.
TEST_F(DictationTest, TheDenoiserFollowsTheRecordingAndOnlyAnAcceptedOneIsFinished) {
    struct Case {
        const char* name;
        AudioBuffer audio;
        bool noise_reduce;
        // Streams expected to start, and streams expected to be finished. A rejected recording has
        // 1 and 0: its stream began at the press, before anyone could know that the recording
        // would be too short or too quiet.
        int follows, finished;
    };
    const Case cases[] = {
        {"accepted", tone(16000), true, 1, 1},
        {"too_short", tone(7999), true, 1, 0},
        {"quiet", AudioBuffer(16000, 0.0f), true, 1, 0},
        {"empty", {}, true, 1, 0},
        {"noise_reduction_off", tone(16000), false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new double for each case starts its counters at zero, and it has to be in place before
        // create() hands it to the delegate.
        denoiser = std::make_shared<testing::FakeDenoiser>();
        recorder->audio = c.audio;
        create({{"setting-format-mode", "verbatim"}, {"setting-noise-reduce", c.noise_reduce}});
        dictate();
        EXPECT_EQ(denoiser->follows.load(), c.follows);
        EXPECT_EQ(denoiser->streams_finished.load(), c.finished);
        // A stream counts its end in its destructor, finished or not, so equal numbers mean that
        // each one started was also destroyed by the time dictate() returned.
        EXPECT_EQ(denoiser->streams_ended.load(), c.follows) << "no worker outlives its recording";
        EXPECT_EQ(denoiser->calls.load(), c.finished) << "the recording is denoised once";
    }
}

// A pause while the key is held starts the transcription: the release then
// takes that text instead of transcribing again. A denoised recording is
// transcribed only at the release, from the denoiser's samples.
TEST_F(DictationTest, APauseBeforeTheReleaseIsTranscribedWhileTheKeyIsHeld) {
    AudioBuffer spoken(3200, 0.0f);  // 0.2 s of quiet, 1 s of voice, 0.5 s of quiet
    const auto voice = tone(16000, 0.2f);
    spoken.insert(spoken.end(), voice.begin(), voice.end());
    // The resize appends 8000 zeros, which makes 3200 + 16000 + 8000 = 27200 samples. The quiet at
    // the end is the pause that lets the transcription begin early.
    spoken.resize(spoken.size() + 8000, 0.0f);
    for (const bool noise_reduce : {false, true}) {
        SCOPED_TRACE(noise_reduce ? "denoised" : "as captured");
        transcriber = std::make_shared<testing::FakeTranscriber>();
        recorder->audio = spoken;
        create({{"setting-format-mode", "verbatim"}, {"setting-noise-reduce", noise_reduce}});
        // Moves past the debounce, which in the second round would otherwise count from the
        // release of the first.
        clock_s = clock_s + 1.0;
        delegate->_on_record_start();
        p.main_loop->run_pending();
        // The early transcription runs on another thread while this one polls, so the counter is
        // read under the transcriber's mutex.
        auto calls = [&] {
            std::lock_guard guard(transcriber->mutex);
            return transcriber->calls;
        };
        // The key is still held here: the wait, at most 5 s, must come before the release or it
        // would prove nothing. With noise reduction on there is nothing to wait for.
        if (!noise_reduce) {
            for (int i = 0; i < 500 && calls() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            EXPECT_EQ(calls(), 1) << "transcribed before the release";
        }
        clock_s = clock_s + 2.0;
        delegate->_on_record_stop();
        drain();
        // Still one call after the release: as captured, the early text was taken over; denoised,
        // this is the first and only transcription. The sample count below shows that it covered
        // all 27200 samples, the quiet ends included.
        EXPECT_EQ(calls(), 1);
        EXPECT_EQ(transcriber->last_noise_reduced, noise_reduce);
        EXPECT_EQ(transcriber->last_sample_count, spoken.size());
        EXPECT_EQ(pasted.back(), "hello world");
    }
}

TEST_F(DictationTest, WithoutContextRowHasNoAppAndDefaultMode) {
    recorder->audio = tone(16000);
    create({{"setting-context-aware", false}, {"setting-format-mode", "verbatim"},
            {"setting-noise-reduce", false}, {"setting-autopaste", false}});
    dictate();
    const auto rows = storage::load_recent(1);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].app_name, "");
    EXPECT_EQ(rows[0].mode, "default");
    // Without a context the status has no application in brackets, unlike kProcessingCode. Index 1
    // is the second script, right after the recording status.
    EXPECT_EQ(p.web_view->scripts()[1], R"(setStatus("processing", "Processing..."))");
    EXPECT_EQ(denoiser->calls.load(), 0);
    EXPECT_FALSE(transcriber->last_noise_reduced);
    EXPECT_TRUE(pasted.empty());
}

TEST_F(DictationTest, RefusedPasteNotifiesOnTheUiThread) {
    recorder->audio = tone(16000);
    paste_succeeds = false;
    create();
    dictate();
    ASSERT_EQ(p.dialogs->alerts().size(), 1u);
    EXPECT_EQ(p.dialogs->alerts()[0].message, "Auto-Paste Not Working");
}

// A paste that could not be sent leaves the transcript on the clipboard with
// a banner, on X11 and Wayland alike; on Wayland nothing is ever pasted into
// Tesk's own window or into whatever took the place of an application that
// cannot be brought back. Where not every window is seen (GNOME: XWayland's,
// and those on the accessibility bus), no application in front is a native
// window, which gets the paste.
TEST_F(DictationTest, TextThatCannotBePastedStaysOnTheClipboardWithTheBanner) {
    // The first four values describe the desktop and the last two the result. `pasted` says that a
    // paste was attempted, even if it was refused; `alert` is set only for such refused attempts,
    // since a paste that was never tried needs no more than the banner.
    struct Case {
        const char* name;
        bool wayland;
        const char* frontmost_way;
        std::optional<platform::RunningApplication> in_front;
        bool activation_succeeds, paste_succeeds;
        bool pasted, alert;
    };
    const platform::RunningApplication editor{"org.gnome.TextEditor", "Text Editor", 0, 3};
    // Tesk's own window is recognised by its class, here in the place of the application's
    // identifier.
    const platform::RunningApplication tesk{platform::OWN_WINDOW_CLASS, "Tesk", 0, 4};
    const Case cases[] = {
        {"refused chord on X11", false, "x11", editor, true, false, true, true},
        {"refused chord on Wayland", true, "foreign-toplevel", editor, true, false, true, true},
        {"Tesk's own window in front on Wayland", true, "foreign-toplevel", tesk, true, true, false, false},
        {"Tesk's own window in front on GNOME", true, "none", tesk, true, true, false, false},
        {"the application cannot be brought back on Wayland", true, "foreign-toplevel", editor, false, true, false,
         false},
        {"no window in front where every window is seen", true, "foreign-toplevel", std::nullopt, true, true, false,
         false},
        {"a native window Tesk cannot see on GNOME", true, "none", std::nullopt, true, true, true, false},
        {"a window that reports nothing to the accessibility bus", true, "accessibility", std::nullopt, true, true,
         true, false},
        {"the focus left the window the accessibility bus showed", true, "accessibility", editor, false, true, false,
         false},
        {"pasted on Wayland", true, "foreign-toplevel", editor, true, true, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        recorder->audio = tone(16000);
        p.session.wayland = c.wayland;
        p.session.frontmost_way = c.frontmost_way;
        p.workspace->set_frontmost(c.in_front);
        p.workspace->set_activation_succeeds(c.activation_succeeds);
        paste_succeeds = c.paste_succeeds;
        pasted.clear();
        // A marker for what the user had copied earlier. A delivered paste borrows the clipboard
        // and must put this back; in the other cases the transcript has to stay there for Ctrl+V.
        p.pasteboard->write_text("before");
        // The platform is shared by all cases and keeps its scripts and alerts, so each case looks
        // only at what was added after this point.
        const std::size_t scripts_before = p.web_view->scripts().size();
        const std::size_t alerts_before = p.dialogs->alerts().size();
        create({{"setting-format-mode", "verbatim"}});
        dictate();
        EXPECT_EQ(pasted.size(), c.pasted ? 1u : 0u);
        // Refused chord: pasted is true and paste_succeeds false, so nothing was delivered, the
        // clipboard keeps "hello world" and the banner shows. Own window in front: paste_succeeds
        // is true but no paste was tried, with the same result for the clipboard and the banner.
        const bool delivered = c.pasted && c.paste_succeeds;
        EXPECT_EQ(p.pasteboard->read_text(), delivered ? "before" : "hello world");
        const auto scripts = p.web_view->scripts();
        bool banner = false;
        for (std::size_t i = scripts_before; i < scripts.size(); ++i) {
            banner |= scripts[i].find("Press Ctrl+V to paste") != std::string::npos;
        }
        EXPECT_EQ(banner, !delivered);
        EXPECT_EQ(p.dialogs->alerts().size() - alerts_before, c.alert ? 1u : 0u);
    }
}

TEST_F(DictationTest, NoMicrophoneRestoresGainAndReturnsToIdle) {
    recorder->start_fails = true;
    create();
    delegate->_on_record_start();
    p.main_loop->run_pending();
    EXPECT_EQ(delegate->recording_state(), "idle");
    // The gain had already gone up to the maximum of 5.0 when the start failed, so the failure
    // path has to restore it as well; the next line checks that it did.
    EXPECT_EQ(recorder->gains_at_start, (std::vector<double>{5.0}));
    EXPECT_EQ(recorder->gain(), 1.0);
    EXPECT_EQ(p.web_view->scripts(),
              (std::vector<std::string>{kRecording, R"(setStatus("ready", "Microphone unavailable"))"}));
    EXPECT_EQ(overlay->calls, (std::vector<std::string>{"show", "hide"}));
    delegate->_on_record_stop();  // a release after the failed start is ignored
    EXPECT_EQ(delegate->background_work(), 0);
}

// With the window hidden, the status-area icon is how a user sees what Tesk
// is doing, and a notification tells of a dictation that failed.
TEST_F(DictationTest, StatusIconFollowsTheStateAndAFailureNotifies) {
    // Only the file name is compared, as the folder depends on where the data files are. The path
    // is read anew at each call, so the lambda follows the icon through the test.
    const auto icon = [this] { return std::filesystem::path(p.status_menu->icon_path()).filename().string(); };
    recorder->start_fails = true;
    create(Settings::object(), /*components=*/false);
    delegate->_startup_init();
    p.main_loop->run_pending();
    EXPECT_EQ(icon(), "menubar_icon_dark.png");
    delegate->_on_record_start();
    p.main_loop->run_pending();
    EXPECT_EQ(icon(), "tesk-status-error.png");
    ASSERT_EQ(p.status_menu->notifications().size(), 1u);
    EXPECT_EQ(p.status_menu->notifications()[0].title, "Microphone unavailable");

    recorder->start_fails = false;
    recorder->audio = tone(16000);
    // The failed start counts for the debounce too, so the clock has to move before the next press
    // is accepted.
    clock_s = clock_s + 1.0;  // past the debounce
    delegate->_on_record_start();
    p.main_loop->run_pending();
    EXPECT_EQ(icon(), "tesk-status-recording.png");
    EXPECT_EQ(p.status_menu->icon_description(), "Tesk is recording");
    clock_s = clock_s + 2.0;
    delegate->_on_record_stop();
    drain();
    // A dictation that succeeds returns the icon to its idle look and thereby clears the earlier
    // error. It sends no notification, which is why the count below is 2 and not 3.
    EXPECT_EQ(icon(), "menubar_icon_dark.png");
    EXPECT_TRUE(std::filesystem::exists(p.status_menu->icon_path()));

    transcriber->fails = true;
    dictate();
    EXPECT_EQ(icon(), "tesk-status-error.png");
    ASSERT_EQ(p.status_menu->notifications().size(), 2u);
    EXPECT_EQ(p.status_menu->notifications()[1].title, "Error occurred");
}

TEST_F(DictationTest, AutoGainOffNeverTouchesTheGain) {
    recorder->audio = tone(16000);
    create({{"setting-auto-gain", false}});
    dictate();
    // Counts calls, not differences: setting the gain to the 1.0 it already has would fail here as
    // well.
    EXPECT_EQ(recorder->gain_changes, 0);
    EXPECT_EQ(recorder->gains_at_start, (std::vector<double>{1.0}));
}

TEST_F(DictationTest, DebounceCountsFromTheLastAcceptedStartOrStop) {
    recorder->audio = tone(100);  // discarded as too short
    create();
    dictate();
    ASSERT_EQ(delegate->recording_state(), "idle");
    p.web_view->clear_scripts();

    // At 0.29 s the press is refused without a trace on the page, and 0.02 s later, at 0.31 s, one
    // is accepted. That second press comes only 0.02 s after the refused one, so a refused press
    // must not restart the debounce.
    clock_s = clock_s + 0.29;  // 0.29 s after the release
    delegate->_on_record_start();
    p.main_loop->run_pending();
    EXPECT_EQ(delegate->recording_state(), "idle");
    EXPECT_TRUE(p.web_view->scripts().empty());

    clock_s = clock_s + 0.02;
    delegate->_on_record_start();
    EXPECT_EQ(delegate->recording_state(), "recording");
    delegate->_on_record_start();  // a second press while recording is ignored
    clock_s = clock_s + 1;
    delegate->_on_record_stop();
    delegate->_on_record_stop();  // as is a release while processing
    drain();
    // One start from dictate() above and one from the accepted press. The refused press and the
    // one during the recording never reached the recorder.
    EXPECT_EQ(recorder->gains_at_start.size(), 2u);
}

TEST_F(DictationTest, MicModeHintOnlyWhenVoiceIsolationIsOff) {
    recorder->audio = tone(16000);
    voice_isolation = false;
    create({{"setting-format-mode", "verbatim"}, {"setting-noise-reduce", true}});
    dictate();
    const auto scripts = p.web_view->scripts();
    // The hint is counted rather than looked for at a fixed place, because its position among the
    // other scripts is not settled.
    EXPECT_EQ(std::count(scripts.begin(), scripts.end(), "showMicModeHint()"), 1);

    p.web_view->clear_scripts();
    // Written straight into the running delegate's settings, so the second dictation shows that
    // the key is read each time and not just at create().
    delegate->_settings["_mic_mode_hint_dismissed"] = true;
    dictate();
    const auto later = p.web_view->scripts();
    EXPECT_EQ(std::count(later.begin(), later.end(), "showMicModeHint()"), 0);
}

TEST_F(DictationTest, SecondPipelineGivesUpAfterTheSemaphoreWait) {
    semaphore_wait_s = 0.05;
    create();
    // The first pipeline holds the semaphore inside the transcriber until released.
    std::mutex gate_mutex;
    std::condition_variable gate;
    bool open = false;
    // Waits inside transcribe(), where the pipeline already holds the semaphore, for as long as
    // the test wants. The remaining methods report a model that is ready, so nothing before that
    // point stops the pipeline.
    struct BlockingTranscriber final : TranscriberPort {
        std::function<void()> wait;
        void load_model_async(const std::string&, ModelProgress) override {}
        void reload_model(const std::string&, ModelProgress) override {}
        void cleanup() override {}
        bool wait_until_ready(double) override { return true; }
        std::optional<std::string> load_error() const override { return std::nullopt; }
        speech::Transcript transcribe(const AudioBuffer&, bool, bool, const speech::LanguageChoice&,
                                      std::stop_token) override {
            wait();
            return {"first", "en"};
        }
    };
    auto blocking = std::make_shared<BlockingTranscriber>();
    std::atomic<bool> entered{false};
    blocking->wait = [&] {
        // Set before the wait, so that the test thread goes on only once the first pipeline is
        // inside the transcriber. The lambda refers to locals of this test, so the thread must be
        // joined before they go away.
        entered = true;
        std::unique_lock lock(gate_mutex);
        gate.wait(lock, [&] { return open; });
    };
    delegate->_transcriber = blocking;

    const Settings verbatim{{"setting-format-mode", "verbatim"}};
    std::thread first([&] { delegate->_process(tone(16000), std::nullopt, verbatim); });
    while (!entered) std::this_thread::yield();  // the first pipeline holds the semaphore now
    // Runs on the test's own thread and returns once the wait of 0.05 s is over. It adds no entry
    // and no error, but it must still report ready and go back to idle, or the application would
    // seem stuck in processing.
    delegate->_process(tone(16000), std::nullopt, std::nullopt);  // gives up after 0.05 s
    p.main_loop->run_pending();
    EXPECT_EQ(p.web_view->scripts(), (std::vector<std::string>{kReady}));
    EXPECT_EQ(delegate->recording_state(), "idle");
    {
        std::lock_guard guard(gate_mutex);
        // Changed under the mutex the waiter uses. Otherwise the change and the notification could
        // fall between its check of `open` and its sleep, and the first pipeline would never wake.
        open = true;
    }
    gate.notify_all();
    first.join();
    p.main_loop->run_pending();
    EXPECT_EQ(p.web_view->scripts().back(), kReady);
    // The list is now the second pipeline's ready at index 0, the first one's entry at index 1 and
    // its own ready at the end: giving up on the second did not disturb the first.
    EXPECT_NE(p.web_view->scripts()[1].find("\"first\""), std::string::npos);
}

TEST_F(DictationTest, UploadContextIsSavedAndNeverPasted) {
    create();
    Settings snapshot = _DEFAULT_SETTINGS();
    snapshot["setting-autopaste"] = false;
    snapshot["setting-format-mode"] = "verbatim";
    // An upload calls the pipeline directly with a context of its own, so no recording or
    // processing status comes before the entry. The file name takes the application's place,
    // "upload" is the mode, and 32000 samples give the 2.0 s.
    delegate->_process(tone(32000), text::AppContext{"", "meeting.mp3", "", "upload", ""}, snapshot);
    p.main_loop->run_pending();
    EXPECT_EQ(p.web_view->scripts(),
              (std::vector<std::string>{
                  R"(addTranscript("hello world", false, 2.0, 1, "meeting.mp3", "upload", "en"))", kReady}));
    EXPECT_TRUE(pasted.empty());
    EXPECT_EQ(storage::load_recent(1).at(0).mode, "upload");
}

// The language settings reach the transcriber; the language it heard
// reaches the formatter, the history, the page and autocorrect.
TEST_F(DictationTest, TheLanguageSpokenTravelsWithTheTranscript) {
    recorder->audio = tone(16000);
    transcriber->text = "hallo welt";
    transcriber->spoken_language = "de";
    // The 7 is not a string and has to be dropped on the way, leaving "de" and "fr" for the
    // transcriber.
    create({{"setting-language", "auto"}, {"setting-languages", Json::array({"de", "fr", 7})}});
    // With "auto" and an empty history no language is known yet, and autocorrect then has to
    // assume that the typing is not English.
    EXPECT_EQ(autocorrect->typing_language, autocorrect::TypingLanguage::other) << "no dictation yet";
    p.web_view->clear_scripts();
    dictate();
    EXPECT_EQ(transcriber->last_language.language, "auto");
    EXPECT_EQ(transcriber->last_language.languages, (std::vector<std::string>{"de", "fr"}));
    ASSERT_EQ(format_calls.size(), 1u);
    EXPECT_EQ(format_calls[0].language, "de");
    EXPECT_EQ(storage::load_recent(1).at(0).language, "de");
    const auto scripts = p.web_view->scripts();
    EXPECT_NE(std::find(scripts.begin(), scripts.end(),
                        R"(addTranscript("Hello, world.", false, 1.0, 1, "Code", "code", "de"))"),
              scripts.end())
        << ::testing::PrintToString(scripts);
    EXPECT_EQ(autocorrect->typing_language, autocorrect::TypingLanguage::other);

    transcriber->text = "hello world";
    transcriber->spoken_language = "en";
    dictate();
    EXPECT_EQ(autocorrect->typing_language, autocorrect::TypingLanguage::english)
        << "auto, and the last dictation was English";

    // A restart remembers the last dictation's language from the history.
    create({{"setting-language", "auto"}});
    EXPECT_EQ(autocorrect->typing_language, autocorrect::TypingLanguage::english);
}

TEST_F(DictationTest, AutocorrectFollowsTheLanguageSetting) {
    struct Case {
        Json language;
        const char* last_dictation;
        autocorrect::TypingLanguage expected;
    };
    using autocorrect::TypingLanguage;
    const Case cases[] = {
        {"en", "de", TypingLanguage::english},  {"de", "de", TypingLanguage::other},
        {"de", "en", TypingLanguage::other},    {"auto", "en", TypingLanguage::english},
        {"auto", "fr", TypingLanguage::other},  {"auto", "", TypingLanguage::other},
        {Json(), "de", TypingLanguage::english},  // not set: English, the default
    };
    // A fixed language wins over the last dictation: "en" after "de" is english, and "de" after
    // "en" is other. Only "auto" looks at the last dictation, where an empty string, meaning none
    // so far, counts as other.
    for (const auto& c : cases) {
        Settings settings = Settings::object();
        // A null leaves the key out altogether, which is how settings that never chose a language
        // look.
        if (!c.language.is_null()) settings["setting-language"] = c.language;
        EXPECT_EQ(typing_language(settings, c.last_dictation), c.expected)
            << c.language.dump() << " after " << c.last_dictation;
    }
    // Settings says so at once: choosing another language pauses it.
    create();
    EXPECT_EQ(autocorrect->typing_language, TypingLanguage::english);
    // Sent as the page sends it. No dictation follows, so the change has to take effect while the
    // settings are being saved.
    delegate->handle_bridge_message(R"({"action": "save_settings", "settings": {"setting-language": "it"}})");
    EXPECT_EQ(autocorrect->typing_language, TypingLanguage::other);
    delegate->handle_bridge_message(R"({"action": "save_settings", "settings": {"setting-language": "en"}})");
    EXPECT_EQ(autocorrect->typing_language, TypingLanguage::english);
}

TEST_F(DictationTest, ProcessWithoutSettingsUsesTheDefaults) {
    create({{"setting-format-mode", "verbatim"}});  // the delegate's own settings are not used
    // The first nullopt is the context and the second the settings. Had the delegate's own
    // verbatim been used, there would be no formatter call to count.
    delegate->_process(tone(16000), std::nullopt, std::nullopt);
    p.main_loop->run_pending();
    EXPECT_EQ(format_calls.size(), 1u) << "default format mode is smart";
    EXPECT_EQ(pasted.size(), 1u) << "default autopaste is on";
}

TEST_F(DictationTest, ModelProgressAndLevelFeed) {
    create();
    // Reaches the page with four decimals, as 0.0123.
    recorder->latest_rms = 0.012345;
    delegate->_on_model_progress("downloading", "base.en");
    delegate->_on_model_progress("loading", "base.en");
    delegate->_on_model_progress("ready", "");
    delegate->_on_model_progress("error", "no network");
    // A stage the delegate does not know sends nothing to the page. The list below therefore goes
    // straight from the two scripts of the error to the level.
    delegate->_on_model_progress("unknown", "x");
    delegate->_on_waveform_tick();
    p.main_loop->run_pending();
    EXPECT_EQ(
        p.web_view->scripts(),
        (std::vector<std::string>{
            "setStatus(\"processing\", \"Downloading model base.en\\u2026\")",
            "setStatus(\"processing\", \"Loading model base.en\\u2026\")", kReady,
            R"(showBanner({variant:"warning",title:"Model failed to load",description:"no network",)"
            "autoHide:6000})",
            R"(setStatus("ready", "Model error"))", "updateSettingsLevel(0.0123)"}));
    // The banner and the level feed are not statuses, so the last status is still the one set by
    // the model error.
    EXPECT_EQ(delegate->last_status(),
              (std::pair<std::string, std::string>{"ready", "Model error"}));
}

TEST_F(DictationTest, CopyLastTranscriptionPutsNewestRowOnTheClipboard) {
    create();
    delegate->copyLastTranscription_();
    EXPECT_TRUE(p.pasteboard->writes().empty()) << "nothing happens with an empty history";
    // The raw text comes first and the formatted text second. They differ here so that the check
    // below shows which of the two is copied, as well as which row.
    storage::save_transcript("raw one", "first", "", "default", 1, 1);
    storage::save_transcript("raw two", "second text", "", "default", 1, 2);
    delegate->copyLastTranscription_();
    EXPECT_EQ(p.pasteboard->read_text(), "second text");
}

}  // namespace
}  // namespace tesk::app
