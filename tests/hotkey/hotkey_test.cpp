// Press and release detection, re-registration and shutdown, driven on the
// headless platform with the manual clock: a "tick" is one poll interval.
#include <gtest/gtest.h>

#include <stdexcept>

#include "hotkey_fixture.h"

namespace tesk::hotkey {
namespace {

using platform::CARBON_CMD;
using platform::CARBON_CONTROL;
using platform::CARBON_OPTION;
using platform::CARBON_SHIFT;
using platform::FLAG_COMMAND;
using platform::FLAG_CONTROL;
using platform::FLAG_OPTION;
using platform::FLAG_SHIFT;
using Events = std::vector<std::string>;

// Control alone is detected by polling the modifier flags, not by a key press from the platform,
// so tests using it call hold and tick but need no press.
const Json kControlOnly = Json::parse(R"({"modifiers": ["ctrl"], "key": ""})");

// Used for log checks, which look for one phrase and ignore whatever surrounds it.
bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

using HotkeyTest = HotkeyFixture;

// Two inputs are simulated separately: press delivers the combination with its CARBON_ mask, while
// hold sets the FLAG_ bits that the release poll reads. The flags must be set before the clock
// moves, or the first poll would find Option up and end the recording.
TEST_F(HotkeyTest, OptionSpaceHeldIgnoresRepeatsAndExtraModifiersUntilOptionGoesUp) {
    register_tagged(std::nullopt);
    hold(FLAG_OPTION);
    EXPECT_TRUE(press(49, CARBON_OPTION));
    EXPECT_EQ(events_, Events{"down"});

    tick(50);
    EXPECT_TRUE(press(49, CARBON_OPTION));  // auto-repeat while held
    // Shift joins Option here. The poll asks whether the configured modifier is still set, not
    // whether the flags equal it, so the recording goes on.
    hold(FLAG_OPTION | FLAG_SHIFT);
    tick(5);
    EXPECT_EQ(events_, Events{"down"});

    hold(0);
    tick();
    EXPECT_EQ(events_, (Events{"down", "up"}));
    EXPECT_EQ(platform_.main_loop->active_timer_count(),
              0u);  // the release poll ends with the release

    // A second full cycle shows that the release cleared the held state: otherwise this press
    // would be taken for an auto-repeat.
    hold(FLAG_OPTION);
    EXPECT_TRUE(press(49, CARBON_OPTION));
    hold(0);
    tick();
    EXPECT_EQ(events_, (Events{"down", "up", "down", "up"}));
    const std::string log = hotkey_log();
    EXPECT_TRUE(contains(log, ": hotkey PRESSED\n")) << log;
    EXPECT_TRUE(contains(log, ": hotkey RELEASED (poll)\n")) << log;
}

TEST_F(HotkeyTest, ReleasingSpaceBeforeOptionKeepsRecordingUntilOptionIsReleased) {
    register_tagged(std::nullopt);
    hold(FLAG_OPTION);
    press(49, CARBON_OPTION);
    // Space comes up here; only the modifiers are watched, so nothing happens.
    tick(25);
    EXPECT_EQ(events_, Events{"down"});
    hold(0);
    tick();  // reported within one poll interval
    EXPECT_EQ(events_, (Events{"down", "up"}));
}

// Of Command and Shift only Shift goes up, and that one missing modifier is enough to report the
// release.
TEST_F(HotkeyTest, ReleasingAnyConfiguredModifierEndsACombination) {
    register_tagged(Json::parse(R"({"modifiers": ["meta", "shift"], "key": "Digit5"})"));
    hold(FLAG_COMMAND | FLAG_SHIFT);
    // The setting's "meta" and "Digit5" reach the platform as the Command mask and key code 23, so
    // the simulated press has to use those.
    press(23, CARBON_CMD | CARBON_SHIFT);
    tick(3);
    hold(FLAG_COMMAND);
    tick();
    EXPECT_EQ(events_, (Events{"down", "up"}));
}

// Registering an equal setting leaves the platform registration alone and replaces only the
// callbacks, which is why the refs stay equal and the log has no unregister line.
TEST_F(HotkeyTest, SameCombinationAgainKeepsOneHandlerAndRoutesToTheNewCallbacks) {
    const Registered first = register_tagged(std::nullopt, "1");
    const Registered second = register_tagged(std::nullopt, "2");
    EXPECT_EQ(second.refs, first.refs);
    EXPECT_EQ(platform_.hot_keys->registrations().size(), 1u);

    hold(FLAG_OPTION);
    press(49, CARBON_OPTION);
    hold(0);
    tick();
    EXPECT_EQ(events_, (Events{"down2", "up2"}));
    const std::string log = hotkey_log();
    EXPECT_TRUE(contains(log, "Reusing existing Carbon handler, swapping callbacks")) << log;
    EXPECT_FALSE(contains(log, "Unregistering old handler")) << log;
}

// The press goes to the first callbacks and the release to the second, because the callbacks are
// chosen when the event is reported, not when the hold began. Losing the held state in the swap
// would give a second "down" on the repeat.
TEST_F(HotkeyTest, ReregisteringWhileHeldCarriesTheHeldStateOver) {
    register_tagged(std::nullopt, "1");
    hold(FLAG_OPTION);
    press(49, CARBON_OPTION);
    register_tagged(std::nullopt, "2");
    press(49, CARBON_OPTION);  // still the same hold: no second start
    hold(0);
    tick();
    EXPECT_EQ(events_, (Events{"down1", "up2"}));
}

// A modifier-only hotkey needs its poll to notice the press as well as the release, so its timer
// runs from registration on. A combination's poll exists only during a hold.
TEST_F(HotkeyTest, ControlOnlyReportsControlAndIgnoresTheKeyTypedWithIt) {
    register_tagged(kControlOnly);
    tick(3);
    EXPECT_TRUE(events_.empty());

    hold(FLAG_CONTROL);
    tick();  // no debounce: the first tick that sees Control reports it
    EXPECT_EQ(events_, Events{"down"});

    // Control+C: C is no hotkey of ours and Control stays down.
    EXPECT_FALSE(press(8, CARBON_CONTROL));
    tick(10);
    EXPECT_EQ(events_, Events{"down"});

    hold(0);
    tick();
    EXPECT_EQ(events_, (Events{"down", "up"}));
    hold(FLAG_CONTROL | FLAG_SHIFT);  // extra modifiers do not matter
    tick();
    EXPECT_EQ(events_, (Events{"down", "up", "down"}));
    EXPECT_EQ(platform_.main_loop->active_timer_count(), 1u);  // one timer for the whole life

    const std::string log = hotkey_log();
    EXPECT_TRUE(contains(log, "modifier-only hotkey PRESSED")) << log;
    EXPECT_TRUE(contains(log, "modifier-only hotkey RELEASED")) << log;
}

// Covers the change from a polled hotkey to a combination, where the timer has to go, and then
// from one combination to another, where the platform registration has to be replaced.
TEST_F(HotkeyTest, ChangingTheHotkeyReleasesTheOldRegistration) {
    register_tagged(kControlOnly, "1");
    register_tagged(std::nullopt, "2");
    EXPECT_EQ(platform_.main_loop->active_timer_count(), 0u);
    hold(FLAG_CONTROL);
    tick(5);
    EXPECT_TRUE(events_.empty());  // the old Control poll is gone
    EXPECT_TRUE(contains(hotkey_log(), "Unregistering old handler"));

    register_tagged(Json::parse(R"({"modifiers": ["ctrl"], "key": "KeyK"})"), "3");
    const auto registrations = platform_.hot_keys->registrations();
    ASSERT_EQ(registrations.size(), 1u);
    // KeyK is key code 40. The registration left is the new one, so Option+Space is refused below
    // and Control+K is accepted.
    EXPECT_EQ(registrations.begin()->second.key_code, 40u);
    EXPECT_FALSE(press(49, CARBON_OPTION));
    EXPECT_TRUE(press(40, CARBON_CONTROL));
    EXPECT_EQ(events_, Events{"down3"});
}

// Shutdown leaves the combination registered, so the later press still returns true, but neither
// callback runs. It comes in mid-hold here so that the release poll is pending when the flag is
// set.
TEST_F(HotkeyTest, AfterShuttingDownACombinationCallsNothing) {
    register_tagged(std::nullopt);
    hold(FLAG_OPTION);
    press(49, CARBON_OPTION);
    set_shutting_down();
    hold(0);
    tick(3);
    EXPECT_EQ(events_, Events{"down"});  // the pending poll ended without key-up
    EXPECT_EQ(platform_.main_loop->active_timer_count(), 0u);

    hold(FLAG_OPTION);
    EXPECT_TRUE(press(49, CARBON_OPTION));
    hold(0);
    tick(3);
    EXPECT_EQ(events_, Events{"down"});
}

// Control goes up and down again after shutdown. Neither change may be reported, and the timer
// that otherwise lasts as long as the registration has to end by itself.
TEST_F(HotkeyTest, AfterShuttingDownTheModifierPollStopsItself) {
    register_tagged(kControlOnly);
    hold(FLAG_CONTROL);
    tick();
    set_shutting_down();
    hold(0);
    tick();
    hold(FLAG_CONTROL);
    tick(3);
    EXPECT_EQ(events_, Events{"down"});
    EXPECT_EQ(platform_.main_loop->active_timer_count(), 0u);
}

TEST_F(HotkeyTest, RefusedCombinationKeepsTheHotkeyInForceWithTheNewCallbacks) {
    register_tagged(std::nullopt, "1");
    // The platform will refuse this pair. The request below names no modifiers, and Option is
    // filled in for it: the log line shows key 0x28, which is 40, with the mask of Option.
    platform_.hot_keys->set_taken(40, CARBON_OPTION);
    const Json requested = Json::parse(R"({"key": "KeyK"})");
    const Registered result = register_tagged(requested, "2");

    EXPECT_EQ(result.effective_setting, default_hotkey_setting()) << "the page shows what works";
    EXPECT_EQ(notices_, (std::vector<Notice>{{requested, default_hotkey_setting()}}));
    ASSERT_EQ(result.refs.size(), 1u);
    EXPECT_EQ(platform_.hot_keys->registrations().size(), 1u);
    EXPECT_TRUE(contains(hotkey_log(), "Hotkey vk=0x28, mod=0x800 could not be registered"))
        << hotkey_log();
    // The new combination is tried before the old one is given up, so a refusal leaves the working
    // registration untouched. Only the callbacks change, as "down2" shows below.
    EXPECT_FALSE(contains(hotkey_log(), "Unregistering old handler"));

    hold(FLAG_OPTION);
    EXPECT_TRUE(press(49, CARBON_OPTION));
    hold(0);
    tick();
    EXPECT_EQ(events_, (Events{"down2", "up2"}));
}

// With no hotkey in force, a refusal moves on through fixed candidates: Option+Space, then
// Control+Option+Space. The last case also takes Control+Option+Shift+Space, after which nothing
// is left and the notice carries null.
TEST_F(HotkeyTest, RefusedAtStartFallsBackToTheFirstFreeCombination) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::uint32_t, std::uint32_t>> taken;
        const char* requested;
        Json in_force;  // null: nothing could be registered
    };
    const Json ctrl_alt_space = Json::parse(R"({"modifiers": ["ctrl", "alt"], "key": "Space"})");
    const std::vector<Case> cases = {
        {"a taken Ctrl+K falls back to Alt+Space", {{40, CARBON_CONTROL}}, R"({"modifiers": ["ctrl"], "key": "KeyK"})",
         default_hotkey_setting()},
        {"Alt+Space held by the window manager", {{49, CARBON_OPTION}}, R"({"modifiers": ["alt"], "key": "Space"})",
         ctrl_alt_space},
        {"every candidate taken",
         {{49, CARBON_OPTION}, {49, CARBON_CONTROL | CARBON_OPTION}, {49, CARBON_CONTROL | CARBON_OPTION | CARBON_SHIFT}},
         R"({"modifiers": ["alt"], "key": "Space"})", Json()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case has to begin without a registration. With one from the case before, a refusal
        // would keep that hotkey in force instead of trying the fallbacks.
        reset_for_tests();
        platform_ = platform::make_headless_platform();
        // The services still point at the previous platform's objects, so they are moved to the
        // new one by hand. Without this the taken combinations set below would not be seen by the
        // module.
        services_.hot_keys = platform_.hot_keys;
        services_.keyboard = platform_.keyboard;
        services_.main_loop = platform_.main_loop;
        notices_.clear();
        events_.clear();
        for (const auto& [key, mask] : c.taken) platform_.hot_keys->set_taken(key, mask);
        const Json requested = Json::parse(c.requested);

        const Registered result = register_tagged(requested);

        // One notice per registration, however many candidates were refused on the way: in the
        // last case three taken combinations still give a single entry.
        ASSERT_EQ(notices_.size(), 1u);
        EXPECT_EQ(notices_[0].in_force, c.in_force);
        if (c.in_force.is_null()) {
            EXPECT_TRUE(result.refs.empty());
            // Without any registration the effective setting is the requested one, not null, so a
            // caller has to look at refs to learn whether a hotkey works.
            EXPECT_EQ(result.effective_setting, requested) << "kept to be tried at the next start";
            EXPECT_TRUE(platform_.hot_keys->registrations().empty());
            continue;
        }
        EXPECT_EQ(result.effective_setting, c.in_force);
        const auto config = resolve_hotkey_config(c.in_force);
        ASSERT_EQ(platform_.hot_keys->registrations().size(), 1u);
        // The masks list the modifiers one by one, so each is added to what is already held. For
        // Control+Option+Space both flags are set by the end, as the release poll requires.
        for (const auto flag : config->flag_masks) hold(platform_.keyboard->modifier_flags() | flag);
        EXPECT_TRUE(press(*config->key_code, config->carbon_mask));
        hold(0);
        tick();
        EXPECT_EQ(events_, (Events{"down", "up"}));
    }
}

// Suspending withdraws the platform registration but keeps the setting and the callbacks, so
// resume_hotkey needs only the services to bring the same hotkey back.
TEST_F(HotkeyTest, SuspendedWhileRecordingANewHotkeyAndResumedAfter) {
    register_tagged(std::nullopt);
    suspend_hotkey();
    EXPECT_TRUE(platform_.hot_keys->registrations().empty()) << "the page gets the keys";
    hold(FLAG_OPTION);
    EXPECT_FALSE(press(49, CARBON_OPTION));

    const Registered resumed = resume_hotkey(services_);
    EXPECT_EQ(resumed.effective_setting, default_hotkey_setting());
    ASSERT_EQ(resumed.refs.size(), 1u);
    EXPECT_TRUE(press(49, CARBON_OPTION));
    hold(0);
    tick();
    EXPECT_EQ(events_, (Events{"down", "up"}));
    // The second call finds the hotkey registered and returns the existing refs instead of
    // registering it again.
    EXPECT_EQ(resume_hotkey(services_).refs, resumed.refs) << "resuming twice changes nothing";
}

// Resuming registers anew and can therefore be refused like a first start. The default has been
// taken meanwhile, so Control+Option+Space comes into force and the notice pairs the refused
// setting with it.
TEST_F(HotkeyTest, ACombinationTakenWhileSuspendedFallsBackOnResume) {
    register_tagged(std::nullopt);
    suspend_hotkey();
    platform_.hot_keys->set_taken(49, CARBON_OPTION);
    const Registered resumed = resume_hotkey(services_);
    const Json ctrl_alt_space = Json::parse(R"({"modifiers": ["ctrl", "alt"], "key": "Space"})");
    EXPECT_EQ(resumed.effective_setting, ctrl_alt_space);
    EXPECT_EQ(notices_, (std::vector<Notice>{{default_hotkey_setting(), ctrl_alt_space}}));
}

// Registering during a suspension takes effect at once, without a call to resume_hotkey.
TEST_F(HotkeyTest, ANewHotkeyRecordedWhileSuspendedIsRegistered) {
    register_tagged(std::nullopt);
    suspend_hotkey();
    // The same combination again must not merely swap callbacks on a
    // registration that is no longer with the platform.
    register_tagged(std::nullopt, "2");
    EXPECT_EQ(platform_.hot_keys->registrations().size(), 1u);
    hold(FLAG_OPTION);
    EXPECT_TRUE(press(49, CARBON_OPTION));
    EXPECT_EQ(events_, Events{"down2"});
}

// Exceptions from either callback are caught by the module and logged with their type and text. A
// failed start must also undo the press, and a failed stop must still end the hold, or the next
// press would count as a repeat.
TEST_F(HotkeyTest, FailingCallbacksAreLoggedAndLeaveTheHotkeyUsable) {
    int downs = 0;
    bool fail = true;
    register_hotkey(
        services_,
        [&] {
            // Counted before the throw, so failed starts are included: one failed press, one good
            // press, and one more after the failed stop make three.
            ++downs;
            if (fail) throw std::runtime_error("no microphone");
        },
        [&] { throw std::runtime_error("stop failed"); }, std::nullopt);
    hold(FLAG_OPTION);
    press(49, CARBON_OPTION);
    EXPECT_EQ(platform_.main_loop->active_timer_count(),
              0u);  // no release poll after a failed start
    EXPECT_TRUE(
        contains(hotkey_log(), "on_key_down callback failed\nstd::runtime_error: no microphone"))
        << hotkey_log();

    fail = false;
    press(49, CARBON_OPTION);  // not taken for a repeat: the failed press was cleared
    EXPECT_EQ(downs, 2);
    hold(0);
    tick();
    EXPECT_TRUE(
        contains(hotkey_log(), "on_key_up callback failed\nstd::runtime_error: stop failed"));
    hold(FLAG_OPTION);
    press(49, CARBON_OPTION);
    EXPECT_EQ(downs, 3);
}

// A keyboard whose modifier state can stop being readable.
class FlakyKeyboard final : public platform::Keyboard {
  public:
    // With failing set, this throws in place of an answer, which lets a test break and restore the
    // reading between two polls.
    std::uint64_t modifier_flags() override {
        if (failing) throw std::runtime_error("modifier state unavailable");
        return flags;
    }
    // The key tap and keystroke overrides do nothing and report failure, since the tests use this
    // keyboard only for its modifier state.
    bool start_key_tap(std::function<void(const platform::KeyEvent&)>) override { return false; }
    void set_key_tap_enabled(bool) override {}
    void stop_key_tap() override {}
    bool post_keystroke(std::uint16_t, std::uint64_t, std::int64_t) override { return false; }
    bool post_unicode_keystroke(const std::string&, std::int64_t) override { return false; }

    std::uint64_t flags = 0;
    bool failing = false;
};

// Hot keys that cannot be released.
class StuckHotKeys final : public platform::HotKeys {
  public:
    // Registration is passed on to a working headless object, so a test can still fire presses
    // through inner.
    std::optional<HotKeyId> register_hotkey(std::uint32_t key_code, std::uint32_t mods,
                                            std::function<void()> on_press,
                                            std::function<void()> on_release) override {
        return inner.register_hotkey(key_code, mods, std::move(on_press), std::move(on_release));
    }
    bool reports_release() const override { return false; }
    // Throws before inner is told, so the old combination stays registered there beside the new
    // one.
    void unregister_hotkey(HotKeyId) override { throw std::runtime_error("unregister refused"); }
    platform::HeadlessHotKeys inner;
};

TEST_F(HotkeyTest, UnreadableModifiersStillEndTheRecording) {
    auto keyboard = std::make_shared<FlakyKeyboard>();
    // Replaced before registering, so that the module polls this object. The fixture's hold has no
    // effect on it, and the test sets flags directly.
    services_.keyboard = keyboard;
    register_tagged(std::nullopt);
    keyboard->flags = FLAG_OPTION;
    press(49, CARBON_OPTION);
    tick();
    // The tick before this read Option as held, so the release that follows comes from the failed
    // reading alone. For a combination, an unreadable state counts as let go and the poll ends.
    keyboard->failing = true;
    tick();
    EXPECT_EQ(events_, (Events{"down", "up"}));  // key-up anyway, so nothing stays open
    EXPECT_EQ(platform_.main_loop->active_timer_count(), 0u);
    EXPECT_TRUE(contains(hotkey_log(), "_poll_modifier_release failed\nstd::runtime_error"))
        << hotkey_log();
}

// Unlike the release poll of a combination, this poll outlives an exception and leaves the held
// state unchanged. Three failed readings therefore produce no event, and the release is reported
// once the flags can be read and show Control up.
TEST_F(HotkeyTest, UnreadableModifiersLeaveAModifierOnlyHoldAsItWas) {
    auto keyboard = std::make_shared<FlakyKeyboard>();
    services_.keyboard = keyboard;
    register_tagged(kControlOnly);
    keyboard->flags = FLAG_CONTROL;
    tick();
    keyboard->failing = true;
    tick(3);
    keyboard->failing = false;
    tick();
    EXPECT_EQ(events_, Events{"down"});  // still held: no second start, no stop
    keyboard->flags = 0;
    tick();
    EXPECT_EQ(events_, (Events{"down", "up"}));
    EXPECT_TRUE(contains(hotkey_log(), "_poll_modifier_press failed\nstd::runtime_error"))
        << hotkey_log();
}

TEST_F(HotkeyTest, FailureToReleaseTheOldHotkeyDoesNotStopTheNewOne) {
    auto hot_keys = std::make_shared<StuckHotKeys>();
    services_.hot_keys = hot_keys;
    register_tagged(std::nullopt, "1");
    // The replacement makes the module unregister the first hotkey, which throws. The error is
    // logged and the new callbacks still receive Control+K.
    register_tagged(Json::parse(R"({"modifiers": ["ctrl"], "key": "KeyK"})"), "2");
    EXPECT_TRUE(contains(hotkey_log(),
                         "Failed to unregister old hotkey\nstd::runtime_error: unregister refused"))
        << hotkey_log();
    EXPECT_TRUE(hot_keys->inner.press(40, CARBON_CONTROL));
    EXPECT_EQ(events_, Events{"down2"});
}

}  // namespace
}  // namespace tesk::hotkey
