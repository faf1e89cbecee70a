/*
 * Plays the page's side of the bridge: JSON messages go in as the page would send them, and the
 * scripts that the controller runs in the page are compared as text. Single actions are rows of
 * one table, run by BridgeTest; the other tests cover exchanges that need several steps, a late
 * answer from the desktop, or a timer. Messages are taken only after _startup_init(), so the tests
 * that post any call it first and run the loop. Replies made on background threads need drain(),
 * while those made on the UI thread are there after run_pending().
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "app_fixture.h"
#include "app/page_script.h"
#include "audio/log_capture.h"

namespace tesk::app {
namespace {

using testing::AppTest;

// arrange runs after the start-up, verify once the background work is over. Either may be left
// empty, and a row that needs only verify passes {} for arrange, which makes an empty function and
// is skipped.
struct BridgeCase {
    const char* name;
    std::vector<std::string> messages;
    std::vector<std::string> scripts;  // what the page receives, in order
    std::function<void(AppTest&)> arrange = nullptr;
    std::function<void(AppTest&)> verify = nullptr;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// BridgeCase. Without it a failing row would be printed as the raw bytes of the struct.
void PrintTo(const BridgeCase& c, std::ostream* os) { *os << c.name; }

class BridgeTest : public AppTest, public ::testing::WithParamInterface<BridgeCase> {};

TEST_P(BridgeTest, Action) {
    const auto& c = GetParam();
    create(Settings::object(), /*components=*/false);
    delegate->_startup_init();  // registers the handler with the page
    // Comes after the start-up, which could otherwise overwrite what it sets, and before the
    // clear, so scripts it causes are not compared. The row that starts a recording here relies on
    // that: only what follows the stop counts.
    if (c.arrange) c.arrange(*this);
    p.main_loop->run_pending();
    p.web_view->clear_scripts();
    // True is expected for malformed text as well: it says that the message was delivered, not
    // that an action was carried out.
    for (const auto& message : c.messages) EXPECT_TRUE(p.web_view->post_message(message));
    drain();
    // The whole list is compared in order, so a row with no expected scripts also proves that its
    // messages send nothing to the page.
    EXPECT_EQ(p.web_view->scripts(), c.scripts);
    if (c.verify) c.verify(*this);
}

// A page call that fails is logged by its function's name and the kind of
// error: the dictated words in its arguments, which the error message can
// quote, stay out of app.log.
TEST_F(AppTest, AFailedPageCallLogsNoneOfItsText) {
    tesk::testing::LogCapture log;
    create();
    // The same made-up word stands in the error and in the call's argument, so one search of the
    // log finds a leak from either.
    p.web_view->set_script_error("SyntaxError: Unexpected identifier 'quokkasecret'");
    delegate->_run_js(page::call("addTranscript", {page::json_string("my quokkasecret plan"), "false"}));
    p.main_loop->run_pending();
    // Of the error only the part before the colon is kept, and of the call only the function's
    // name. The newline in the expected text proves that nothing follows them.
    EXPECT_TRUE(log.contains("[tesk.app] JS error in addTranscript: SyntaxError\n")) << log.text();
    EXPECT_FALSE(log.contains("quokkasecret")) << log.text();
}

// GNOME before 48: the page asks for Tesk's shortcut in GNOME's settings. It
// goes on the first free combination, toggle mode comes on (such shortcuts
// report presses only), a new hotkey moves it, and it can be taken out again.
TEST_F(AppTest, AGnomeShortcutIsAddedOnRequestFollowsTheHotkeyAndIsRemoved) {
    p.session.wayland = true;
    p.session.compositor = "gnome";
    p.session.hotkey_way = "desktop-shortcut";
    // The session and the shortcut double are set before create(), because that is where
    // as_platform() hands the platform to the controller.
    p.desktop_shortcut = std::make_shared<platform::HeadlessDesktopShortcut>();
    // The default hotkey is Alt+Space, so with this one taken the search has to move on; the next
    // combination expected is Ctrl+Alt+Space.
    p.desktop_shortcut->taken = {"<Alt>space"};  // GNOME's window menu
    create(Settings::object(), /*components=*/false);
    delegate->_startup_init();
    p.main_loop->run_pending();
    // Each change sends the session anew, so the newest script is the one that counts. With none
    // sent it returns an empty string, and the searches below then fail instead of reading a
    // missing element.
    const auto last_session = [this] {
        std::string last;
        for (const auto& script : p.web_view->scripts()) {
            if (script.starts_with("setDesktopSession(")) last = script;
        }
        return last;
    };
    EXPECT_TRUE(p.web_view->post_message(R"({"action":"set_desktop_shortcut","enabled":true})"));
    drain();
    EXPECT_EQ(p.desktop_shortcut->combination, "<Control><Alt>space");
    EXPECT_TRUE(p.desktop_shortcut->command.ends_with("tesk-hotkey toggle")) << p.desktop_shortcut->command;
    // Read back from the settings file, so the switch to toggle mode also holds at the next start.
    EXPECT_EQ(_load_settings()["setting-hotkey-mode"], "toggle");
    // The desktop's notation "<Control><Alt>space" has to reach the page in its readable form,
    // "Ctrl+Alt+Space".
    EXPECT_NE(last_session().find(R"("desktopShortcut":{"combination":"Ctrl+Alt+Space"})"), std::string::npos)
        << last_session();

    EXPECT_TRUE(p.web_view->post_message(R"({"action":"update_hotkey","hotkey":{"modifiers":["meta"],"key":"F9"}})"));
    drain();
    // "meta" in the page's hotkey is written <Super> for the desktop. The shortcut moves along
    // without a second request from the page.
    EXPECT_EQ(p.desktop_shortcut->combination, "<Super>F9");

    EXPECT_TRUE(p.web_view->post_message(R"({"action":"set_desktop_shortcut","enabled":false})"));
    drain();
    // An empty optional means that no shortcut is installed; the page is told so with null.
    EXPECT_FALSE(p.desktop_shortcut->combination);
    EXPECT_NE(last_session().find(R"("desktopShortcut":{"combination":null})"), std::string::npos)
        << last_session();
}

// KDE Plasma: the desktop's global shortcuts assign the key. Settings shows
// what it assigned and follows each change the desktop reports later.
TEST_F(AppTest, TheKeyTheDesktopAssignedReachesSettingsAndFollowsItsChanges) {
    p.session.wayland = true;
    p.session.compositor = "kwin";
    p.session.hotkey_way = "shortcuts-portal";
    p.assigned_hotkey = std::make_shared<platform::HeadlessAssignedHotKey>();
    create(Settings::object(), /*components=*/false);
    // Collects the reports in order. Their number matters as much as their text: each change must
    // add one and no more.
    const auto sessions = [this] {
        std::vector<std::string> sent;
        for (const auto& script : p.web_view->scripts()) {
            if (script.starts_with("setDesktopSession(")) sent.push_back(script);
        }
        return sent;
    };
    delegate->_startup_init();
    p.main_loop->run_pending();
    // Start-up and the end of the page's load must together give one report, not one each, which
    // the count of 1 below checks.
    p.web_view->finish_load();
    p.main_loop->run_pending();
    ASSERT_EQ(sessions().size(), 1u);
    // Before the desktop has answered the state is "waiting", and the other fields are present as
    // null rather than left out.
    EXPECT_NE(sessions()[0].find(R"("portalShortcut":{"state":"waiting","trigger":null,"taken":null,"error":null})"),
              std::string::npos)
        << sessions()[0];

    using State = platform::HotKeyAssignment::State;
    // preferred_taken says that the key asked for belongs to something else. The page then gets
    // both keys: the one assigned as "trigger" and the wanted Alt+Space as "taken".
    p.assigned_hotkey->change({State::assigned, "Ctrl+Alt+Space", /*preferred_taken=*/true, ""});
    p.main_loop->run_pending();
    ASSERT_EQ(sessions().size(), 2u);
    EXPECT_NE(sessions()[1].find(
                  R"("portalShortcut":{"state":"assigned","trigger":"Ctrl+Alt+Space","taken":"Alt+Space","error":null})"),
              std::string::npos)
        << sessions()[1];

    // The empty trigger of a failed assignment must reach the page as null, not as "", and the
    // desktop's message goes along as the error.
    p.assigned_hotkey->change({State::failed, "", false, "The desktop closed the shortcuts session"});
    p.main_loop->run_pending();
    ASSERT_EQ(sessions().size(), 3u);
    EXPECT_NE(sessions()[2].find(R"("state":"failed","trigger":null,"taken":null,)"
                                 R"("error":"The desktop closed the shortcuts session")"),
              std::string::npos)
        << sessions()[2];
}

// Only the start of the reply is fixed, so the check does not depend on which corrections are
// there by default.
const char* kDefaultsVocabularyPrefix = "loadVocabulary({\"corrections\":{";

// The row's name becomes part of the test's name, so names must be unique and use only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, BridgeTest,
    ::testing::Values(
        BridgeCase{"unknown_action_ignored", {R"({"action":"format_disk"})"}, {}},
        BridgeCase{"malformed_messages_survive",
                   {"{", "[]", "\"text\"", "null", R"({"action":5})", R"({"no_action":true})",
                    std::string(R"({"action":"copy","text":")") + std::string(1 << 20, 'x') + "\"}"},
                   {},
                   {},
                   [](AppTest& t) { EXPECT_EQ(t.p.pasteboard->read_text()->size(), size_t{1} << 20); }},
        BridgeCase{"copy_without_text_leaves_empty_string",
                   {R"({"action":"copy"})"},
                   {},
                   [](AppTest& t) { t.p.pasteboard->put_image(); },
                   [](AppTest& t) {
                       // A missing text is copied as an empty string, which also pushes out the
                       // image placed there before. A text of the wrong type, in the next row,
                       // leaves the clipboard alone.
                       EXPECT_EQ(t.p.pasteboard->read_text(), "");
                       EXPECT_FALSE(t.p.pasteboard->holds_image());
                   }},
        BridgeCase{"copy_with_wrong_type_changes_nothing",
                   {R"({"action":"copy","text":["a"]})"},
                   {},
                   [](AppTest& t) { t.p.pasteboard->write_text("before"); },
                   [](AppTest& t) { EXPECT_EQ(t.p.pasteboard->read_text(), "before"); }},
        BridgeCase{"mic_selection_and_gain",
                   {R"({"action":"set_mic","device":3})", R"({"action":"set_mic_gain","gain":9})",
                    R"({"action":"set_mic","device":"USB"})", R"({"action":"set_mic"})"},
                   {},
                   {},
                   [](AppTest& t) {
                       // Device 3 is chosen first, the text "USB" is refused, and the message
                       // without a device goes back to no choice. That makes two calls of
                       // set_device for three messages.
                       EXPECT_EQ(t.recorder->device, std::nullopt);
                       // The gain of 9 sent by the page is brought down to 5.0, not refused.
                       EXPECT_EQ(t.recorder->gain(), 5.0);
                       EXPECT_EQ(std::count(t.recorder->calls.begin(), t.recorder->calls.end(), "set_device"), 2);
                   }},
        // Ids that are no whole number in int64's range are refused before any cast.
        BridgeCase{"delete_without_id_or_zero_deletes_nothing",
                   {R"({"action":"delete_transcript"})", R"({"action":"delete_transcript","id":0})",
                    R"({"action":"delete_transcript","id":"1"})",
                    R"({"action":"delete_transcript","id":1e300})",
                    R"({"action":"delete_transcript","id":-1e300})",
                    R"({"action":"delete_transcript","id":9223372036854775808.0})",
                    R"({"action":"delete_transcript","id":1.5})",
                    R"({"action":"delete_transcript","id":2.0})"},
                   {},
                   [](AppTest&) {
                       // In a fresh home these rows get the ids 1 and 2. Of the messages only the
                       // last deletes: 2.0 is a whole number and removes "two". The text "1" and
                       // the fraction 1.5 must not touch "one", and 9223372036854775808.0 is one
                       // past the largest int64.
                       storage::save_transcript("r1", "one", "", "default", 1, 1);
                       storage::save_transcript("r2", "two", "", "default", 1, 1);
                   },
                   [](AppTest&) {
                       const auto rows = storage::load_recent(10);
                       // An ASSERT, because rows[0] must not be read from an empty list; it can
                       // stand in this lambda since the lambda returns nothing.
                       ASSERT_EQ(rows.size(), 1u);
                       EXPECT_EQ(rows[0].formatted_text, "one");
                   }},
        BridgeCase{"blank_search_sends_history",
                   {R"({"action":"search_history","query":"  \t"})", R"({"action":"search_history","query":"two"})",
                    R"({"action":"search_history","query":"\"\""})"},
                   {R"(loadHistoryFromDB([]))", R"(showSearchResults([]))", R"(showSearchResults([]))"}},
        BridgeCase{"stats_and_settings",
                   {R"({"action":"get_stats"})"},
                   {R"(loadStatsFromDB({"count":0,"total_words":0,"total_duration":0.0}))"}},
        BridgeCase{"add_correction_needs_both_fields",
                   {R"({"action":"add_correction","wrong":"kube"})", R"({"action":"add_correction","right":"x"})",
                    R"({"action":"add_correction","wrong":"a\nb","right":"c"})"},
                   {},
                   {},
                   [](AppTest&) { EXPECT_FALSE(speech::get_corrections().contains("a\nb")); }},
        BridgeCase{"auth_state_and_sign_in",
                   {R"({"action":"get_auth_state"})", R"({"action":"open_auth_login"})"},
                   {R"(onAuthStateChanged({"authenticated":false,"email":null}))",
                    R"(onAuthStateChanged({"authenticated":true,"email":"a@b.c"}))", "onAuthSuccess()"}},
        BridgeCase{"sign_in_error",
                   {R"({"action":"open_auth_login"})"},
                   {"onAuthError(\"Authentication failed \\u2014 try again\")"},
                   [](AppTest& t) { t.account->login_error = "Authentication failed \u2014 try again"; }},
        BridgeCase{"autocorrect_reports_the_engine_not_the_setting",
                   {R"({"action":"toggle_autocorrect","enabled":true})",
                    R"({"action":"set_autocorrect_mode","mode":"accurate"})"},
                   {R"(setAutocorrectState(false, "balanced", true))",
                    R"(setAutocorrectState(false, "accurate", true))"},
                   [](AppTest& t) { t.autocorrect->tap_available = false; },
                   [](AppTest&) {
                       // The wish is stored although the engine could not start: the file says
                       // true while the page is told false. The mode is stored in the same way.
                       const Settings saved = _load_settings();
                       EXPECT_EQ(saved["setting-autocorrect"], true);
                       EXPECT_EQ(saved["setting-autocorrect-mode"], "accurate");
                   }},
        // The page warns that password fields cannot be told apart only
        // while the engine runs without them.
        BridgeCase{"autocorrect_reports_unrecognised_password_fields",
                   {R"({"action":"toggle_autocorrect","enabled":true})",
                    R"({"action":"toggle_autocorrect","enabled":false})"},
                   {R"(setAutocorrectState(true, "balanced", false))",
                    R"(setAutocorrectState(false, "balanced", true))"},
                   [](AppTest& t) { t.autocorrect->password_fields_known = false; }},
        BridgeCase{"unusable_hotkey_shows_the_fallback",
                   {R"({"action":"update_hotkey","hotkey":{"modifiers":["ctrl"],"key":"Bogus"}})"},
                   {R"(_currentHotkey = {"modifiers":["alt"],"key":"Space"}; _renderHotkeyDisplay())"},
                   {},
                   [](AppTest&) {
                       // The fallback is written to the file and not merely shown, so the unusable
                       // key is not met again at the next start.
                       EXPECT_EQ(_load_settings()["setting-hotkey"], _DEFAULT_SETTINGS()["setting-hotkey"]);
                   }},
        BridgeCase{"usable_hotkey_is_stored",
                   {R"({"action":"update_hotkey","hotkey":{"modifiers":["ctrl"],"key":"F5"}})"},
                   {},
                   {},
                   [](AppTest&) { EXPECT_EQ(_load_settings()["setting-hotkey"]["key"], "F5"); }},
        BridgeCase{"open_login_page_only_web_urls",
                   {R"({"action":"open_login_page"})", R"({"action":"open_login_page","url":"file:///etc/passwd"})",
                    R"js({"action":"open_login_page","url":"javascript:alert(1)"})js",
                    R"({"action":"open_login_page","url":"HTTPS://tesk.example/login"})"},
                   {},
                   {},
                   [](AppTest& t) {
                       // A missing address and the file: and javascript: schemes are refused. The
                       // scheme is matched without regard to case, and the address is opened as
                       // sent, capitals included.
                       EXPECT_EQ(t.p.workspace->opened_urls(),
                                 (std::vector<std::string>{"HTTPS://tesk.example/login"}));
                   }},
        BridgeCase{"dismiss_mic_mode_hint_persists",
                   {R"({"action":"dismiss_mic_mode_hint"})"},
                   {},
                   {},
                   [](AppTest&) { EXPECT_EQ(_load_settings()["_mic_mode_hint_dismissed"], true); }},
        BridgeCase{"permissions",
                   // The microphone request runs on its own thread: last, so the order is fixed.
                   {R"({"action":"request_accessibility_permission"})",
                    R"({"action":"complete_onboarding"})", R"({"action":"complete_onboarding"})",
                    R"({"action":"request_mic_permission"})"},
                   {"onAccessibilityPermissionResult(false)",
                    "dismissOnboarding()", "dismissOnboarding()", "onMicPermissionResult(false)"},
                   [](AppTest& t) {
                       // Both permissions are made to fail, so each of the two result scripts has
                       // to say false.
                       t.p.permissions->set_accessibility(false);
                       t.microphone_opens = false;
                   },
                   [](AppTest& t) {
                       // The single prompt comes from the accessibility request. Completing the
                       // onboarding twice answers the page twice but asks the user nothing.
                       EXPECT_EQ(t.p.permissions->prompts(), 1);
                       EXPECT_EQ(_load_settings()["_onboarding_completed"], true);
                   }},
        BridgeCase{"stop_recording_ends_a_menu_recording",
                   {R"({"action":"stop_recording"})"},
                   {R"js(setStatus("processing", "Processing... (Code)"))js",
                    R"(addTranscript("Hello, world.", false, 1.0, 1, "Code", "code", "en"))", R"(setStatus("ready", "Ready"))"},
                   [](AppTest& t) {
                       // The clock stands still in this row, so the 1.0 in the expected
                       // addTranscript comes from the audio: 16000 samples at 16000 a second.
                       t.recorder->audio = testing::tone(16000);
                       t.delegate->startRecording_();
                   }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AppTest, VocabularyActionsReplyWithTheWholeVocabulary) {
    create(Settings::object(), /*components=*/false);
    delegate->_startup_init();
    p.main_loop->run_pending();
    p.web_view->clear_scripts();
    // The wrong form is stored trimmed and in lower case, which is why the next message can remove
    // it as "kube cuddle".
    p.web_view->post_message(R"({"action":"add_correction","wrong":"  Kube Cuddle ","right":"kubectl"})");
    p.web_view->post_message(R"({"action":"remove_correction","wrong":"kube cuddle"})");
    // Entries that are blank or not text are dropped one by one without refusing the list, so only
    // "Rust" is left.
    p.web_view->post_message(R"({"action":"save_boost_terms","terms":["Rust"," ", 7]})");
    p.main_loop->run_pending();
    const auto scripts = p.web_view->scripts();
    ASSERT_EQ(scripts.size(), 3u);
    for (const auto& script : scripts) EXPECT_TRUE(script.starts_with(kDefaultsVocabularyPrefix)) << script;
    // Each reply shows the vocabulary as it stood after its own message: the correction is in the
    // first and gone from the second.
    EXPECT_NE(scripts[0].find(R"("kube cuddle":"kubectl")"), std::string::npos);
    EXPECT_EQ(scripts[1].find(R"("kube cuddle")"), std::string::npos);
    EXPECT_NE(scripts[2].find(R"("boost_terms":["Rust"])"), std::string::npos);
}

// The microphone check opens a stream on the sound server: the UI thread
// hands it to a background thread and the answer is posted back.
TEST_F(AppTest, PermissionCheckOpensTheMicrophoneOffTheUiThread) {
    create(Settings::object(), /*components=*/false);
    delegate->_startup_init();
    p.main_loop->run_pending();
    p.web_view->clear_scripts();
    p.permissions->set_accessibility(false);
    p.permissions->set_microphone(platform::MicrophoneAuthorization::denied);
    p.web_view->post_message(R"({"action":"check_permissions"})");
    // run_pending() would not be enough here, since the answer is posted from a background thread
    // that may still be at work.
    drain();
    EXPECT_EQ(p.web_view->scripts(), std::vector<std::string>{"onPermissionsStatus(false, false)"});
    const auto threads = p.permissions->microphone_check_threads();
    ASSERT_EQ(threads.size(), 1u);
    // The main loop is run by the test's own thread, so that thread is the UI thread the check
    // must keep off.
    EXPECT_NE(threads[0], std::this_thread::get_id()) << "the microphone was opened on the UI thread";

    p.web_view->clear_scripts();
    // Only the microphone changes, which shows that it is the first argument and the keyboard
    // permission the second. The microphone is also looked at again, not answered from the first
    // check.
    p.permissions->set_microphone(platform::MicrophoneAuthorization::authorized);
    p.web_view->post_message(R"({"action":"check_permissions"})");
    drain();
    EXPECT_EQ(p.web_view->scripts(), std::vector<std::string>{"onPermissionsStatus(true, false)"});
}

// Where a portal decides on the keyboard, its answer comes later: the page
// hears of the check and of the request only once the desktop has answered.
TEST_F(AppTest, KeyboardPermissionAnswersReachThePageWhenTheDesktopGivesThem) {
    create(Settings::object(), /*components=*/false);
    delegate->_startup_init();
    p.main_loop->run_pending();
    p.web_view->clear_scripts();
    // From here on the double holds back its keyboard answers until answer_keyboard_checks() is
    // called.
    p.permissions->answer_later();
    p.web_view->post_message(R"({"action":"check_permissions"})");
    p.web_view->post_message(R"({"action":"request_accessibility_permission"})");
    // This returns although the desktop still owes its answers, so a pending permission must not
    // count as background work; if it did, the wait would run into its time limit.
    drain();
    EXPECT_EQ(p.web_view->scripts(), std::vector<std::string>{}) << "answered before the desktop did";
    // Both messages look at the keyboard permission, but check_permissions has to do so without a
    // prompt, hence one and not two.
    EXPECT_EQ(p.permissions->prompts(), 1) << "only the request may ask the user";

    p.permissions->answer_keyboard_checks();
    drain();
    // The status waits for the microphone check on its own thread, so either may come first.
    auto scripts = p.web_view->scripts();
    std::sort(scripts.begin(), scripts.end());
    EXPECT_EQ(scripts,
              (std::vector<std::string>{"onAccessibilityPermissionResult(true)", "onPermissionsStatus(true, true)"}));
}

// The settings page's meter moves while the page's monitor runs, and stops
// with it.
TEST_F(AppTest, PageMonitorSendsTheLevelUntilItStops) {
    create(Settings::object(), /*components=*/false);
    delegate->_startup_init();
    p.main_loop->run_pending();
    p.web_view->clear_scripts();
    // The level is sent with four decimals, so 0.25 appears as "0.2500" in the scripts counted
    // below.
    recorder->latest_rms = 0.25;
    p.web_view->post_message(R"({"action":"start_mic_monitor"})");
    p.web_view->post_message(R"({"action":"start_mic_monitor"})");  // a second start adds no second timer
    p.main_loop->run_pending();
    // Ten levels in 0.51 s fit a step of 0.05 s: the tenth falls at 0.50, and the spare 0.01 keeps
    // rounding from pushing it out of the window. A second timer would show as twenty.
    p.main_loop->advance(0.51);
    const auto levels = [this] {
        int count = 0;
        // The comparison is a bool and adds 1 or 0, so other scripts do not count.
        for (const auto& script : p.web_view->scripts()) count += script == "updateSettingsLevel(0.2500)";
        return count;
    };
    EXPECT_EQ(levels(), 10);
    p.web_view->post_message(R"({"action":"stop_mic_monitor"})");
    p.main_loop->run_pending();
    // The same span as before: a timer that outlived the stop would add another ten.
    p.main_loop->advance(0.51);
    EXPECT_EQ(levels(), 10);
}

TEST_F(AppTest, SaveSettingsReloadsOnlyAChangedModel) {
    create(Settings::object(), /*components=*/false);
    delegate->_startup_init();
    p.main_loop->run_pending();
    // Loads from the start-up are forgotten, so that only those caused by the saves below are
    // compared.
    transcriber->loads.clear();
    p.web_view->clear_scripts();
    p.web_view->post_message(R"({"action":"save_settings","settings":{"setting-model":"base.en","setting-autopaste":"no"}})");
    // An empty model name must not start a load, and neither must base.en before it, which counts
    // as unchanged. Of the four messages only tiny.en does.
    p.web_view->post_message(R"({"action":"save_settings","settings":{"setting-model":""}})");
    p.web_view->post_message(R"({"action":"save_settings","settings":{"setting-model":"tiny.en"}})");
    // Text where an object belongs: the message must neither load anything nor reach the page.
    p.web_view->post_message(R"({"action":"save_settings","settings":"tiny.en"})");
    drain();
    EXPECT_EQ(transcriber->loads, (std::vector<std::string>{"reload:tiny.en"}));
    // One pair of status scripts for four messages shows that the page hears of a load only when
    // there is one.
    EXPECT_EQ(p.web_view->scripts(), (std::vector<std::string>{R"(setStatus("processing", "Loading model..."))",
                                                              R"(setStatus("ready", "Ready"))"}));
    EXPECT_EQ(delegate->_settings["setting-autopaste"], "no") << "kept as sent until the next start";
    // The running controller still holds "no", but reading the settings back gives the boolean
    // true, so a value of the wrong type does not last into the next start.
    EXPECT_EQ(_load_settings()["setting-autopaste"], true);
}

}  // namespace
}  // namespace tesk::app
