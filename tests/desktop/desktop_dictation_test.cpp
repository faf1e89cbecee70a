// The status-area menu over D-Bus, and dictation in the desktop
// application: the real tesk process with Whisper tiny.en recording a
// PulseAudio virtual microphone, driven through its menu and its page's keys.
#include "core/version.h"
#include "dbus_menu.h"
#include "dictation_fixture.h"

namespace tesk::testing {
namespace {

TEST_F(DesktopTest, StatusMenuOffersItsItemsAndQuits) {
    TeskProcess tesk(out);
    ASSERT_FALSE(wait_for_window("Tesk", tesk.pid()).empty()) << tesk.output();
    const auto menu = DBusMenu::find(tesk.pid());
    ASSERT_TRUE(menu) << "no StatusNotifierItem menu on the session bus";
    std::vector<std::string> shown;
    std::map<std::string, DBusMenuEntry> by_label;
    for (const auto& entry : menu->entries()) {
        if (entry.visible) shown.push_back(entry.label.empty() ? "-" : entry.label);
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
