// Dictation by the global hotkey into real X clients: the hotkey held with
// XTest, the LibriVox clip spoken into the virtual microphone, and the
// transcript read back from the target's own text (a GTK text view, a
// terminal that pastes with Ctrl+Shift+V, xterm).
#include "clipboard_manager_process.h"
#include "dbus_menu.h"
#include "dictation_fixture.h"
#include "target_client.h"
#include "fakes/fake_messages_api.h"
#include "rival_grab.h"

namespace tesk::testing {
namespace {

std::string clipboard() { return x_tool({"xclip", "-o", "-selection", "clipboard"}); }

void set_clipboard(const fs::path& dir, const std::string& text) {
    ASSERT_TRUE(copy_with_xclip(dir, "UTF8_STRING", text));
}

class DesktopHotkeyTest : public DesktopDictationTest {
  protected:
    // Starts Tesk and waits until it is ready to dictate.
    std::unique_ptr<TeskProcess> start_tesk() {
        auto tesk = std::make_unique<TeskProcess>(out);
        EXPECT_FALSE(wait_for_window("Tesk", tesk->pid()).empty()) << tesk->output();
        EXPECT_TRUE(wait_until_ready()) << read_file(opened).value_or("") << tesk->output();
        return tesk;
    }

    // Holds `combination` (xdotool's names) while the clip is spoken, as a user does.
    void dictate_holding(const std::string& combination, const TeskProcess& tesk) {
        x_tool({"xdotool", "keydown", combination});
        const std::string overlay = wait_for_window("Tesk level", tesk.pid(), 10);
        ASSERT_FALSE(overlay.empty()) << "holding " << combination << " starts a recording\n" << app_log();
        microphone->play(CLIP);
        // Let go of the key first and the modifiers after, as hands do.
        const auto last_plus = combination.rfind('+');
        x_tool({"xdotool", "keyup", combination.substr(last_plus + 1)});
        x_tool({"xdotool", "keyup", combination.substr(0, last_plus)});
    }

    std::string app_log() const { return read_file(config::paths().LOG_DIR / "app.log").value_or(""); }
};

TEST_F(DesktopHotkeyTest, HoldingTheHotkeyDictatesIntoTheWindowInFrontAndKeepsTheClipboard) {
    const auto tesk = start_tesk();
    TargetClient target(out, "Paste target", TargetClient::text_view("Paste target"));
    ASSERT_FALSE(target.window.empty());
    ASSERT_TRUE(target.focus());
    set_clipboard(out, "copied before dictating");
    ASSERT_EQ(clipboard(), "copied before dictating");

    dictate_holding("alt+space", *tesk);

    EXPECT_TRUE(target.wait_for_text("young man")) << target.text() << "\n" << app_log();
    screenshot(target.window, "hotkey-pasted-into-text-view");
    // The clipboard goes back once the target has read the transcript.
    EXPECT_TRUE(wait_for_x_output({"xclip", "-o", "-selection", "clipboard"}, "copied before dictating", 5))
        << clipboard();
    EXPECT_EQ(clipboard(), "copied before dictating");
    EXPECT_NE(lower(history()).find("young man"), std::string::npos);
}

// What the user had copied comes back after a dictation whatever its kind,
// and a clipboard manager that reads each new clipboard at once finds the
// transcript marked as not to be kept. Its read is not the paste: a target
// that asks for the clipboard only after the restore delay still gets the
// transcript. At quit the manager takes over the clipboard Tesk put back.
TEST_F(DesktopHotkeyTest, DictationKeepsImagesAndFileListsOnTheClipboardAndQuitHandsThemOver) {
    struct Case {
        const char* type;
        std::string bytes;
    };
    const std::vector<Case> cases = {
        // A PNG's signature and header: binary, with NUL and CR LF bytes.
        {"image/png", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x06\0\0\0\x1f\x15\xc4\x89", 33)},
        {"text/uri-list", "file:///home/me/Report%202024.pdf\r\nfile:///home/me/notes.txt\r\n"},
    };
    ClipboardManagerProcess manager(out);
    ASSERT_TRUE(manager.ready()) << manager.report();
    const auto tesk = start_tesk();
    TargetClient target(out, "Slow paste target", TargetClient::slow_paste_view("Slow paste target"));
    ASSERT_TRUE(target.focus());
    const auto read_clipboard = [](const std::string& type) {
        return x_tool({"xclip", "-o", "-selection", "clipboard", "-t", type});
    };
    const auto transcripts_seen = [&manager] {
        std::vector<std::string> seen;
        for (const auto& line : manager.lines()) {
            if (line.starts_with("seen") && lower(line).find("young man") != std::string::npos) seen.push_back(line);
        }
        return seen;
    };

    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.type);
        ASSERT_TRUE(copy_with_xclip(out, c.type, c.bytes));

        dictate_holding("alt+space", *tesk);

        const auto pasted = [&] {
            const std::string text = lower(target.text());
            size_t count = 0;
            for (auto at = text.find("young man"); at != std::string::npos; at = text.find("young man", at + 1)) ++count;
            return count == i + 1;
        };
        for (int wait = 0; wait < 1200 && !pasted(); ++wait) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ASSERT_TRUE(pasted()) << target.text() << "\n" << app_log();
        EXPECT_TRUE(wait_for_x_output({"xclip", "-o", "-selection", "clipboard", "-t", c.type}, c.bytes, 5))
            << read_clipboard("TARGETS");
        EXPECT_EQ(read_clipboard(c.type), c.bytes);
        const auto seen = transcripts_seen();
        ASSERT_EQ(seen.size(), i + 1) << manager.report();
        EXPECT_TRUE(seen.back().starts_with("seen\tsecret\t")) << seen.back();
    }
    screenshot(target.window, "hotkey-pasted-twice-keeping-the-clipboard");

    const auto menu = DBusMenu::find(tesk->pid());
    ASSERT_TRUE(menu);
    EXPECT_TRUE(menu->click("Quit Tesk"));
    EXPECT_EQ(tesk->wait_exit(), 0) << tesk->output();
    EXPECT_TRUE(manager.wait_for_line("stored", 5)) << manager.report();
    EXPECT_EQ(read_clipboard(cases.back().type), cases.back().bytes) << manager.report();
}

TEST_F(DesktopHotkeyTest, TerminalsReceiveTheTranscriptWithTheirOwnPasteKey) {
    struct Case {
        const char* name;
        std::vector<std::string> command;
    };
    const std::vector<Case> cases = {
        {"st (Ctrl+Shift+V)", {"st", "-t", "st target", "-e", "sh", "-c", TargetClient::copy_input()}},
        {"xterm (Shift+Insert)", {"xterm", "-title", "xterm target", "-e", "sh", "-c", TargetClient::copy_input()}},
    };
    const auto tesk = start_tesk();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TargetClient terminal(out, c.command[2], c.command);
        ASSERT_FALSE(terminal.window.empty());
        ASSERT_TRUE(terminal.focus());
        set_clipboard(out, "clipboard kept");

        dictate_holding("alt+space", *tesk);

        EXPECT_TRUE(terminal.wait_for_text("young man")) << terminal.text() << "\n" << app_log();
        EXPECT_EQ(terminal.text().find('\x16'), std::string::npos) << "no literal ^V reached the shell";
        screenshot(terminal.window, std::string("hotkey-pasted-into-") + c.command[0]);
        EXPECT_TRUE(wait_for_x_output({"xclip", "-o", "-selection", "clipboard"}, "clipboard kept", 5));
    }
}

// Another client holds Alt+Space before Tesk starts, as GNOME's and KDE's
// window managers do.
TEST_F(DesktopHotkeyTest, ATakenHotkeyFallsBackToAFreeCombinationThatWorks) {
    constexpr unsigned ALT = 1u << 3;  // Mod1Mask
    const RivalGrab rival("space", ALT);

    const auto tesk = start_tesk();
    const Json in_force = Json::parse(R"({"modifiers": ["ctrl", "alt"], "key": "Space"})");
    EXPECT_EQ(_load_settings()["setting-hotkey"], in_force) << "stored, so the page shows it";
    EXPECT_NE(app_log().find(R"(Hotkey fell back to: {"modifiers":["ctrl","alt"],"key":"Space"})"), std::string::npos)
        << app_log();
    EXPECT_TRUE(tesk->wait_for_output("Tesk ready. Hold Ctrl+Alt+Space to dictate.", 10)) << tesk->output();
    const std::string notice = wait_for_window("Hotkey Not Working", tesk->pid(), 10);
    ASSERT_FALSE(notice.empty()) << "the notice is up beside the main window";
    screenshot(notice, "hotkey-refused-notice");

    TargetClient target(out, "Fallback target", TargetClient::text_view("Fallback target"));
    ASSERT_TRUE(target.focus());
    dictate_holding("ctrl+alt+space", *tesk);
    EXPECT_TRUE(target.wait_for_text("young man")) << target.text() << "\n" << app_log();
}

// The setting names key positions, as the page records them, so the key
// under the same finger works whatever the layout; and a modifier alone is
// a hotkey of its own.
TEST_F(DesktopHotkeyTest, HotkeysFollowKeyPositionsAndModifiersAlone) {
    struct Case {
        const char* name;
        const char* layout;
        const char* setting;
        const char* held;     // xdotool's names, by keysym under the layout
        const char* not_it;   // a combination that must not start anything, or ""
    };
    const std::vector<Case> cases = {
        {"KeyQ on a French keyboard is the key labelled A", "fr",
         R"({"modifiers": ["ctrl", "alt"], "key": "KeyQ"})", "ctrl+alt+a", "ctrl+alt+q"},
        {"Ctrl alone", "us", R"({"modifiers": ["ctrl"], "key": ""})", "ctrl", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        x_tool({"setxkbmap", "-layout", c.layout});
        Settings saved = _load_settings();
        saved["setting-hotkey"] = Json::parse(c.setting);
        _persist_settings(saved);
        const auto tesk = start_tesk();
        EXPECT_EQ(_load_settings()["setting-hotkey"], Json::parse(c.setting)) << "registered as asked";
        if (*c.not_it) {
            x_tool({"xdotool", "keydown", c.not_it});
            EXPECT_TRUE(wait_for_window("Tesk level", tesk->pid(), 1.5).empty()) << c.not_it << " started a recording";
            x_tool({"xdotool", "keyup", c.not_it});
        }
        x_tool({"xdotool", "keydown", c.held});
        const std::string overlay = wait_for_window("Tesk level", tesk->pid(), 10);
        EXPECT_FALSE(overlay.empty()) << "holding " << c.held << " starts a recording\n" << app_log();
        x_tool({"xdotool", "keyup", c.held});
        if (!overlay.empty()) {
            EXPECT_TRUE(wait_for_x_output({"xwininfo", "-id", overlay}, "IsUnMapped", 10))
                << "letting go ends it\n" << app_log();
        }
    }
}

// Characters typed through the language model's answer: accents, dashes,
// currency and emoji arrive as they were written.
TEST_F(DesktopHotkeyTest, UnicodeTranscriptArrivesIntact) {
    fakes::FakeMessagesApi api("sk-desktop");
    const std::string answer = "Café crème — 20 € 🎉";
    api.script({fakes::MessagesReply::text(answer)});
    setenv("ANTHROPIC_BASE_URL", api.base_url().c_str(), 1);
    setenv("ANTHROPIC_API_KEY", "sk-desktop", 1);
    Settings saved = _load_settings();
    saved["setting-format-mode"] = "smart";
    _persist_settings(saved);

    const auto tesk = start_tesk();
    TargetClient target(out, "Unicode target", TargetClient::text_view("Unicode target"));
    ASSERT_TRUE(target.focus());
    dictate_holding("alt+space", *tesk);
    EXPECT_TRUE(target.wait_for_text(answer)) << target.text() << "\n" << app_log();
    EXPECT_EQ(target.text(), answer);
    screenshot(target.window, "hotkey-unicode-pasted");
}

}  // namespace
}  // namespace tesk::testing
