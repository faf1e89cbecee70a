/*
 * Drives the whole application on a headless platform and checks what comes out: menu items,
 * scripts sent to the page, calls on the fake services, files and printed lines. A test saves
 * settings, changes the platform or sets rewire_services first, because start_up() builds the
 * delegate and reads them. It then acts as the user or the system would, through the page bridge,
 * the menu, window events or the delegate's own methods. Much of the effect is only posted to the
 * main loop, so run_pending(), advance() or drain() usually comes before the checks. The loop's
 * clock is moved by hand, so timers fire without real waiting.
 */
#include <gtest/gtest.h>

#include <thread>

#include "app_fixture.h"
#include "core/config.h"
#include "core/json_file.h"
#include "core/logging.h"
#include "core/resources.h"
#include "core/version.h"

namespace tesk::app {
namespace {

using testing::AppTest;
namespace fs = std::filesystem;

// Base of every test here. The platform p, the delegate and the fake services come from AppTest;
// this class adds the start-up and a filter for the scripts the page received.
class ShellTest : public AppTest {
public:
    // A full start-up as the process entry runs it, with a hotkey service
    // that accepts Option+Space only.
    void start_up() {
        // The empty object brings no settings of its own, so what a test persisted before
        // start_up() is what the start-up finds. Components are left out because _startup_init()
        // has to build them itself.
        create(Settings::object(), /*components=*/false);
        delegate->_startup_init();
        p.main_loop->run_pending();
    }

    // Gives the scripts in the order they were sent, since the start or the last clear_scripts().
    // A prefix should include the opening parenthesis, so that a longer function name with the
    // same beginning does not match.
    std::vector<std::string> scripts_named(const std::string& prefix) {
        std::vector<std::string> found;
        for (const auto& script : p.web_view->scripts()) {
            if (script.starts_with(prefix)) found.push_back(script);
        }
        return found;
    }
};

// The order counts: tests compare the recorded calls with this list as a whole, so a call added to
// the page-ready routine or moved within it has to change here too.
const std::vector<std::string> kPageReadyPrefixes = {
    "populateMicDevices(", "setAppVersion(", "loadHistoryFromDB(", "loadStatsFromDB(",
    "loadSettings(",       "setAutocorrectState(", "onAuthStateChanged("};

// The page-ready routine's calls, in order, without the status and onboarding.
std::vector<std::string> page_ready_calls(const std::vector<std::string>& scripts) {
    std::vector<std::string> calls;
    for (const auto& script : scripts) {
        // Scripts with no listed prefix are dropped, but repeats are kept. A routine that ran
        // twice therefore gives fourteen entries instead of seven, and the comparison fails.
        for (const auto& prefix : kPageReadyPrefixes) {
            if (script.starts_with(prefix)) calls.push_back(prefix);
        }
    }
    return calls;
}

TEST_F(ShellTest, StartUpBuildsMenuWindowComponentsAndTimers) {
    start_up();
    ASSERT_TRUE(p.status_menu->exists());
    std::vector<std::string> titles;
    // Hidden items are in the list as well, which is why the update entry is expected here
    // although the check below wants it hidden.
    for (const auto& item : p.status_menu->items()) titles.push_back(item.separator ? "-" : item.title);
    EXPECT_EQ(titles, (std::vector<std::string>{"Tesk v1.14.4", "", "Update Available", "-", "Open Tesk",
                                                "Start Recording", "Copy Last Transcription", "-", "Settings",
                                                "Check for Updates", "-", "Quit Tesk"}));
    EXPECT_FALSE(p.status_menu->find("version")->enabled);
    EXPECT_TRUE(p.status_menu->find("update")->hidden);
    EXPECT_TRUE(p.status_menu->find("model")->hidden);
    EXPECT_EQ(p.status_menu->find("settings")->key_equivalent, ",");
    EXPECT_EQ(p.status_menu->find("quit")->key_equivalent, "q");

    EXPECT_TRUE(p.web_view->window_created());
    EXPECT_TRUE(p.web_view->is_window_visible());
    EXPECT_EQ(p.web_view->minimum_size(), (std::pair<int, int>{640, 420}));
    EXPECT_EQ(p.web_view->icon().filename(), "app_icon.png");
    EXPECT_EQ(p.web_view->loaded_file().filename(), "ui.html");
    EXPECT_EQ(transcriber->loads, (std::vector<std::string>{"base.en"}));
    EXPECT_EQ(autocorrect->current_mode, "balanced");
    EXPECT_FALSE(autocorrect->running) << "autocorrect starts only when the page is ready";
    EXPECT_EQ(p.main_loop->active_timer_count(), 2u) << "health and page-ready fallback";
    EXPECT_TRUE(p.web_view->scripts().empty()) << "nothing reaches the page before it is ready";
}

// An empty string is a stored value, not a missing one, so the fallback to the built-in model has
// to treat it separately. Only the last load is looked at, so one made earlier by create() would
// not matter.
TEST_F(ShellTest, EmptyModelSettingLoadsTheBuiltInModel) {
    create({{"setting-model", ""}});
    delegate->_create_components();
    EXPECT_EQ(transcriber->loads.back(), config::WHISPER_MODEL);
}

TEST_F(ShellTest, PageLoadedBeforeFallbackGetsDataOnce) {
    start_up();
    p.web_view->finish_load();
    p.main_loop->run_pending();
    p.main_loop->advance(1.5);  // the fallback fires and does nothing
    p.web_view->finish_load();  // a reload does not repeat the routine
    p.main_loop->run_pending();
    // Comparing with the full list checks three things at once: no call is missing, none came
    // twice, and the order is right.
    EXPECT_EQ(page_ready_calls(p.web_view->scripts()),
              (std::vector<std::string>(kPageReadyPrefixes.begin(), kPageReadyPrefixes.end())));
    EXPECT_EQ(scripts_named("setAppVersion("),
              (std::vector<std::string>{R"(setAppVersion("1.14.4"))"}));
    // The quotes in the device name must arrive escaped, or they would end the string early and
    // break the script. The ids 0 and 3 are the devices' own, not positions in the list.
    EXPECT_EQ(
        scripts_named("populateMicDevices("),
        (std::vector<std::string>{
            R"(populateMicDevices([{"id":0,"name":"pulse"},{"id":3,"name":"USB \"Mic\""}]))"}));
}

// A microphone plugged in while Tesk runs reaches the page's list; the
// audio library's thread only posts, the list is read on the UI thread.
TEST_F(ShellTest, MicrophonesComingAndGoingRefreshThePagesList) {
    start_up();
    p.web_view->finish_load();
    p.main_loop->run_pending();
    std::function<void()> devices_changed;
    {
        // The callback is copied under the recorder's lock and called after the lock is released,
        // so the other thread does not run it while this one holds the mutex.
        std::lock_guard guard(recorder->mutex);
        devices_changed = recorder->devices_changed;
    }
    // This has to stop the test: calling an empty std::function throws, and an exception leaving a
    // std::thread ends the whole test process.
    ASSERT_TRUE(devices_changed);
    recorder->devices.push_back({7, "Headset"});
    // Joining at once means the callback has returned before the next check. The one list counted
    // there is the one sent when the page became ready; the second may come only from
    // run_pending().
    std::thread([&] { devices_changed(); }).join();
    EXPECT_EQ(scripts_named("populateMicDevices(").size(), 1u) << "nothing is read off the UI thread";
    p.main_loop->run_pending();
    const auto lists = scripts_named("populateMicDevices(");
    ASSERT_EQ(lists.size(), 2u);
    EXPECT_NE(lists[1].find(R"({"id":7,"name":"Headset"})"), std::string::npos) << lists[1];
}

// However long the page takes, the routine runs once: one set of page data,
// one update check (a second one would also start a second installation).
struct PageLoadCase {
    // Also becomes the last part of the test's name, so it has to be unique and made of letters,
    // digits and underscores.
    const char* name;
    double load_s;  // when the load ends, after the start-up
    // The load then ends with fail_load() instead of finish_load(); the routine is still expected
    // to run, and only once.
    bool fails;
};
// GoogleTest finds this by argument-dependent lookup and prints the case's name in its messages;
// without it, it would print the raw bytes of the struct.
void PrintTo(const PageLoadCase& value, std::ostream* out) { *out << value.name; }

class PageReadyOnceTest : public ShellTest, public ::testing::WithParamInterface<PageLoadCase> {};

TEST_P(PageReadyOnceTest, RunsTheRoutineOnce) {
    // Atomic, so the count holds whichever thread makes the fetch.
    std::atomic<int> update_checks{0};
    rewire_services = [&](AppServices& services) {
        services.fetch_update_reply = [&] {
            ++update_checks;
            // Older than the running 1.14.4, so the reply offers nothing to install and the test
            // counts checks only.
            return Json{{"version", "0.0.1"}};
        };
    };
    start_up();
    // In the cases of 1.5 s and more the fallback timer has already fired here while the page is
    // still loading. It must not send the data then, nor use up the one run that is due when the
    // load ends.
    p.main_loop->advance(GetParam().load_s);
    EXPECT_TRUE(page_ready_calls(p.web_view->scripts()).empty()) << "nothing is sent to a page still loading";
    if (GetParam().fails) {
        p.web_view->fail_load("Could not connect");
    } else {
        p.web_view->finish_load();
    }
    p.main_loop->run_pending();
    // Gives any timer still waiting ample time to fire, so a second run started by a late fallback
    // would show in the counts below.
    p.main_loop->advance(10);
    p.web_view->finish_load();  // a late notice repeats nothing
    drain();
    EXPECT_EQ(page_ready_calls(p.web_view->scripts()),
              (std::vector<std::string>(kPageReadyPrefixes.begin(), kPageReadyPrefixes.end())));
    EXPECT_EQ(update_checks.load(), 1);
}

INSTANTIATE_TEST_SUITE_P(Shell, PageReadyOnceTest,
                         ::testing::Values(PageLoadCase{"fast_page", 0.5, false},
                                           PageLoadCase{"slow_page", 1.5, false},
                                           PageLoadCase{"very_slow_page", 5.0, false},
                                           PageLoadCase{"slow_failed_load", 1.5, true}),
                         [](const ::testing::TestParamInfo<PageLoadCase>& info) { return std::string(info.param.name); });

// The terminal names the hotkey actually in force, as the settings page does.
struct ReadyLineCase {
    // The cases fill these fields by position. A new field belongs at the end with a default
    // value, or the values in the existing cases shift to the wrong fields.
    const char* name;
    std::optional<Json> hotkey;  // the setting; absent: the default
    // When false, register_hotkey is replaced by one that refuses whatever it is asked for, so
    // falling back to the default combination does not help either.
    bool platform_grants = true;
    // All that start-up may print, without the final newline. The comparison is exact, so one more
    // line on standard output fails the test.
    std::string line;
    // Chooses the wording: "hold" gives "Hold ... to dictate", while "toggle" gives "Press ... to
    // dictate, and again to stop".
    const char* mode = "hold";
    // GNOME's custom shortcut runs the hotkey: Tesk's entry, "" while none.
    std::optional<std::string> gnome_shortcut = std::nullopt;
};
void PrintTo(const ReadyLineCase& value, std::ostream* out) { *out << value.name; }

class ReadyLineTest : public ShellTest, public ::testing::WithParamInterface<ReadyLineCase> {};

TEST_P(ReadyLineTest, NamesTheHotkeyInForce) {
    const ReadyLineCase& c = GetParam();
    // Starts from the full defaults and changes only what the case names, so a case without a
    // hotkey really tests the default one.
    Settings saved = _DEFAULT_SETTINGS();
    if (c.hotkey) saved["setting-hotkey"] = *c.hotkey;
    saved["setting-hotkey-mode"] = c.mode;
    _persist_settings(saved);
    if (c.gnome_shortcut) {
        p.session.wayland = true;
        p.session.compositor = "gnome";
        p.session.hotkey_way = "desktop-shortcut";
        p.desktop_shortcut = std::make_shared<platform::HeadlessDesktopShortcut>();
        // An empty string leaves the fake without a combination: the desktop shortcut is the way
        // in, but no entry exists yet. That differs from nullopt, where the session is not changed
        // at all.
        if (!c.gnome_shortcut->empty()) p.desktop_shortcut->combination = *c.gnome_shortcut;
    }
    if (!c.platform_grants) {
        rewire_services = [](AppServices& services) {
            services.register_hotkey = [](const Json& setting, auto, auto) {
                return AppServices::HotkeyRegistration{setting, "[]", false};
            };
        };
    }
    ::testing::internal::CaptureStdout();
    start_up();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.line + "\n");
}

// The printed name follows a fixed form, not the stored one: modifiers saved as shift, ctrl with
// KeyK print as Ctrl+Shift+K, meta with Escape prints as Super+Esc, and GNOME's
// <Control><Alt>space prints as Ctrl+Alt+Space.
INSTANTIATE_TEST_SUITE_P(
    Shell, ReadyLineTest,
    ::testing::Values(
        ReadyLineCase{"default", std::nullopt, true, "Tesk ready. Hold Alt+Space to dictate."},
        ReadyLineCase{"chosen", Json{{"modifiers", {"shift", "ctrl"}}, {"key", "KeyK"}}, true,
                      "Tesk ready. Hold Ctrl+Shift+K to dictate."},
        ReadyLineCase{"page_key_names", Json{{"modifiers", {"meta"}}, {"key", "Escape"}}, true,
                      "Tesk ready. Hold Super+Esc to dictate."},
        ReadyLineCase{"unusable_falls_back", Json{{"modifiers", {"ctrl"}}, {"key", "Bogus"}}, true,
                      "Tesk ready. Hold Alt+Space to dictate."},
        ReadyLineCase{"every_combination_refused", std::nullopt, false,
                      "Tesk ready. No hotkey is in force: choose one in Settings, or use Start Recording."},
        ReadyLineCase{"toggle_mode", std::nullopt, true, "Tesk ready. Press Alt+Space to dictate, and again to stop.",
                      "toggle"},
        // The shortcut went on a fallback because GNOME's window menu holds Alt+Space.
        ReadyLineCase{"gnome_shortcut", std::nullopt, true,
                      "Tesk ready. Press Ctrl+Alt+Space to dictate, and again to stop.", "toggle",
                      "<Control><Alt>space"},
        ReadyLineCase{"gnome_without_shortcut", std::nullopt, true,
                      "Tesk ready. No shortcut yet: add one in Settings, or use Start Recording.", "hold", ""}),
    [](const ::testing::TestParamInfo<ReadyLineCase>& info) { return std::string(info.param.name); });

TEST_F(ShellTest, OnboardingShownOnlyForAnEmptyHistory) {
    start_up();
    p.web_view->finish_load();
    p.main_loop->run_pending();
    EXPECT_EQ(scripts_named("showOnboarding()").size(), 1u);
    // Showing the onboarding does not complete it; the flag stays false, so it is not lost if the
    // user leaves halfway.
    EXPECT_FALSE(_load_settings()["_onboarding_completed"].get<bool>());

    // A user with history counts as onboarded, silently.
    drain();
    // The old delegate goes before the platform it was built on is replaced, and only after
    // drain() has dealt with its outstanding work.
    delegate.reset();
    p = platform::make_headless_platform();
    // Has to be stored before the page is ready, since the page-ready routine is what looks at the
    // history and decides.
    storage::save_transcript("raw", "text", "", "default", 1, 1);
    start_up();
    p.web_view->finish_load();
    p.main_loop->run_pending();
    EXPECT_TRUE(scripts_named("showOnboarding()").empty());
    EXPECT_TRUE(_load_settings()["_onboarding_completed"].get<bool>());
}

TEST_F(ShellTest, PageReadyStartsAutocorrectAndResendsLastStatus) {
    Settings saved = _DEFAULT_SETTINGS();
    saved["setting-autocorrect"] = true;
    saved["setting-autocorrect-mode"] = "aggressive";
    _persist_settings(saved);
    // The setting asks for autocorrect but the engine cannot start. The page must then get false
    // as the first argument: it is told what the engine does, not what the setting wishes.
    autocorrect->tap_available = false;
    start_up();
    delegate->_on_model_progress("loading", "base.en");
    p.main_loop->run_pending();
    // Drops whatever was sent so far, so the one status found below can only be the resend made
    // when the page became ready.
    p.web_view->clear_scripts();
    p.web_view->finish_load();
    p.main_loop->run_pending();
    EXPECT_EQ(scripts_named("setAutocorrectState("),
              (std::vector<std::string>{R"(setAutocorrectState(false, "aggressive", true))"}));
    EXPECT_EQ(scripts_named("setStatus("),
              (std::vector<std::string>{"setStatus(\"processing\", \"Loading model base.en\\u2026\")"}));
}

// The model's download shows in the menu as well as in the status line; after
// a failure (offline, host refused) the page's Try again loads it once more.
TEST_F(ShellTest, ModelProgressShowsInTheMenuAndTryAgainReloadsAfterAFailure) {
    start_up();
    // Looks the item up again and copies it on each call, so every check sees the menu as it is
    // then and not as it was at the start.
    const auto model_item = [&] { return *p.status_menu->find("model"); };
    delegate->_on_model_progress("loading", "base.en \u2014 42% of 145 MB");
    p.main_loop->run_pending();
    EXPECT_EQ(model_item().title, "Loading model base.en \u2014 42% of 145 MB\u2026");
    EXPECT_FALSE(model_item().hidden);
    EXPECT_FALSE(model_item().enabled);

    // Nothing to retry while the load has not failed.
    p.web_view->post_message(R"({"action":"retry_model"})");
    p.main_loop->run_pending();
    EXPECT_EQ(transcriber->loads, (std::vector<std::string>{"base.en"}));

    // The failure is staged on both sides: the fake transcriber holds the failed load, and the
    // progress call below tells the delegate of it.
    transcriber->failed_load = "Could not download model base.en from http://127.0.0.1:9: the model host could not "
                               "be reached. Check the internet connection and try again.";
    delegate->_on_model_progress("error", *transcriber->failed_load);
    p.main_loop->run_pending();
    EXPECT_EQ(model_item().title, "Speech model not available");
    EXPECT_FALSE(model_item().hidden);
    EXPECT_EQ(delegate->last_status(), (std::pair<std::string, std::string>{"ready", "Model error"}));

    p.web_view->clear_scripts();
    p.web_view->post_message(R"({"action":"retry_model"})");
    p.main_loop->run_pending();
    // The retry goes through the transcriber's reload, which the fake records with its own prefix,
    // and not through a second ordinary load.
    EXPECT_EQ(transcriber->loads, (std::vector<std::string>{"base.en", "reload:base.en"}));
    EXPECT_EQ(scripts_named("setStatus("), (std::vector<std::string>{R"(setStatus("processing", "Loading model..."))"}));

    transcriber->failed_load.reset();
    // Reported through the callback the transcriber was given, not by calling the delegate, so the
    // wiring between the two is tested as well.
    transcriber->progress("ready", "base.en");
    drain();
    EXPECT_TRUE(model_item().hidden);
    EXPECT_EQ(delegate->last_status(), (std::pair<std::string, std::string>{"ready", "Ready"}));
}

TEST_F(ShellTest, StartAtLoginCreatesAndRemovesTheAutostartEntry) {
    start_up();
    const fs::path entry = config::paths().CONFIG_HOME / "autostart/tesk.desktop";
    p.web_view->post_message(R"({"action":"save_settings","settings":{"setting-start-at-login":true}})");
    p.main_loop->run_pending();
    const auto text = read_file(entry);
    ASSERT_TRUE(text);
    // The variable set here is the one StartedAtLoginTest uses, so a start from this entry is
    // recognised as a login start. The path is quoted so that spaces in it do not split the
    // command, and the newline shows that no argument follows.
    EXPECT_NE(text->find("Exec=env TESK_STARTED_AT_LOGIN=1 \"" + executable_path().string() + "\"\n"),
              std::string::npos)
        << *text;
    EXPECT_TRUE(_load_settings()["setting-start-at-login"].get<bool>());

    p.web_view->post_message(R"({"action":"save_settings","settings":{"setting-start-at-login":false}})");
    p.main_loop->run_pending();
    // Switching the setting off removes the file itself; it does not leave a disabled entry
    // behind.
    EXPECT_FALSE(fs::exists(entry));
}

// Started at login, the window stays hidden only where a status area shows
// the icon; elsewhere it is the only way in.
class StartedAtLoginTest : public ShellTest, public ::testing::WithParamInterface<bool> {};

TEST_P(StartedAtLoginTest, WindowHiddenOnlyWithAStatusArea) {
    const bool status_area = GetParam();
    setenv("TESK_STARTED_AT_LOGIN", "1", 1);
    p.status_menu->status_area = status_area;
    start_up();
    // Cleared right after start-up and before the checks, because the environment belongs to the
    // whole process and would make later tests look like login starts.
    unsetenv("TESK_STARTED_AT_LOGIN");
    EXPECT_EQ(p.web_view->is_window_visible(), !status_area);
    EXPECT_EQ(p.web_view->loaded_file().filename(), "ui.html") << "the page loads all the same";
}

INSTANTIATE_TEST_SUITE_P(StatusArea, StartedAtLoginTest, ::testing::Bool());

// On a fresh install autocorrect starts only after its dictionary download:
// the page must hear of it then, or its switch stays off while the engine runs.
TEST_F(ShellTest, ADeferredAutocorrectStartReachesThePage) {
    start_up();
    p.web_view->finish_load();
    p.main_loop->run_pending();
    p.web_view->clear_scripts();
    ASSERT_TRUE(autocorrect->on_state_change);
    // Set before the callback, which carries no state of its own: the page is sent what the engine
    // reports at that moment.
    autocorrect->running = true;
    autocorrect->on_state_change();
    p.main_loop->run_pending();
    EXPECT_EQ(scripts_named("setAutocorrectState("),
              (std::vector<std::string>{R"(setAutocorrectState(true, "balanced", true))"}));
}

TEST_F(ShellTest, DeactivationHidesOverlayAndActivationRestoresIt) {
    start_up();
    recorder->audio = testing::tone(16000);
    delegate->_on_record_start();
    p.main_loop->run_pending();
    delegate->applicationDidResignActive_();
    // Checked without running the loop, so the overlay must be hidden by the time the call
    // returns. Showing it again may wait for the loop.
    EXPECT_EQ(overlay->calls.back(), "hide");
    delegate->applicationDidBecomeActive_();
    p.main_loop->run_pending();
    EXPECT_EQ(overlay->calls.back(), "show");
    EXPECT_EQ(recorder->calls, (std::vector<std::string>{"pause_monitor", "resume_monitor"}));
    delegate->applicationDidBecomeActive_();  // not backgrounded any more: overlay untouched
    p.main_loop->run_pending();
    // One show came from the start of the recording and one from the first activation; a third
    // would mean the second activation had touched the overlay.
    EXPECT_EQ(std::count(overlay->calls.begin(), overlay->calls.end(), "show"), 2);
}

// The window's own focus changes are the application's activation, and its
// quit shortcut ends the application like the menu's "Quit Tesk".
TEST_F(ShellTest, WindowFocusAndQuitShortcutReachTheApplication) {
    start_up();
    int terminations = 0;
    // Replaced after start_up(), which creates the delegate. The expected count of two is one call
    // from the shortcut and one from the page's quit message.
    delegate->terminate = [&] { ++terminations; };
    p.web_view->set_window_active(false);
    p.web_view->set_window_active(true);
    EXPECT_EQ(recorder->calls, (std::vector<std::string>{"pause_monitor", "resume_monitor"}));
    p.web_view->press_quit_shortcut();
    EXPECT_TRUE(p.web_view->post_message(R"({"action":"quit"})"));
    EXPECT_EQ(terminations, 2);
}

TEST_F(ShellTest, ReopenShowsAHiddenWindow) {
    start_up();
    p.web_view->hide_window();
    EXPECT_TRUE(delegate->applicationShouldHandleReopen_hasVisibleWindows_());
    EXPECT_TRUE(p.web_view->is_window_visible());
}

TEST_F(ShellTest, TerminationGoesOnPastAFailingStep) {
    start_up();
    // Only cleanup() throws; the other methods do just enough to satisfy the interface, so the
    // failure can come from the shutdown step alone.
    struct ExplodingDenoiser final : DenoiserPort {
        bool loaded() const override { return false; }
        AudioBuffer process(const AudioBuffer& a) override { return a; }
        std::unique_ptr<Stream> follow(std::shared_ptr<const RecorderPort>) override { return nullptr; }
        void load() override {}
        void cleanup() override { throw std::runtime_error("boom"); }
    };
    delegate->_denoiser = std::make_shared<ExplodingDenoiser>();
    const auto log_dir = tesk::testing::make_temp_dir();
    logging::install_log_writers(log_dir);
    delegate->applicationWillTerminate_();
    // The writers are removed before app.log is read below, so nothing is still writing to it.
    logging::remove_log_writers();
    EXPECT_TRUE(hotkey_shut_down);
    EXPECT_TRUE(transcriber->cleaned_up);
    EXPECT_EQ(p.main_loop->active_timer_count(), 0u) << "the steps after the failing one ran";
    EXPECT_FALSE(p.web_view->post_message(R"({"action":"load_history"})")) << "bridge detached";
    EXPECT_NE(read_file(log_dir / "app.log").value_or("").find("Shutdown: failed to cleanup denoiser\n"),
              std::string::npos);
}

TEST_F(ShellTest, UnusableHotkeyFallsBackAndIsPersistedAtStart) {
    Settings saved = _DEFAULT_SETTINGS();
    saved["setting-hotkey"] = Json{{"modifiers", Json::array()}, {"key", "Bogus"}};
    _persist_settings(saved);
    start_up();
    // The fallback is written back, so the settings on disk name the hotkey that is in force and
    // not the unusable one.
    EXPECT_EQ(_load_settings()["setting-hotkey"], _DEFAULT_SETTINGS()["setting-hotkey"]);
    ASSERT_TRUE(hotkey_down);
    // Pressing the key shows that the fallback was really registered, not merely saved.
    hotkey_down();
    EXPECT_EQ(delegate->recording_state(), "recording");
}

TEST_F(ShellTest, MenuActions) {
    start_up();
    bool quit = false;
    delegate->terminate = [&] { quit = true; };
    // Hidden first, so that choosing Settings has to bring the window back and not only switch the
    // page.
    p.web_view->hide_window();
    EXPECT_TRUE(p.status_menu->choose("settings"));
    p.main_loop->run_pending();
    EXPECT_TRUE(p.web_view->is_window_visible());
    EXPECT_EQ(p.web_view->scripts().back(), "switchToSettings()");
    EXPECT_TRUE(p.status_menu->choose("record"));
    EXPECT_EQ(delegate->recording_state(), "recording");
    // The version line is disabled, and the menu refuses to choose a disabled item.
    EXPECT_FALSE(p.status_menu->choose("version"));
    EXPECT_TRUE(p.status_menu->choose("quit"));
    EXPECT_TRUE(quit);
}

}  // namespace
}  // namespace tesk::app
