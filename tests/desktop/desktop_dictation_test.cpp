// The status-area menu over D-Bus, and dictation in the desktop
// application: the real tesk process with Whisper tiny.en recording a
// PulseAudio virtual microphone, driven through its menu and its page's keys.
#include <algorithm>
#include <csignal>

#include "accessible_focus.h"
#include "clipboard_manager_process.h"
#include "core/version.h"
#include "dbus_menu.h"
#include "dictation_fixture.h"
#include "notification_server.h"
#include "storage/storage.h"

namespace tesk::testing {
namespace {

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

// After a copy Tesk itself serves the clipboard; quitting, from the menu or
// by SIGTERM as a logout or an update's relaunch ends it, hands it to the
// desktop's clipboard manager, so the copy outlives the process.
TEST_F(DesktopTest, TheClipboardOutlivesTeskThroughTheClipboardManager) {
    struct Case {
        const char* name;
        std::string copied;
        bool by_signal;
    };
    const Case cases[] = {
        {"Quit Tesk", "Copied before quitting \u2014 caf\u00e9", false},
        {"SIGTERM", "Copied before the logout", true},
    };
    ClipboardManagerProcess manager(out);
    ASSERT_TRUE(manager.ready()) << manager.report();
    const auto times_stored = [&manager] {
        const auto lines = manager.lines();
        return std::count(lines.begin(), lines.end(), "stored");
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        storage::save_transcript("copied", c.copied, "", "default", 1, 4);
        TeskProcess tesk(out);
        ASSERT_TRUE(tesk.wait_for_output("Tesk ready.")) << tesk.output();
        const auto menu = DBusMenu::find(tesk.pid());
        ASSERT_TRUE(menu);
        ASSERT_TRUE(menu->click("Copy Last Transcription"));
        ASSERT_TRUE(wait_for_x_output({"xclip", "-o", "-selection", "clipboard"}, c.copied, 10));
        const auto stored_before = times_stored();

        if (c.by_signal) {
            ASSERT_EQ(kill(tesk.pid(), SIGTERM), 0);
        } else {
            EXPECT_TRUE(menu->click("Quit Tesk"));
        }
        EXPECT_EQ(tesk.wait_exit(), 0) << tesk.output();
        // The manager notes it once it has answered.
        for (int i = 0; i < 50 && times_stored() == stored_before; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        EXPECT_EQ(times_stored(), stored_before + 1) << manager.report();
        EXPECT_EQ(x_tool({"xclip", "-o", "-selection", "clipboard"}), c.copied) << manager.report();
    }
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

TEST_F(DesktopDictationTest, StartRecordingFromTheMenuDictatesIntoTheHistory) {
    TeskProcess tesk(out);
    const std::string window = wait_for_window("Tesk", tesk.pid());
    ASSERT_FALSE(window.empty()) << tesk.output();
    ASSERT_TRUE(wait_until_ready()) << read_file(opened).value_or("") << tesk.output();
    const auto menu = DBusMenu::find(tesk.pid());
    ASSERT_TRUE(menu);
    const std::string active_before = x_tool({"xdotool", "getactivewindow"});

    EXPECT_EQ(menu->icon_name(), "menubar_icon_dark");
    ASSERT_TRUE(menu->click("Start Recording"));
    const std::string overlay = wait_for_window("Tesk level", tesk.pid(), 10);
    ASSERT_FALSE(overlay.empty()) << "the overlay shows while recording";
    EXPECT_EQ(menu->icon_name(), "tesk-status-recording") << "the status-area icon shows the recording";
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
    EXPECT_EQ(menu->icon_name(), "menubar_icon_dark");
}

// The file dialogs as a user drives them: an audio file chosen in the open
// dialog is transcribed into the history, and the history exported through
// the save dialog is written where the user typed.
TEST_F(DesktopDictationTest, FileDialogsTranscribeAChosenFileAndExportTheHistory) {
    // The dialogs' fields are read over the accessibility bus, so that keys
    // go in only once the field has the focus and Return only once the field
    // holds the whole path.
    unsetenv("NO_AT_BRIDGE");
    TeskProcess tesk(out);
    const std::string window = wait_for_window("Tesk", tesk.pid());
    ASSERT_FALSE(window.empty()) << tesk.output();
    ASSERT_TRUE(wait_until_ready()) << read_file(opened).value_or("") << tesk.output();

    x_tool({"xdotool", "windowactivate", "--sync", window, "key", "u"});
    const std::string chooser = wait_for_window("Upload Audio File", tesk.pid(), 20);
    ASSERT_FALSE(chooser.empty()) << "the open dialog appears";
    screenshot(chooser, "dialog-open");
    // Typed into the focused dialog: GTK ignores keys sent to a window.
    x_tool({"xdotool", "windowactivate", "--sync", chooser, "key", "ctrl+l"});
    ASSERT_TRUE(wait_for_focused_field(tesk.pid())) << "Ctrl+L focuses the location field";
    x_tool({"xdotool", "key", "ctrl+a", "type", "--delay", "20", CLIP.string()});
    ASSERT_EQ(wait_for_field_text(tesk.pid(), CLIP.string()), CLIP.string());
    screenshot(chooser, "dialog-open-typed");
    x_tool({"xdotool", "key", "Return"});
    ASSERT_TRUE(wait_until_window_gone(chooser, 10)) << "Return on the typed path opens the file";
    const auto text = wait_for_transcript();
    ASSERT_TRUE(text) << read_file(opened).value_or("") << tesk.output();
    EXPECT_NE(lower(*text).find("young man"), std::string::npos) << *text;

    const fs::path exported = out / "chosen folder" / "history.txt";
    fs::create_directories(exported.parent_path());
    x_tool({"xdotool", "windowactivate", "--sync", window, "key", "e"});
    const std::string saver = wait_for_window("Export Transcripts", tesk.pid(), 20);
    ASSERT_FALSE(saver.empty()) << "the save dialog appears";
    screenshot(saver, "dialog-save");
    x_tool({"xdotool", "windowactivate", "--sync", saver});
    ASSERT_TRUE(wait_for_focused_field(tesk.pid())) << "the save dialog focuses its name field";
    x_tool({"xdotool", "key", "ctrl+a", "type", "--delay", "20", exported.string()});
    ASSERT_EQ(wait_for_field_text(tesk.pid(), exported.string()), exported.string());
    x_tool({"xdotool", "key", "Return"});
    ASSERT_TRUE(wait_until_window_gone(saver, 10)) << "Return saves";
    for (int i = 0; i < 100 && !fs::exists(exported); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_NE(lower(read_file(exported).value_or("")).find("young man"), std::string::npos)
        << read_file(exported).value_or("(not written)");
}

// No sound server to record from: the dictation fails, and a user whose
// window is hidden learns it from the icon and a desktop notification.
TEST_F(DesktopTest, FailedDictationShowsInTheIconAndANotification) {
    NotificationServer notifications;
    ASSERT_TRUE(notifications.serving());
    setenv("PULSE_SERVER", ("unix:" + (out / "no-such-server").string()).c_str(), 1);
    TeskProcess tesk(out);
    const std::string window = wait_for_window("Tesk", tesk.pid());
    ASSERT_FALSE(window.empty()) << tesk.output();
    ASSERT_TRUE(wait_for_page_ready());
    close_window(window);
    ASSERT_TRUE(wait_for_x_output({"xwininfo", "-id", window}, "IsUnMapped", 10));
    const auto menu = DBusMenu::find(tesk.pid());
    ASSERT_TRUE(menu);

    ASSERT_TRUE(menu->click("Start Recording"));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (notifications.shown().empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_EQ(notifications.shown().size(), 1u) << read_file(config::paths().LOG_DIR / "app.log").value_or("");
    EXPECT_EQ(notifications.shown()[0].summary, "Microphone unavailable");
    EXPECT_EQ(notifications.shown()[0].app_name, "Tesk");
    EXPECT_EQ(menu->icon_name(), "tesk-status-error");
    unsetenv("PULSE_SERVER");
}

}  // namespace
}  // namespace tesk::testing
