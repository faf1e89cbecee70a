// Toggle mode, and the hotkey driven from outside: the desktop's own key
// bindings (`tesk hotkey …` commands) and platforms that report releases.
#include "hotkey_fixture.h"

namespace tesk::hotkey {
namespace {

using platform::CARBON_OPTION;
using platform::FLAG_OPTION;
using Events = std::vector<std::string>;

class HotkeyModesTest : public HotkeyFixture {};

TEST_F(HotkeyModesTest, ToggleModeStartsOnOnePressAndStopsOnTheNextWhateverTheRepeats) {
    set_hotkey_mode(HotkeyMode::toggle);
    register_tagged(std::nullopt);
    hold(FLAG_OPTION);
    EXPECT_TRUE(press(49, CARBON_OPTION));
    tick(30);
    EXPECT_TRUE(press(49, CARBON_OPTION));  // auto-repeat of the held key toggles nothing
    EXPECT_EQ(events_, Events{"down"});
    hold(0);
    tick(3);
    EXPECT_EQ(events_, Events{"down"}) << "letting go does not stop a toggled recording";

    hold(FLAG_OPTION);
    EXPECT_TRUE(press(49, CARBON_OPTION));
    EXPECT_EQ(events_, (Events{"down", "up"}));
    hold(0);
    tick(3);
    EXPECT_EQ(events_, (Events{"down", "up"}));
    EXPECT_EQ(platform_.main_loop->active_timer_count(), 0u);
}

TEST_F(HotkeyModesTest, ModeSettingReadsToggleAndAnythingElseAsHold) {
    EXPECT_EQ(hotkey_mode_from_setting(Json("toggle")), HotkeyMode::toggle);
    for (const Json& other : {Json("hold"), Json("Toggle"), Json(true), Json()}) {
        EXPECT_EQ(hotkey_mode_from_setting(other), HotkeyMode::hold) << other.dump();
    }
}

TEST_F(HotkeyModesTest, CommandsDriveTheHotkeyWithoutPollingTheModifiers) {
    EXPECT_FALSE(run_hotkey_command(HotkeyCommand::press)) << "no hotkey in force yet";
    EXPECT_FALSE(first_hotkey_command_at());
    register_tagged(std::nullopt);

    // The binding's press: the modifiers are not held as the platform sees
    // them (a compositor shows them to no application), yet the recording
    // goes on until the release command.
    EXPECT_TRUE(run_hotkey_command(HotkeyCommand::press));
    EXPECT_TRUE(run_hotkey_command(HotkeyCommand::press));  // a repeat
    tick(10);
    EXPECT_EQ(events_, Events{"down"});
    EXPECT_TRUE(first_hotkey_command_at());
    EXPECT_TRUE(run_hotkey_command(HotkeyCommand::release));
    EXPECT_TRUE(run_hotkey_command(HotkeyCommand::release));  // a stray second release
    EXPECT_EQ(events_, (Events{"down", "up"}));

    EXPECT_TRUE(run_hotkey_command(HotkeyCommand::toggle));
    EXPECT_TRUE(run_hotkey_command(HotkeyCommand::toggle));
    EXPECT_EQ(events_, (Events{"down", "up", "down", "up"}));
    EXPECT_EQ(platform_.main_loop->active_timer_count(), 0u);

    // In toggle mode a binding's press and release toggle once per press.
    set_hotkey_mode(HotkeyMode::toggle);
    run_hotkey_command(HotkeyCommand::press);
    run_hotkey_command(HotkeyCommand::release);
    EXPECT_EQ(events_.back(), "down");
    run_hotkey_command(HotkeyCommand::press);
    run_hotkey_command(HotkeyCommand::release);
    EXPECT_EQ(events_, (Events{"down", "up", "down", "up", "down", "up"}));

    suspend_hotkey();
    EXPECT_FALSE(run_hotkey_command(HotkeyCommand::toggle)) << "the page is recording a new hotkey";
    set_shutting_down();
    EXPECT_FALSE(run_hotkey_command(HotkeyCommand::toggle));
}

TEST_F(HotkeyModesTest, PlatformThatReportsReleasesEndsTheRecordingOnItsRelease) {
    platform_.hot_keys->set_reports_release(true);
    register_tagged(std::nullopt);
    EXPECT_TRUE(press(49, CARBON_OPTION));  // no modifier held as the keyboard sees it
    tick(10);
    EXPECT_EQ(events_, Events{"down"}) << "no poll may end it";
    EXPECT_EQ(platform_.main_loop->active_timer_count(), 0u);
    EXPECT_TRUE(platform_.hot_keys->release(49, CARBON_OPTION));
    EXPECT_EQ(events_, (Events{"down", "up"}));
}

}  // namespace
}  // namespace tesk::hotkey
